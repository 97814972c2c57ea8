// The account client reports logins and logouts to the process-wide analytics
// reporter, here pointed at an HTTP double on loopback by its first call.
#include <chrono>
#include <string>
#include <vector>

#include "au/client.h"
#include "gtest/gtest.h"
#include "log_service/log.h"
#include "tests/support/account_server_double.h"
#include "tests/support/http_test_server.h"

namespace {

const std::chrono::seconds kWait(60);

class NullDelegate : public au::client_delagete {
 public:
  void on_logout(au::ErrorCode, const std::string&, size_t) override {}
  void on_login(au::ErrorCode,
                const std::string&,
                int,
                size_t,
                au::STRU_AULOGINUSERINFO*) override {}
  void on_token(au::ErrorCode,
                const std::string&,
                int,
                const std::string&,
                size_t) override {}
  void on_bussiness_token(au::ErrorCode,
                          const std::string&,
                          int,
                          const std::string&,
                          size_t,
                          int,
                          const std::string&) override {}
  void on_error(int, au::ErrorCode, size_t) override {}
};

TEST(ClientAnalyticsTest, LoginsAndLogoutsReachTheProcessWideReporter) {
  test::HttpTestServer beacons;
  beacons.SetDefaultRoute(test::HttpResponse::Ok(""));
  log_service::log* reporter = log_service::instance(beacons.Url("/pixel.gif"));
  ASSERT_TRUE(beacons.WaitForRequests(1, kWait));  // the reporter's own "user"

  test::AccountServerDouble server;
  server.SetAutoResponder({{"alice", {"digest", 7}}});
  NullDelegate delegate;
  au::client* client = au::create_client(&delegate);
  client->connect(server.host(), server.port());
  client->login("alice", "wrong");  // refused: no beacon
  client->login("alice", "digest");
  client->logout("alice");
  ASSERT_TRUE(beacons.WaitForRequests(3, kWait));
  au::destroy_client(client);
  log_service::shutdown(reporter);

  const std::vector<test::HttpRequest> requests = beacons.requests();
  ASSERT_EQ(3u, requests.size());
  EXPECT_EQ(0u, requests[1].target.find("/pixel.gif?type=login&uid=alice&stime="));
  EXPECT_NE(std::string::npos, requests[1].target.find("&info="));
  EXPECT_EQ(0u, requests[2].target.find("/pixel.gif?type=logout&uid=alice&"));
  for (const test::HttpRequest& request : requests)
    EXPECT_EQ(std::string::npos, request.target.find("digest"));
}

}  // namespace
