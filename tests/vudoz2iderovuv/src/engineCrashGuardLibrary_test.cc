// The crash guard as a host meets it: libzarnith3.so loaded with dlopen, its
// exports and its I/O thread guarded, the host's own handler kept for faults
// outside the engine.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "platform/process_starter.h"
#include "tests/support/crash_test_support.h"
#include "tests/support/engine_params.h"
#include "tests/support/process_holdings.h"
#include "tests/support/recording_engine_callback.h"
#include "tests/support/scoped_process_starter.h"
#include "tests/support/test_support.h"
#include "tests/support/zarnith3_library.h"
#include "vudoz2iderovuv/src/engineInterface.h"

namespace {
using test::NoCoreDumps;
using test::Recurse;
using test::WriteToAddressZero;
using test::WriteToStderr;

const char kCrashLine[] = "Sorry, an exception occurs, the program will be shut down!";
const int kFaultingAction = 99;

bool KilledBySegv(int status) {
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
}

// Faults on the engine's I/O thread when asked to.
class FaultingCallback : public test::RecordingEngineCallback {
 public:
  FaultingCallback() {
    set_user_action_hook([](IP2SPEngine*, int action, int, int) {
      if (action == kFaultingAction)
        WriteToAddressZero();
    });
  }
};

FaultingCallback g_callback;

int HostCrashFunction(int signal,
                      siginfo_t* info,
                      void* context,
                      int code,
                      const char* message) {
  char line[128];
  snprintf(line, sizeof(line), "host crash function: %d %d %s\n", signal, code, message);
  WriteToStderr(line);
  return 0;
}

void HostSignalHandler(int signal) {
  WriteToStderr("host handler\n");
  _exit(42);
}

// Loads the library and binds what the tests use; aborts the child on failure.
struct Engine {
  Engine() {
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    std::string error;
    if (!library.Load(ZARNITH3_LIBRARY, &error)) {
      WriteToStderr(error.c_str());
      _exit(3);
    }
    start = library.StartEngine;
    add_task = library.AddTaskEx;
    user_action = library.UserAction;
    set_pointer = library.SetPairValuePtr;
  }

  void Start() {
    EngineParams params = test::EngineParamsFor("");
    if (!start(&params, &g_callback))
      _exit(5);
  }

  test::Zarnith3Library library;
  P2SP_StartEngineFunc start = nullptr;
  P2SP_AddTaskExFunc add_task = nullptr;
  P2SP_UserActionFunc user_action = nullptr;
  engineSetPairValuePtrFunc set_pointer = nullptr;
};

class EngineLibraryCrashDeathTest : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");
    for (const char* name : kVariables) {
      const char* value = getenv(name);
      saved_.push_back(value ? std::make_pair(true, std::string(value))
                             : std::make_pair(false, std::string()));
    }
    setenv("TMPDIR", temp_.path().c_str(), 1);
    setenv("XDG_DATA_HOME", temp_.Child("data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", temp_.Child("config").c_str(), 1);
    setenv("QUILLON_ENGINE_CLIENT_ID", "77", 1);
  }

  void TearDown() override {
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i].first)
        setenv(kVariables[i], saved_[i].second.c_str(), 1);
      else
        unsetenv(kVariables[i]);
    }
  }

  size_t CountFiles(const std::string& prefix) const {
    size_t count = 0;
    DIR* dir = opendir((temp_.path() + "/quillon-" + std::to_string(getuid())).c_str());
    if (dir == nullptr)
      return 0;
    while (dirent* entry = readdir(dir))
      count += strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0;
    closedir(dir);
    return count;
  }

  static constexpr const char* kVariables[] = {
      "TMPDIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "QUILLON_ENGINE_CLIENT_ID"};
  std::vector<std::pair<bool, std::string>> saved_;
  test::ScopedTempFolder temp_;
};

TEST_F(EngineLibraryCrashDeathTest, IoThreadFaultGoesToHostFunction) {
  auto crash = [] {
    Engine engine;
    engine.set_pointer("__EXTERNAL_SEH_EXCEPTION_FUNC",
                       reinterpret_cast<void*>(&HostCrashFunction));
    engine.Start();
    engine.user_action(kFaultingAction, 0, 0);
    pause();
  };
  EXPECT_EXIT(crash(), KilledBySegv, "host crash function: 11 0 Sorry, error occurred");
  EXPECT_EQ(0u, CountFiles("CVT"));
  EXPECT_EQ(0u, CountFiles("CVD"));
}

TEST_F(EngineLibraryCrashDeathTest, IoThreadFaultIsReportedWithoutHostFunction) {
  auto crash = [] {
    Engine engine;
    engine.Start();
    engine.user_action(kFaultingAction, 0, 0);
    pause();
  };
  EXPECT_EXIT(crash(), KilledBySegv, kCrashLine);
  EXPECT_EQ(2u, CountFiles("CVT"));
  EXPECT_EQ(1u, CountFiles("CVD"));
}

TEST_F(EngineLibraryCrashDeathTest, ExportFaultIsReportedEvenWithHostFunction) {
  auto crash = [] {
    Engine engine;
    engine.set_pointer("__EXTERNAL_SEH_EXCEPTION_FUNC",
                       reinterpret_cast<void*>(&HostCrashFunction));
    engine.Start();
    // A key pointer that points nowhere faults inside the export.
    engine.add_task(reinterpret_cast<const char*>(8), "", nullptr, 0, nullptr, 0);
  };
  EXPECT_EXIT(crash(), KilledBySegv, kCrashLine);
  EXPECT_EQ(1u, CountFiles("CVD"));
}

TEST_F(EngineLibraryCrashDeathTest, HostFaultStillReachesHostHandler) {
  auto crash = [] {
    struct sigaction action = {};
    action.sa_handler = HostSignalHandler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
    Engine engine;
    engine.Start();
    WriteToAddressZero();
  };
  EXPECT_EXIT(crash(), testing::ExitedWithCode(42), "host handler");
  EXPECT_EQ(0u, CountFiles("CVD"));
}

// Ends the child with a failure that |why| explains.
[[noreturn]] void Fail(const std::string& why) {
  WriteToStderr((why + "\n").c_str());
  _exit(1);
}

// The host's process starter killed (as the kernel ends one for want of
// memory), and its spare with it or not, before the engine's first call,
// the host making no start of its own: the host notices it by itself, reaps
// what was killed and puts a new starter where the engine library's copy
// of the starter code looks. The engine library's start of its crash
// uploader is made (where it used to fail with both killed), and the
// uploader holds nothing of the host's but its socket (as standard input
// and output) and standard error.
TEST_F(EngineLibraryCrashDeathTest,
       ItsUploaderStartsThroughTheStarterThatReplacedAKilledOne) {
  const std::string library = ZARNITH3_LIBRARY;
  const std::string uploader =
      library.substr(0, library.rfind('/')) + "/engine_crash_uploader";
  ASSERT_EQ(0, access(uploader.c_str(), X_OK)) << uploader;
  const struct {
    const char* name;
    bool spare_too;
  } kKills[] = {
      {"the starter", false},
      {"the starter and its spare", true},
  };
  for (const auto& k : kKills) {
    SCOPED_TRACE(k.name);
    auto run = [&] {
      // The host: its starter first.
      if (!platform::StartProcessStarter())
        Fail("no starter");
      const pid_t spare = platform::ProcessStarterSparePid();
      if (spare <= 0 || !test::WaitUntilStarterServes(spare))
        Fail("no spare");
      std::vector<pid_t> killed = {platform::ProcessStarterPid()};
      if (k.spare_too)
        killed.push_back(spare);
      if (!test::KillStartersTogether(killed))
        Fail("not killed");
      if (test::WaitUntilStarterReplaced(killed) <= 0)
        Fail("the killed starter was not replaced and reaped");
      Engine engine;
      engine.Start();  // the first call: the guard starts the uploader
      pid_t started = -1;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (started < 0 && std::chrono::steady_clock::now() < deadline) {
        for (const pid_t child : test::ChildrenOf(getpid())) {
          if (test::ProgramOf(child) == uploader)
            started = child;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (started < 0)
        Fail("the engine's crash uploader was not started");
      // Once its start-up is over (the loader opens its libraries), it holds
      // these.
      std::string held;
      bool only_its_own = false;
      while (!only_its_own && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const std::map<int, std::string> descriptors = test::OpenDescriptors(started);
        held.clear();
        for (const auto& [fd, what] : descriptors)
          held += std::to_string(fd) + " " + what + "\n";
        only_its_own = descriptors.size() == 3 && descriptors.count(2) == 1 &&
                       descriptors.at(0).compare(0, 7, "socket:") == 0 &&
                       descriptors.at(1) == descriptors.at(0);
      }
      if (!only_its_own)
        Fail("the uploader holds\n" + held);
      if (engine.library.StopEngine != nullptr)
        engine.library.StopEngine();
      WriteToStderr("uploader started\n");
      _exit(0);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "uploader started");
  }
}

}  // namespace
