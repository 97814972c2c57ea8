// The starts that enter a user's folder (StartDetachedProcess, Start) go
// through the look program: one whose folder sits on a share that stops
// answering holds nothing of the starter's (no mapping of its files, so no
// lock they carry, no descriptor but its answer pipe) and starts the program
// once the share answers; without a look program nothing starts and the
// caller hears ELIBACC.
#include "platform/look_program.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/child_process.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "tests/support/hung_share.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/process_holdings.h"
#include "tests/support/scoped_look_program.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

// What |path| holds once it is there; "" after ten seconds.
std::string WaitForFile(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (access(path.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return test::ReadFile(path);
}

struct StartCase {
  const char* name;
  // Starts |program| in |folder|; errno set on failure.
  std::function<bool(const std::string& program, const std::string& folder)> start;
};

const StartCase kStarts[] = {
    {"detached",
     [](const std::string& program, const std::string& folder) {
       std::string path = program;
       char* argv[] = {&path[0], nullptr};
       return StartDetachedProcess(argv, folder);
     }},
    {"waited for",
     [](const std::string& program, const std::string& folder) {
       auto child = Start({program}, folder);
       return child && Wait(*child, std::nullopt, {}) == WaitResult::kExited;
     }},
};

TEST(LookProgramTest, AStartInAFolderThatHangsHoldsNothingOfTheStarters) {
  for (const StartCase& c : kStarts) {
    SCOPED_TRACE(c.name);
    test::ScopedTempFolder folder;
    test::HungShare share(folder.Child("backing"), folder.Child("share"));
    if (!share.Mount())
      GTEST_SKIP() << share.why();
    test::MappedLockedFile block(folder.Child("block"));
    ASSERT_TRUE(block.ok());
    const std::string started = folder.Child("started");
    ASSERT_TRUE(test::WriteFileMakingFolders(
        share.backing() + "/game/game", "#!/bin/sh\npwd > '" + started + ".tmp' && mv '" +
                                            started + ".tmp' '" + started + "'\n"));
    ASSERT_EQ(0, chmod((share.backing() + "/game/game").c_str(), 0755));

    ASSERT_TRUE(share.Block());
    std::atomic<bool> result(false);
    std::thread starting([&] {
      result = c.start(share.mount_point() + "/game/game", share.mount_point() + "/game");
    });
    test::ShareWatchdog watchdog(&share, std::chrono::seconds(20));
    ASSERT_TRUE(share.WaitForHeld(1));
    const pid_t waiting = share.held_callers().front();
    EXPECT_NE(static_cast<pid_t>(getpid()), waiting);
    EXPECT_EQ(LookProgramPath(), test::ProgramOf(waiting));
    for (const std::string& file : test::MappedFiles(waiting)) {
      EXPECT_EQ(std::string::npos, file.find(block.path())) << file;
      EXPECT_EQ(std::string::npos, file.find(test::ProgramOf(getpid()))) << file;
    }
    for (const auto& [fd, what] : test::OpenDescriptors(waiting)) {
      if (fd > 2) {
        EXPECT_EQ(kLookAnswerDescriptor, fd) << what;
        EXPECT_EQ(0u, what.find("pipe:")) << what;
      }
    }

    ASSERT_TRUE(share.Release());
    starting.join();
    EXPECT_FALSE(watchdog.fired());
    EXPECT_TRUE(result);
    EXPECT_EQ(share.mount_point() + "/game\n", WaitForFile(started));
  }
}

TEST(LookProgramTest, WithoutALookProgramNothingStartsAndTheCallerHearsWhy) {
  test::ScopedTempFolder folder;
  ASSERT_TRUE(test::WriteFile(folder.Child("not a program"), "plain words\n"));
  // Programs that run but are no look program, as one whose libraries are
  // missing ends in the loader before its main.
  for (const char* end : {"0", "127"}) {
    const std::string path = folder.Child(std::string("ending with ") + end);
    ASSERT_TRUE(test::WriteFile(path, std::string("#!/bin/sh\nexit ") + end + "\n"));
    ASSERT_EQ(0, chmod(path.c_str(), 0755));
  }
  const std::string started = folder.Child("started");
  const std::string program = folder.Child("program");
  ASSERT_TRUE(test::WriteFile(program, "#!/bin/sh\ntouch '" + started + "'\n"));
  ASSERT_EQ(0, chmod(program.c_str(), 0755));
  const struct {
    const char* name;
    std::string look_program;
  } kLookPrograms[] = {
      {"missing", folder.Child("missing")},
      {"no program", folder.Child("not a program")},
      {"a folder", folder.path()},
      {"ending at once", folder.Child("ending with 0")},
      {"ending in its loader", folder.Child("ending with 127")},
  };
  for (const auto& look : kLookPrograms) {
    test::ScopedLookProgram scoped(look.look_program);
    for (const StartCase& c : kStarts) {
      SCOPED_TRACE(std::string(look.name) + ", " + c.name);
      errno = 0;
      EXPECT_FALSE(c.start(program, folder.path()));
      EXPECT_EQ(ELIBACC, errno);
      EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
    }
  }
  EXPECT_NE(0, access(started.c_str(), F_OK));
}

TEST(LookProgramTest, ByDefaultItIsTheOneBesideTheProgram) {
  test::ScopedLookProgram by_default("");
  EXPECT_EQ(ProgramFolder() + "/" + kLookProgramName, LookProgramPath());
}

TEST(LookProgramTest, AskedForNoStartItStartsNothing) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
  } kCases[] = {
      {"nothing", {}},
      {"no program", {kLookStartMode, "/"}},
      {"another mode", {"run", "/", "/bin/true"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(2, RunLookProgramStart(c.arguments));
  }
}

// The end of a look program's run: one that gave its whole answer is reaped
// as it ends, its exit status told; one that did not is killed first. Either
// way its answer descriptor is closed and nothing of it is left to reap.
TEST(LookProgramTest, ItsEndKillsOnlyALookProgramThatGaveNoWholeAnswer) {
  test::ScopedTempFolder folder;
  const struct {
    const char* name;
    const char* script;
    bool answered;
    bool killed;
  } kEnds[] = {
      {"whole answer", "exit 3", true, false},
      {"no whole answer", "exec sleep 600", false, true},
  };
  for (const auto& end : kEnds) {
    SCOPED_TRACE(end.name);
    const std::string path = folder.Child(end.name);
    ASSERT_TRUE(test::WriteFile(path, std::string("#!/bin/sh\n") + end.script + "\n"));
    ASSERT_EQ(0, chmod(path.c_str(), 0755));
    test::ScopedLookProgram scoped(path);
    int answer_fd = -1;
    const pid_t child = SpawnLookProgram({}, LookProgramStreams::kNull, &answer_fd);
    ASSERT_GT(child, 0) << strerror(errno);
    const int status = EndLookProgram(child, answer_fd, end.answered);
    if (end.killed) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    }
    EXPECT_EQ(-1, fcntl(answer_fd, F_GETFD));
    EXPECT_EQ(-1, waitpid(child, nullptr, WNOHANG));
  }
}

}  // namespace
}  // namespace platform
