// The headless client as docs/tools.md runs it, from the build folder as it
// is (its folder holds neither the engine library nor the look program):
// against a catalogue on nginx (loopback), it downloads a game whole, and an
// engine library cut short ends its start at once with that library named
// and its remedy.
#include <sys/wait.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/host_process.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_support.h"

namespace {

// A broken run's bound only; a sound one takes a fraction of it.
constexpr std::chrono::seconds kGuard(120);

class HeadlessClientTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::NginxServer::IsAvailable())
      GTEST_SKIP() << "nginx is not installed";
    const std::string www = folder_.Child("www");
    ASSERT_TRUE(test::WriteFileMakingFolders(www + "/.keep", ""));
    nginx_ = std::make_unique<test::NginxServer>(www);
    ASSERT_TRUE(nginx_->Start()) << nginx_->error();
    catalogue_ = test::DownloadCatalogue(nginx_->Url(""), 3 << 20, 200 << 10);
    ASSERT_TRUE(test::WriteCatalogue(www, &catalogue_));
  }

  // Runs the client with |arguments| after its name, its settings and data
  // in the test's folder; its exit status (-1 when it did not exit within
  // the bound), its output in |output|.
  int Run(const std::vector<std::string>& arguments, std::string* output) {
    std::vector<std::string> argv = {HEADLESS_CLIENT};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    test::ScopedEnvironment data("XDG_DATA_HOME", folder_.Child("data"));
    test::ScopedEnvironment config("XDG_CONFIG_HOME", folder_.Child("config"));
    test::HostProcess client;
    if (!client.Start(argv, folder_.Child("client.out")))
      return -1;
    bool in_time = false;
    const int status = client.WaitForExit(kGuard, &in_time);
    *output = client.Output();
    if (!in_time) {
      client.Signal(SIGKILL);
      client.WaitForExit(kGuard);
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  test::ScopedTempFolder folder_;
  std::unique_ptr<test::NginxServer> nginx_;
  test::Catalogue catalogue_;
};

TEST_F(HeadlessClientTest, DownloadsAGameWholeAsItsDocumentationRunsIt) {
  std::string output;
  const std::string save = folder_.Child("save");
  EXPECT_EQ(0,
            Run({"--config-url", catalogue_.ConfigUrl(), "--game", "3", "--save", save},
                &output))
      << output;
  // Each package file checked against its key.
  size_t whole = 0;
  for (size_t at = output.find("ok      " + save); at != std::string::npos;
       at = output.find("ok      " + save, at + 1)) {
    ++whole;
  }
  size_t packages = 0;
  for (const test::CatalogueGame& game : catalogue_.games) {
    if (game.gid == 3)
      packages = game.packages.size();
  }
  EXPECT_GT(packages, 0u);
  EXPECT_EQ(packages, whole) << output;
  EXPECT_EQ(std::string::npos, output.find("WRONG")) << output;
  EXPECT_EQ(std::string::npos, output.find("could not be started")) << output;
}

// The engine library cut short (an update cut short by a full disk) is
// refused before it is loaded: the start ends at once (exit status 2) and
// says which library and what to do.
TEST_F(HeadlessClientTest, AnEngineLibraryCutShortEndsTheStartWithItsRemedy) {
  const std::string whole = test::ReadFile(ZARNITH3_LIBRARY);
  ASSERT_GT(whole.size(), 200000u);
  const std::string cut = folder_.Child("libzarnith3.so");
  ASSERT_TRUE(test::WriteFile(cut, whole.substr(0, 200000)));
  std::string output;
  EXPECT_EQ(2, Run({"--config-url", catalogue_.ConfigUrl(), "--game", "3", "--save",
                    folder_.Child("save"), "--engine", cut},
                   &output))
      << output;
  EXPECT_NE(std::string::npos, output.find("the engine library " + cut)) << output;
  EXPECT_NE(std::string::npos, output.find("reinstall")) << output;
}

}  // namespace
