// tools/demo_game run as a program: its log line names the game (its
// program's name) and how it was started, with the token's length, never the
// token.
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace {

class DemoGameTest : public testing::Test {
 protected:
  void SetUp() override {
    program_ = folder_.Child("astrevon");
    std::error_code error;
    std::filesystem::copy_file(DEMO_GAME, program_, error);
    ASSERT_FALSE(error) << error.message();
    chmod(program_.c_str(), 0755);
  }

  // Runs the game with |arguments|, closing once shown; its log.
  std::string Run(const std::vector<std::string>& arguments) {
    test::ScopedEnvironment log("QUILLON_DEMO_GAME_LOG", folder_.Child("games.log"));
    test::ScopedEnvironment seconds("QUILLON_DEMO_GAME_SECONDS", "0");
    test::ScopedEnvironment platform("QT_QPA_PLATFORM", "offscreen");
    std::vector<std::string> argv = {program_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const pid_t pid = test::SpawnWithOutput(argv, folder_.Child("output.txt"));
    if (pid <= 0)
      return "not started";
    const int status = test::WaitForExit(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << test::ReadFile(folder_.Child("output.txt"));
    return test::ReadFile(folder_.Child("games.log"));
  }

  test::ScopedTempFolder folder_;
  std::string program_;
};

TEST_F(DemoGameTest, LogsHowItWasStartedWithoutTheToken) {
  struct Case {
    std::vector<std::string> arguments;
    std::string line;
  } cases[] = {
      {{}, "Astrevon started (normal mode)\n"},
      {{"user:demo@sso", "pwd:secret-token", "agent:web"},
       "Astrevon started (token mode): user demo, agent web, token of 12 characters\n"},
      {{"user:demo@sso pwd:secret-token agent:web"},
       "Astrevon started (token mode): user demo, agent web, token of 12 characters\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::filesystem::remove(folder_.Child("games.log"));
    const std::string log = Run(c.arguments);
    EXPECT_NE(std::string::npos, log.find(" folder ")) << log;
    EXPECT_EQ(c.line, log.substr(log.find(": ") + 2)) << log;
    EXPECT_EQ(std::string::npos, log.find("secret")) << log;
  }
}

}  // namespace
