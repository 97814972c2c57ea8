// test::RecordingAnalytics: an analytics reporter that notes each game start
// as "start_game <gid> <info>" and drops every other event, so that no test
// creates the process-wide reporter (whose built-in address is not on
// loopback). Hand it to cvgameAppDelegate::setLaunchAnalytics. GUI thread.
#ifndef TESTS_DESKTOP_SUPPORT_RECORDING_ANALYTICS_H_
#define TESTS_DESKTOP_SUPPORT_RECORDING_ANALYTICS_H_

#include <string>
#include <vector>

#include "log_service/log.h"

namespace test {

class RecordingAnalytics : public log_service::log {
 public:
  std::vector<std::string> lines;

  void start_game(int gid, const std::string& info) override {
    lines.push_back("start_game " + std::to_string(gid) + " " + info);
  }
  void login(const std::string&, const std::string&) override {}
  void logout(const std::string&) override {}
  void client_start(const std::string&) override {}
  void client_end(const std::string&) override {}
  void user(const std::string&,
            const std::string&,
            const std::string&,
            const std::string&,
            const std::string&,
            const std::string&) override {}
  void task_start(uint64) override {}
  void task_complete(uint64) override {}
  void task_delete(uint64) override {}
  void download(uint64, int64, int64, int64, int64) override {}
  void speed(unsigned, unsigned) override {}
  void upnp(const std::string&,
            const std::string&,
            const std::string&,
            const std::string&,
            const std::string&) override {}
  void test(const std::string&,
            const std::string&,
            const std::string&,
            const std::string&,
            const std::string&,
            const std::string&) override {}
};

}  // namespace test

#endif  // TESTS_DESKTOP_SUPPORT_RECORDING_ANALYTICS_H_
