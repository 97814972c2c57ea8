// The account client reports logins and logouts to the process-wide analytics
// reporter, here pointed at an HTTP double on loopback by its first call.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "au/client.h"
#include "gtest/gtest.h"
#include "log_service/log.h"
#include "tests/support/account_server_double.h"
#include "tests/support/http_test_server.h"
#include "tests/support/null_account_delegate.h"

namespace {

const std::chrono::seconds kWait(60);

TEST(ClientAnalyticsTest, LoginsAndLogoutsReachTheProcessWideReporter) {
  test::HttpTestServer beacons;
  beacons.SetDefaultRoute(test::HttpResponse::Ok(""));
  log_service::log* reporter = log_service::instance(beacons.Url("/pixel.gif"));
  ASSERT_TRUE(beacons.WaitForRequests(1, kWait));  // the reporter's own "user"

  test::AccountServerDouble server;
  server.SetAutoResponder({{"alice", {"digest", 7}}});
  test::NullAccountDelegate delegate;
  au::client* client = au::create_client(&delegate);
  client->connect(server.host(), server.port());
  client->login("alice", "wrong");  // refused: no beacon
  client->login("alice", "digest");
  client->logout("alice");
  ASSERT_TRUE(beacons.WaitForRequests(3, kWait));
  au::destroy_client(client);
  log_service::shutdown(reporter);

  // The double logs a request once it has answered it, so beacons sent one
  // after another may be logged in either order.
  std::vector<std::string> targets;
  for (const test::HttpRequest& request : beacons.requests())
    targets.push_back(request.target);
  std::sort(targets.begin(), targets.end());
  ASSERT_EQ(3u, targets.size());
  EXPECT_EQ(0u, targets[0].find("/pixel.gif?type=login&uid=alice&stime=")) << targets[0];
  EXPECT_NE(std::string::npos, targets[0].find("&info="));
  EXPECT_EQ(0u, targets[1].find("/pixel.gif?type=logout&uid=alice&")) << targets[1];
  EXPECT_EQ(0u, targets[2].find("/pixel.gif?type=user&")) << targets[2];
  for (const std::string& target : targets)
    EXPECT_EQ(std::string::npos, target.find("digest"));
}

}  // namespace
