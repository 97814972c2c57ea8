#include "log_service/log.h"

#include <algorithm>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/http_test_server.h"

namespace log_service {
namespace {

const std::chrono::seconds kWait(60);

std::vector<std::string> Types(const test::HttpTestServer& server) {
  std::vector<std::string> types;
  for (const test::HttpRequest& request : server.requests()) {
    const size_t start = request.target.find("?type=") + 6;
    types.push_back(request.target.substr(start, request.target.find('&') - start));
  }
  return types;
}

// One test for the whole life of the process-wide reporter: the order of
// its steps is the point.
TEST(LogTest, TheProcessWideReporterLivesUntilShutdownAndComesBackOnlyWithAUrl) {
  test::HttpTestServer first;
  first.SetDefaultRoute(test::HttpResponse::Ok(""));
  test::HttpTestServer second;
  second.SetDefaultRoute(test::HttpResponse::Ok(""));

  log* reporter = instance(first.Url("/__qls.gif"));
  ASSERT_NE(nullptr, reporter);
  ASSERT_TRUE(first.WaitForRequests(1, kWait));
  EXPECT_EQ(reporter, instance(second.Url("/ignored.gif")));
  instance("")->client_start("");
  ASSERT_TRUE(first.WaitForRequests(2, kWait));
  const test::HttpRequest user = first.requests()[0];
  EXPECT_EQ("/__qls.gif", user.path);
  EXPECT_EQ(0u, user.target.find("/__qls.gif?type=user&uid="));
  EXPECT_EQ("HTTP/1.0", user.version);
  EXPECT_NE(std::string::npos, user.Header("User-Agent").find("Safari/537.36"));

  instance("")->client_end("");
  shutdown(reporter);
  // The client end goes out unless the worker was still finishing the
  // previous beacon when the shutdown came.
  const size_t sent = first.request_count();
  std::vector<std::string> expected = {"user", "cstart", "cend"};
  expected.resize(sent);
  EXPECT_EQ(expected, Types(first));

  // Late events are dropped; an empty URL creates no reporter.
  instance("")->task_start(1);
  instance("")->login("late", "");
  shutdown(instance(""));
  EXPECT_EQ(sent, first.request_count());

  // The next start creates a new reporter with its URL.
  log* again = instance(second.Url("/b.gif"));
  again->speed(1, 2);
  ASSERT_TRUE(second.WaitForRequests(2, kWait));
  shutdown(again);
  std::vector<std::string> types = Types(second);
  std::sort(types.begin(), types.end());
  EXPECT_EQ((std::vector<std::string>{"speed", "user"}), types);
  for (const test::HttpRequest& request : second.requests())
    EXPECT_EQ("/b.gif", request.path);
  EXPECT_EQ(sent, first.request_count());
  EXPECT_EQ(2u, second.request_count());
}

TEST(LogTest, BeaconsThatFailAreDroppedAndTheNextOnesGoOn) {
  test::HttpTestServer server;
  server.SetRoute("/a.gif", test::HttpResponse::Status(500));
  test::HttpResponse closed = test::HttpResponse::Ok("x");
  closed.drop_after_body_bytes = 0;
  closed.announced_length = 1;
  server.SetRoute("/a.gif", closed);
  log* reporter = instance(server.Url("/a.gif"));
  ASSERT_TRUE(server.WaitForRequests(1, kWait));
  reporter->task_start(5);
  ASSERT_TRUE(server.WaitForRequests(2, kWait));
  server.SetRoute("/a.gif", test::HttpResponse::Status(404));
  reporter->task_delete(5);
  ASSERT_TRUE(server.WaitForRequests(3, kWait));
  shutdown(reporter);
  EXPECT_EQ((std::vector<std::string>{"user", "task", "task"}), Types(server));
}

}  // namespace
}  // namespace log_service
