#include "crash_dump/p2sp_crash_dump.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/md5.h"
#include "base/utf_string_conversions.h"
#include "crash_dump/crash_dump.h"
#include "platform/folders.h"
#include "tests/support/hung_share.h"
#include "tests/support/process_holdings.h"
#include "tests/support/scoped_process_starter.h"
#include "tests/support/test_support.h"

namespace p2sp {
namespace {

const char kTool[] = "CvgameBugreport";

// The descriptor numbers a list_descriptors run wrote to |listing| (its
// first line is its process id).
std::vector<std::string> DescriptorsListedIn(const std::string& listing) {
  std::vector<std::string> descriptors;
  std::istringstream lines(test::ReadFile(listing));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line))
    descriptors.push_back(line.substr(0, line.find(' ')));
  return descriptors;
}

// A program folder (with a space in its path) holding a fake tool that
// writes its arguments, one a line, to "<tool>.args" once it has them all.
class HandOffTest : public testing::Test {
 protected:
  void SetUp() override {
    program_folder_ = temp_.path() + "/Program Files";
    ASSERT_TRUE(platform::EnsureFolder(program_folder_, 0700));
    tool_ = program_folder_ + "/" + kTool;
    ASSERT_TRUE(test::WriteFile(
        tool_,
        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.tmp\"\n"
        "mv \"$0.args.tmp\" \"$0.args\"\n"));
    ASSERT_EQ(0, chmod(tool_.c_str(), 0700));
    dump_folder_ = program_folder_ + "/minidump/";
    dump_ = temp_.path() + "/dmp1234ABCD.tmp";
    ASSERT_TRUE(test::WriteFile(dump_, "Quillon crash dump 1\n..."));
  }

  // The fake tool's arguments, once it has run; empty after a minute.
  std::vector<std::string> ToolArguments() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (access((tool_ + ".args").c_str(), F_OK) != 0) {
      if (std::chrono::steady_clock::now() > deadline)
        return {};
      std::this_thread::yield();
    }
    std::vector<std::string> lines;
    std::string text = test::ReadFile(tool_ + ".args");
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  // The names in |folder| (none when it does not exist).
  static std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
      while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
          names.push_back(name);
      }
      closedir(dir);
    }
    return names;
  }

  test::ScopedTempFolder temp_;
  std::string program_folder_;
  std::string tool_;
  std::string dump_folder_;
  std::string dump_;
};

void CrashGuarded() {
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  run_guarded([] { return raise(SIGSEGV); });
}

TEST(CrashDumpNamesTest, PrefixFolderKeptNameAndToolArguments) {
  EXPECT_EQ("1.0.0.12_0_001A2B3C4D5E",
            crash_dump_prefix_of("1, 0, 0, 12", "001A2B3C4D5E"));
  EXPECT_EQ("3.0.0.1_0_0", crash_dump_prefix_of("3.0.0.1", "0"));
  EXPECT_EQ("_0_0", crash_dump_prefix_of("", "0"));

  const struct {
    const char* setting;
    const char* folder;
  } kFolders[] = {
      {".\\minidump", "/opt/q/minidump/"}, {"./minidump", "/opt/q/minidump/"},
      {"minidump/", "/opt/q/minidump/"},   {"./a/b", "/opt/q/a/b/"},
      {"/var/dumps", "/var/dumps/"},       {".", "/opt/q/"},
  };
  for (const auto& c : kFolders) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(c.folder, resolve_dump_folder("/opt/q", c.setting));
  }

  EXPECT_EQ(
      "/opt/q/minidump/1.0.0.12_0_001A2B3C4D5E_d41d8cd98f00b204e9800998ecf8427e.dmp",
      crash_dump_kept_name("/opt/q/minidump/", "1.0.0.12_0_001A2B3C4D5E",
                           "d41d8cd98f00b204e9800998ecf8427e"));
  EXPECT_EQ((std::vector<std::string>{"-a", "-url=http://up.test/d?a=1 b",
                                      "-path=/Program|Files/my|q/minidump/"}),
            bugreport_tool_arguments("/Program Files/my q/minidump/",
                                     "http://up.test/d?a=1 b"));
}

TEST_F(HandOffTest, KeepsACopyMovesTheDumpAndStartsTheTool) {
  const std::string md5 = base::MD5HexDigest(test::ReadFile(dump_));
  ASSERT_TRUE(hand_off_crash_dump(dump_, dump_folder_, "3.0.0.1_0_0A0B0C0D0E0F",
                                  program_folder_, kTool, "http://up.test/dump"));
  const std::string kept = dump_folder_ + "3.0.0.1_0_0A0B0C0D0E0F_" + md5 + ".dmp";
  EXPECT_EQ("Quillon crash dump 1\n...", test::ReadFile(kept));
  EXPECT_EQ("Quillon crash dump 1\n...", test::ReadFile(kept + ".bak"));
  EXPECT_NE(0, access(dump_.c_str(), F_OK));
  struct stat status;
  ASSERT_EQ(0, stat(kept.c_str(), &status));
  EXPECT_EQ(0600u, status.st_mode & 0777);
  EXPECT_EQ(
      (std::vector<std::string>{"-a", "-url=http://up.test/dump",
                                "-path=" + temp_.path() + "/Program|Files/minidump/"}),
      ToolArguments());
}

TEST_F(HandOffTest, ASecondDumpOfTheSameContentReplacesTheCopyAndStaysWhereItIs) {
  ASSERT_TRUE(hand_off_crash_dump(dump_, dump_folder_, "p", program_folder_, "none", ""));
  ASSERT_TRUE(test::WriteFile(dump_, "Quillon crash dump 1\n..."));
  ASSERT_TRUE(hand_off_crash_dump(dump_, dump_folder_, "p", program_folder_, "none", ""));
  EXPECT_EQ(0, access(dump_.c_str(), F_OK));  // the move to ".bak" failed
}

TEST_F(HandOffTest, TheToolStartsOnlyWhenItIsAPlainNameThatExists) {
  for (const char* tool : {"missing", "../Program Files/CvgameBugreport", "", ".."}) {
    SCOPED_TRACE(tool);
    EXPECT_FALSE(start_bugreport_tool(dump_folder_, program_folder_, tool, "u"));
  }
  // No dump in the folder: nothing to report.
  EXPECT_FALSE(start_bugreport_tool(dump_folder_, program_folder_, kTool, "u"));
  // An argument text over the limit is refused rather than cut.
  ASSERT_TRUE(hand_off_crash_dump(dump_, dump_folder_, "p", program_folder_, "none", ""));
  EXPECT_FALSE(start_bugreport_tool(dump_folder_, program_folder_, kTool,
                                    std::string(kCrashDumpTextLimit, 'u')));
  EXPECT_NE(0, access((tool_ + ".args").c_str(), F_OK));
}

TEST_F(HandOffTest, WithoutACopyTheToolIsNotStarted) {
  // A file where the dump folder should be.
  ASSERT_TRUE(test::WriteFile(program_folder_ + "/minidump", "x"));
  EXPECT_FALSE(
      hand_off_crash_dump(dump_, dump_folder_, "p", program_folder_, kTool, "u"));
  EXPECT_EQ(0, access(dump_.c_str(), F_OK));
  char* argv[] = {const_cast<char*>("handoff"), nullptr};
  EXPECT_EQ(2, run_crash_dump_handoff(1, argv));
}

// A dump that cannot be read stops the hand-off: no copy (not even an
// empty one) and no tool.
TEST_F(HandOffTest, ADumpThatCannotBeReadStopsTheHandOff) {
  const std::string folder_dump = temp_.path() + "/dmpFOLDER.tmp";
  ASSERT_TRUE(platform::EnsureFolder(folder_dump, 0700));
  for (const std::string& dump : {temp_.path() + "/missing.tmp", folder_dump}) {
    SCOPED_TRACE(dump);
    EXPECT_FALSE(
        hand_off_crash_dump(dump, dump_folder_, "p", program_folder_, kTool, "u"));
    EXPECT_EQ(std::vector<std::string>{}, FilesIn(dump_folder_));
    EXPECT_NE(0, access((tool_ + ".args").c_str(), F_OK));
  }
}

TEST_F(HandOffTest, ACrashOfTheProgramEndsWithTheToolStarted) {
  GTEST_FLAG_SET(death_test_style, "fast");
  test::ScopedEnvironment tmpdir("TMPDIR", temp_.path());
  reread_crash_dump_folder();
  crash_dump_settings settings;
  settings.bugreport_tool_name = kTool;
  settings.bugreport_upload_url = "http://up.test/dump";
  settings.dump_folder = ".\\minidump";
  settings.program_folder = program_folder_;
  settings.handoff_program = QUILLON_CRASH_HANDOFF;
  setup_crash_dump(settings);
  EXPECT_EQ(base::UTF8ToWide(kTool), bugreport_tool_name);
  EXPECT_EQ("http://up.test/dump", bugreport_upload_url);
  const std::string prefix = base::WideToUTF8(crash_dump_prefix);
  EXPECT_EQ(0u, prefix.find("3.0.0.1_0_")) << prefix;

  EXPECT_EXIT(CrashGuarded(), testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EQ(
      (std::vector<std::string>{"-a", "-url=http://up.test/dump",
                                "-path=" + temp_.path() + "/Program|Files/minidump/"}),
      ToolArguments());
  set_crash_dump_callback(nullptr);
}

TEST_F(HandOffTest, TheHandOffProgramInheritsOnlyTheStandardDescriptors) {
  GTEST_FLAG_SET(death_test_style, "fast");
  test::ScopedEnvironment tmpdir("TMPDIR", temp_.path());
  const std::string listing = temp_.path() + "/listing";
  test::ScopedEnvironment listing_to("LIST_DESCRIPTORS_TO", listing);
  reread_crash_dump_folder();
  crash_dump_settings settings;
  settings.bugreport_tool_name = kTool;
  settings.dump_folder = ".\\minidump";
  settings.program_folder = program_folder_;
  settings.handoff_program = LIST_DESCRIPTORS_PROGRAM;
  setup_crash_dump(settings);
  // The crashing process holds a descriptor that is not close-on-exec (its
  // death-test pipe, and this one).
  int leaky[2];
  ASSERT_EQ(0, pipe(leaky));

  EXPECT_EXIT(CrashGuarded(), testing::KilledBySignal(SIGSEGV), "");
  close(leaky[0]);
  close(leaky[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (access(listing.c_str(), F_OK) != 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ((std::vector<std::string>{"0", "1", "2"}), DescriptorsListedIn(listing))
      << test::ReadFile(listing);
  set_crash_dump_callback(nullptr);
}

// A crash of a program that holds a download's file on a share that stopped
// answering: the hand-off helper, made by the program's process starter,
// runs at once and holds only the standard descriptors (a helper forked
// from the crashing program would first close its copy of that file, and
// wait on the share). Also when the starter was killed (as the kernel ends
// one for want of memory), and its spare with it or not, and the program
// made no start since: the program put a new starter in its place by
// itself (the spare, or one it made), reaping what was killed, and that
// one makes the helper.
TEST_F(HandOffTest, ACrashWhileAFileOnAHungShareIsOpenStartsTheHelperAtOnce) {
  test::HungShare share(temp_.path() + "/backing", temp_.path() + "/share");
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  test::ScopedEnvironment tmpdir("TMPDIR", temp_.path());
  const struct {
    const char* name;
    size_t killed;  // the starter, then its spare
  } kStarters[] = {
      {"its starter serving", 0},
      {"its starter killed, its spare in its place", 1},
      {"its starter and its spare killed, a new one made", 2},
  };
  for (const auto& c : kStarters) {
    SCOPED_TRACE(c.name);
    const std::string listing = temp_.path() + "/listing " + c.name;
    test::ScopedEnvironment listing_to("LIST_DESCRIPTORS_TO", listing);
    int ready[2], go[2];
    ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(go, O_CLOEXEC));
    const pid_t program = fork();
    ASSERT_LE(0, program);
    if (program == 0) {
      // The program: its starter first, then the crash guard and the file.
      if (!platform::StartProcessStarter())
        _exit(3);
      if (c.killed > 0) {
        const pid_t spare = platform::ProcessStarterSparePid();
        if (spare <= 0 || !test::WaitUntilStarterServes(spare))
          _exit(6);
        std::vector<pid_t> killed = {platform::ProcessStarterPid(), spare};
        killed.resize(c.killed);
        if (!test::KillStartersTogether(killed) ||
            test::WaitUntilStarterReplaced(killed) <= 0)
          _exit(6);
      }
      reread_crash_dump_folder();
      crash_dump_settings settings;
      settings.program_folder = program_folder_;
      settings.handoff_program = LIST_DESCRIPTORS_PROGRAM;
      setup_crash_dump(settings);
      const int partial = open((share.mount_point() + "/game.zip.part").c_str(),
                               O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      char byte = 'r';
      if (partial < 0 || write(partial, "bytes", 5) != 5 ||
          write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1)
        _exit(4);
      CrashGuarded();
      _exit(5);
    }
    close(ready[1]);
    close(go[0]);
    char byte = 0;
    ASSERT_EQ(1, read(ready[0], &byte, 1));
    ASSERT_TRUE(share.Block());
    ASSERT_EQ(1, write(go[1], &byte, 1));
    // The crashing program's own end waits on the share (its close of the
    // file); the helper's listing comes before.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (access(listing.c_str(), F_OK) != 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const bool listed_while_hung = access(listing.c_str(), F_OK) == 0;
    ASSERT_TRUE(share.Release());
    int status = 0;
    ASSERT_EQ(program, waitpid(program, &status, 0));
    close(ready[0]);
    close(go[1]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    EXPECT_TRUE(listed_while_hung) << "the helper did not start while the share hung";
    // A helper forked from the program lists once the share answers.
    const auto listed_deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (access(listing.c_str(), F_OK) != 0 &&
           std::chrono::steady_clock::now() < listed_deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ((std::vector<std::string>{"0", "1", "2"}), DescriptorsListedIn(listing))
        << test::ReadFile(listing);
  }
}

}  // namespace
}  // namespace p2sp
