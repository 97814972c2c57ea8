// The desktop program as a user starts it (quillon_process_test_fixture.h):
// its first and later starts, its quit from outside and through its close
// button, the process starter and its spare killed, and starts that cannot
// initialise or that run out of their own descriptors.
#include "tests/cvgame30/quillon_process_test_fixture.h"

namespace {

TEST_F(QuillonProcessTest, StartsShowsItsMainWindowAndConnectsToTheAccountServer) {
  test::HostProcess quillon;
  ASSERT_TRUE(StartQuillon(&quillon));
  ASSERT_TRUE(quillon.WaitForOutput(kMainWindowShown, kStartGuard)) << quillon.Output();
  EXPECT_TRUE(account_.WaitForConnections(1, kStartGuard));
  EXPECT_TRUE(quillon.Running());
  // What it read: the catalogue's configuration and game list.
  const std::string log = nginx_->AccessLog();
  EXPECT_NE(std::string::npos, log.find("/p2sp_n/p2sp.xml")) << log;
  EXPECT_NE(std::string::npos, log.find("/p2sp_n/p2sp_game_list.xml")) << log;
  ASSERT_TRUE(WaitUntilListening(&quillon));
  EXPECT_TRUE(RequestQuitFromOutside());
  EXPECT_EQ(0, ExitCode(quillon.WaitForExit(kExitGuard)));
}

// A later start ends with 0 and the running one's window comes up within
// about its one-second poll.
TEST_F(QuillonProcessTest, ALaterStartBringsUpTheRunningWindow) {
  test::HostProcess first;
  ASSERT_TRUE(StartQuillon(&first, "first.out"));
  ASSERT_TRUE(first.WaitForOutput(kMainWindowShown, kStartGuard)) << first.Output();
  test::HostProcess later;
  ASSERT_TRUE(StartQuillon(&later, "later.out"));
  EXPECT_EQ(0, ExitCode(later.WaitForExit(kExitGuard))) << later.Output();
  const steady_clock::time_point ended = steady_clock::now();
  ASSERT_TRUE(first.WaitForOutput(kWindowBroughtUp, kStartGuard)) << first.Output();
  EXPECT_LT(steady_clock::now() - ended, milliseconds(1500));
  EXPECT_FALSE(later.HasOutput(kMainWindowShown));
  ASSERT_TRUE(WaitUntilListening(&first));
  EXPECT_TRUE(RequestQuitFromOutside());
  EXPECT_EQ(0, ExitCode(first.WaitForExit(kExitGuard)));
}

// A later start of the same program file, whatever the name it is started
// by, ends with 0 and brings up the running one's window; the quit request
// then ends the running one.
class LaterStartTest : public QuillonProcessTest {
 protected:
  void ExpectTheLaterStartFindsTheFirst(const std::string& later_program) {
    test::HostProcess first;
    ASSERT_TRUE(StartQuillon(&first, "first.out"));
    ASSERT_TRUE(first.WaitForOutput(kMainWindowShown, kStartGuard)) << first.Output();
    test::HostProcess later;
    ASSERT_TRUE(StartQuillon(&later, "later.out", later_program));
    bool in_time = false;
    const int status = later.WaitForExit(kExitGuard, &in_time);
    ASSERT_TRUE(in_time) << later.Output();
    EXPECT_EQ(0, ExitCode(status)) << later.Output();
    EXPECT_FALSE(later.HasOutput(kMainWindowShown));
    EXPECT_TRUE(first.WaitForOutput(kWindowBroughtUp, kStartGuard)) << first.Output();
    ASSERT_TRUE(WaitUntilListening(&first));
    EXPECT_TRUE(RequestQuitFromOutside());
    EXPECT_EQ(0, ExitCode(first.WaitForExit(kExitGuard))) << first.Output();
  }
};

TEST_F(LaterStartTest, AStartThroughALinkUnderAnotherNameIsALaterStart) {
  const std::string link = folder_.Child("Launcher");
  ASSERT_EQ(0, symlink((program_.path() + "/Quillon").c_str(), link.c_str()));
  ExpectTheLaterStartFindsTheFirst(link);
}

// Without XDG_RUNTIME_DIR the single instance and the quit request keep
// working when another user took the old fixed names in the temporary folder
// first.
TEST_F(LaterStartTest, NamesTakenInTheTemporaryFolderStopNothing) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to give a folder to another user";
  const std::string temp = folder_.Child("tmp");
  ASSERT_EQ(0, mkdir(temp.c_str(), 01777));
  const std::string uid = std::to_string(getuid());
  for (const std::string& name : {"quillon-runtime-" + uid, "quillon-" + uid}) {
    const std::string taken = temp + "/" + name;
    ASSERT_EQ(0, mkdir(taken.c_str(), 0777));
    ASSERT_EQ(0, chown(taken.c_str(), geteuid() + 4242, getegid() + 4242));
  }
  test::ScopedEnvironment tmpdir("TMPDIR", temp);
  test::ScopedEnvironment runtime("XDG_RUNTIME_DIR", nullptr);
  ExpectTheLaterStartFindsTheFirst(program_.path() + "/Quillon");
}

// A killed instance leaves nothing behind: its process starter ends, and the
// next start is the first one.
TEST_F(QuillonProcessTest, AfterAKilledInstanceTheNextStartIsFirst) {
  test::HostProcess killed;
  ASSERT_TRUE(StartQuillon(&killed, "killed.out"));
  ASSERT_TRUE(killed.WaitForOutput(kMainWindowShown, kStartGuard)) << killed.Output();
  const pid_t starter = StarterOf(killed.pid());
  ASSERT_GT(starter, 0);
  killed.Signal(SIGKILL);
  killed.WaitForExit(kExitGuard);
  EXPECT_TRUE(test::WaitUntilEnded(starter, kExitGuard));
  test::HostProcess next;
  ASSERT_TRUE(StartQuillon(&next, "next.out"));
  ASSERT_TRUE(ShowsItsWindow(&next));
  EXPECT_TRUE(RequestQuitFromOutside());
  EXPECT_EQ(0, ExitCode(next.WaitForExit(kExitGuard)));
}

// Its starter killed (as the kernel ends one for want of memory) as the
// program starts, and its spare with it, or not: the installed games'
// checks, which run through the look program, are made through a new
// starter (the spare, or one the program makes when the spare is gone too),
// what was killed is reaped, and the new one holds nothing of the program's,
// every descriptor the program holds being close-on-exec.
TEST_F(QuillonProcessTest, ItsStarterKilledTheNextStartMakesANewOneAndReapsTheOld) {
  ASSERT_NO_FATAL_FAILURE(ServeAndInstallAGame());
  const struct {
    const char* name;
    size_t killed;  // of the starters, the oldest first
  } kKills[] = {
      {"the starter: its spare takes its place", 1},
      {"the starter and its spare: the program makes a new one", 2},
  };
  for (const auto& k : kKills) {
    SCOPED_TRACE(k.name);
    test::HostProcess first;
    ASSERT_TRUE(StartQuillon(&first, "first" + std::to_string(k.killed) + ".out"));
    std::vector<pid_t> killed;
    ASSERT_TRUE(test::WaitFor(
        [&] {
          killed = StartersOf(first.pid());
          return killed.size() >= k.killed;
        },
        kStartGuard));
    killed.resize(k.killed);
    // Each made (a child of the starter that has not answered yet looks the
    // same).
    for (const pid_t pid : killed)
      ASSERT_TRUE(test::WaitUntilStarterServes(pid)) << test::StarterState(pid);
    // Stopped first, so that none takes another's place before all are
    // killed.
    for (const pid_t pid : killed)
      ASSERT_EQ(0, kill(pid, SIGSTOP));
    for (const pid_t pid : killed)
      ASSERT_EQ(0, kill(pid, SIGKILL));
    for (const pid_t pid : killed)
      ASSERT_TRUE(test::WaitUntilEnded(pid, kExitGuard));
    ASSERT_TRUE(first.WaitForOutput(kMainWindowShown, kStartGuard)) << first.Output();
    ASSERT_TRUE(WaitUntilListening(&first));
    pid_t replaced = -1;
    EXPECT_TRUE(test::WaitFor(
        [&] {
          replaced = StarterOf(first.pid());
          for (const pid_t pid : killed) {
            if (replaced == pid ||
                access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0)
              return false;
          }
          return replaced > 0;
        },
        kStartGuard))
        << "starter " << replaced << ", killed " << testing::PrintToString(killed)
        << ", children " << testing::PrintToString(test::ChildrenOf(first.pid())) << "\n"
        << first.Output();
    if (replaced > 0) {
      // Once it serves (its start-up over), it holds only these.
      const std::vector<int> kServing = {0, 1, 2, platform::kStarterSocketDescriptor};
      std::vector<int> held;
      EXPECT_TRUE(test::WaitFor(
          [&] {
            held.clear();
            for (const auto& [fd, what] : test::OpenDescriptors(replaced))
              held.push_back(fd);
            return held == kServing;
          },
          kStartGuard))
          << testing::PrintToString(held);
    }
    for (const auto& [fd, what] : test::OpenDescriptors(first.pid())) {
      if (fd <= 2)
        continue;
      const std::string info = test::ReadFile("/proc/" + std::to_string(first.pid()) +
                                              "/fdinfo/" + std::to_string(fd));
      if (info.empty())
        continue;  // closed since it was listed
      const size_t flags = info.find("flags:");
      ASSERT_NE(std::string::npos, flags) << info;
      const unsigned long value = std::stoul(info.substr(flags + 6), nullptr, 8);
      EXPECT_NE(0u, value & O_CLOEXEC) << fd << " " << what;
    }
    EXPECT_TRUE(RequestQuitFromOutside());
    EXPECT_EQ(0, ExitCode(first.WaitForExit(kExitGuard))) << first.Output();
    if (replaced > 0) {
      EXPECT_TRUE(test::WaitUntilEnded(replaced, kExitGuard));
    }
  }
}

// Its starter, its spare or both killed (as the kernel ends processes for
// want of memory) while the window shows and the user does nothing, one
// after another: the program notices it by itself, reaps what was killed
// and makes a new starter and spare (the spare in the starter's place, or,
// both gone, a new one from the program), each holding nothing of the
// program's once it serves, so that the engine library's and the crash
// handler's starts, which go to them, are made again.
TEST_F(QuillonProcessTest, ItsStartersKilledWhileItIsIdleItMakesNewOnesByItself) {
  test::HostProcess quillon;
  ASSERT_TRUE(StartQuillon(&quillon, "quillon.out"));
  ASSERT_TRUE(quillon.WaitForOutput(kMainWindowShown, kStartGuard)) << quillon.Output();
  ASSERT_TRUE(WaitUntilListening(&quillon));
  const struct {
    const char* name;
    bool starter;
    bool spare;
  } kKills[] = {
      {"the starter", true, false},
      {"the starter and its spare", true, true},
      {"the spare", false, true},
  };
  const std::vector<int> kServing = {0, 1, 2, platform::kStarterSocketDescriptor};
  for (const auto& k : kKills) {
    SCOPED_TRACE(k.name);
    // The starter and its spare (the older first), each serving. Listed
    // again while one is not: a spare whose making ran past its order's
    // deadline on a busy machine is let go of, and another is ordered.
    std::vector<pid_t> starters;
    ASSERT_TRUE(test::WaitFor(
        [&] {
          starters = StartersOf(quillon.pid());
          return starters.size() == 2 &&
                 std::all_of(starters.begin(), starters.end(), test::StarterServes);
        },
        kStartGuard))
        <<
        [&] {
          std::string states;
          for (const pid_t pid : starters)
            states += test::StarterState(pid) + "; ";
          return states;
        }()
        << "\n"
        << quillon.Output();
    std::vector<pid_t> killed;
    if (k.starter)
      killed.push_back(starters[0]);
    if (k.spare)
      killed.push_back(starters[1]);
    ASSERT_TRUE(test::KillStartersTogether(killed));
    std::vector<pid_t> now;
    EXPECT_TRUE(test::WaitFor(
        [&] {
          for (const pid_t pid : killed) {
            if (access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0)
              return false;
          }
          now = StartersOf(quillon.pid());
          if (now.size() != 2)
            return false;
          for (const pid_t pid : now) {
            if (std::find(killed.begin(), killed.end(), pid) != killed.end())
              return false;
          }
          return true;
        },
        kStartGuard))
        << "killed " << testing::PrintToString(killed) << ", starters "
        << testing::PrintToString(now) << "\n"
        << quillon.Output();
    if (!k.spare) {
      EXPECT_EQ(starters[1], now.empty() ? -1 : now[0]);
    }
    if (!k.starter) {
      EXPECT_EQ(starters[0], now.empty() ? -1 : now[0]);
    }
    for (const pid_t pid : now) {
      // Once it serves (its start-up over), it holds only these.
      std::vector<int> held;
      EXPECT_TRUE(test::WaitFor(
          [&] {
            held.clear();
            for (const auto& [fd, what] : test::OpenDescriptors(pid))
              held.push_back(fd);
            return held == kServing;
          },
          kStartGuard))
          << pid << " holds " << testing::PrintToString(held);
    }
  }
  const std::vector<pid_t> last = StartersOf(quillon.pid());
  EXPECT_TRUE(RequestQuitFromOutside());
  EXPECT_EQ(0, ExitCode(quillon.WaitForExit(kExitGuard))) << quillon.Output();
  for (const pid_t pid : last)
    EXPECT_TRUE(test::WaitUntilEnded(pid, kExitGuard));
}

// Its starter killed while the window shows: a click on an installed
// game's 开始游戏 (the first row of 我的游戏) starts the game, through a new
// starter, where it used to ask for a new install of the client.
TEST_F(QuillonProcessTest, ItsStarterKilledAGameStartsFromItsButton) {
  if (access(kXvfb, X_OK) != 0 || access(kXdotool, X_OK) != 0 ||
      access(kImport, X_OK) != 0)
    GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick's import";
  test::HostProcess xvfb;
  const std::string display = StartXServer(&xvfb);
  ASSERT_FALSE(display.empty()) << xvfb.Output();
  ASSERT_NO_FATAL_FAILURE(ServeAndInstallAGame());
  ASSERT_NO_FATAL_FAILURE(WriteGameProgram(GameRun::kEnds));
  test::HostProcess quillon;
  ASSERT_TRUE(StartQuillonOn(display, &quillon, "quillon.out"));
  ASSERT_TRUE(ShowsItsWindow(&quillon));
  // 我的游戏, the installed game's row.
  ASSERT_TRUE(Xdotool(display, {"mousemove", "491", "111", "click", "1"}));
  ASSERT_TRUE(test::WaitFor([&] { return ScreenStill(display); }, kStartGuard));
  const pid_t killed = StarterOf(quillon.pid());
  ASSERT_GT(killed, 0);
  ASSERT_EQ(0, kill(killed, SIGKILL));
  ASSERT_TRUE(test::WaitUntilEnded(killed, kExitGuard));
  EXPECT_TRUE(ClickToStartTheGame(display, 337)) << "the game did not start\n"
                                                 << quillon.Output();
  const pid_t replaced = StarterOf(quillon.pid());
  EXPECT_GT(replaced, 0);
  EXPECT_NE(killed, replaced);
  EXPECT_NE(0, access(("/proc/" + std::to_string(killed)).c_str(), F_OK));
  EXPECT_TRUE(RequestQuitFromOutside());
  EXPECT_EQ(0, ExitCode(quillon.WaitForExit(kExitGuard))) << quillon.Output();
}

TEST_F(QuillonProcessTest, TheQuitRequestEndsItAndTheWaitingUpdater) {
  test::HostProcess updater;
  ASSERT_NO_FATAL_FAILURE(StartWaitingUpdater(&updater));

  test::HostProcess quillon;
  ASSERT_TRUE(StartQuillon(&quillon));
  ASSERT_TRUE(quillon.WaitForOutput(kMainWindowShown, kStartGuard)) << quillon.Output();
  EXPECT_TRUE(updater.Running());

  ASSERT_TRUE(WaitUntilListening(&quillon));
  const steady_clock::time_point asked = steady_clock::now();
  ASSERT_TRUE(RequestQuitFromOutside());
  bool in_time = false;
  const int status = quillon.WaitForExit(kExitGuard, &in_time);
  const steady_clock::time_point ended = steady_clock::now();
  const milliseconds took = std::chrono::duration_cast<milliseconds>(ended - asked);
  // A quit that waited on anything would run into its bound (longer than
  // the exit guard), which says so as it ends the process: the run ended
  // in the quit's own steps. How long they took is the machine's.
  static_assert(kQuitDeadline > kExitGuard, "a quit held to its bound ends too late");
  ASSERT_TRUE(in_time) << quillon.Output();
  EXPECT_EQ(0, ExitCode(status)) << quillon.Output();
  EXPECT_FALSE(quillon.HasOutput("the quit did not end the program within"))
      << "the quit's bound ended the process\n"
      << quillon.Output();
  RecordProperty("quit_ms", std::to_string(took.count()));

  // The updater tests its event once a second; untold, it would run on.
  const int updater_status = updater.WaitForExit(kExitGuard, &in_time);
  EXPECT_TRUE(in_time) << "the updater ran on after the program's end\n"
                       << updater.Output();
  EXPECT_EQ(0, ExitCode(updater_status));
  RecordProperty(
      "updater_after_ms",
      std::to_string(
          std::chrono::duration_cast<milliseconds>(steady_clock::now() - ended).count()));
}

// On a desktop without a tray host (an X server with no tray and no window
// manager), a click on the main window's close button ends the program as
// the tray's quit does: exit code 0, the quit-request event gone.
TEST_F(QuillonProcessTest, WithoutATrayHostTheCloseButtonEndsIt) {
  if (access(kXvfb, X_OK) != 0 || access(kXdotool, X_OK) != 0)
    GTEST_SKIP() << "needs Xvfb and xdotool";
  test::HostProcess xvfb;
  const std::string display = StartXServer(&xvfb);
  ASSERT_FALSE(display.empty()) << xvfb.Output();

  test::HostProcess quillon;
  ASSERT_TRUE(StartQuillonOn(display, &quillon, "quillon.out"));
  ASSERT_TRUE(ShowsItsWindow(&quillon));

  // The window is in the middle of the 1280 x 800 screen, not in its corner.
  std::string where;
  EXPECT_TRUE(OnTheMainWindow(display, {"getwindowgeometry", "%1"}, "where.out", &where))
      << where;
  EXPECT_NE(std::string::npos, where.find("Position: 140,70")) << where;

  // The close button sits at 965, 6 (30 x 30) in the window.
  ClickTheMainWindow(display, 980, 21);

  bool in_time = false;
  const int status = quillon.WaitForExit(kExitGuard, &in_time);
  ASSERT_TRUE(in_time) << quillon.Output();
  EXPECT_EQ(0, ExitCode(status)) << quillon.Output();
  EXPECT_TRUE(quillon.HasOutput("quits without a tray host")) << quillon.Output();
  platform::NamedEvent probe;
  EXPECT_FALSE(probe.OpenExisting(kQuitRequestEvent));
}

// A start that cannot get its catalogue or its engine tells the user why
// and what to do in a notice, then ends with -1 (255) without its main
// window: the server refuses (nothing listens on its port), does not answer
// (it takes connections and never replies: the start waits for its fetch's
// time-out), answers without the document, or the engine library is no
// longer in the program folder. Read on an X server of its own: the notice
// is a window of its own, and its confirm button ends the program.
TEST_F(QuillonProcessTest, AStartThatCannotInitialiseSaysWhyAndEnds) {
  if (access(kXvfb, X_OK) != 0 || access(kXdotool, X_OK) != 0)
    GTEST_SKIP() << "needs Xvfb and xdotool";
  test::HostProcess xvfb;
  const std::string display = StartXServer(&xvfb);
  ASSERT_FALSE(display.empty()) << xvfb.Output();

  const std::string kServerAway =
      "无法连接游戏服务器，客户端无法启动。\n请检查网络连接后重新启动客户端。\n"
      "网络正常时请稍后再试。";
  const std::string kEngineMissing = "客户端无法启动：下载组件缺失，请重新安装客户端。";
  const uint16_t closed = test::ClosedLoopbackPort();
  ASSERT_NE(0, closed);
  test::HttpTestServer silent;
  silent.SetSilent(true);
  const std::string engine = program_.path() + "/libzarnith3.so";
  const std::string moved = folder_.Child("libzarnith3.so");
  const struct {
    const char* name;
    std::string config_url;
    bool engine_moved;
    std::string notice;
  } kCases[] = {
      {"nothing listens",
       "http://127.0.0.1:" + std::to_string(closed) + "/p2sp_n/p2sp.xml", false,
       kServerAway},
      {"the server does not answer", silent.Url("/p2sp_n/p2sp.xml"), false, kServerAway},
      {"nginx has no such document", nginx_->Url("/p2sp_n/missing.xml"), false,
       kServerAway},
      {"the engine library was moved away", catalogue_.ConfigUrl(), true, kEngineMissing},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetP2spValue(p2sp::k_config_p2sp_xml_url, c.config_url);
    if (c.engine_moved) {
      ASSERT_EQ(0, rename(engine.c_str(), moved.c_str()));
    }
    test::HostProcess quillon;
    ASSERT_TRUE(StartQuillonOn(display, &quillon, std::string(c.name) + ".out"));
    // The notice's text is logged as it is shown; a server that does not
    // answer holds the start for the fetch's time-out.
    ASSERT_TRUE(quillon.WaitForOutput("cannot start", seconds(150))) << quillon.Output();
    EXPECT_TRUE(quillon.HasOutput(c.notice)) << quillon.Output();
    EXPECT_TRUE(quillon.Running());
    // The notice (500 x 206, titled with the program's name) waits on the
    // screen for the user; the start's own dialog (541 x 135) has gone. Its
    // confirm button sits at 220, 140 (61 x 29).
    std::string said;
    EXPECT_TRUE(
        OnTheMainWindow(display, {"getwindowgeometry", "%1"}, "geometry.out", &said))
        << said;
    EXPECT_NE(std::string::npos, said.find("Geometry: 500x206")) << said;
    EXPECT_TRUE(quillon.Running());
    Screenshot(display, "quillon_start_failure_" + std::to_string(&c - kCases));
    EXPECT_TRUE(ClickTheMainWindow(display, 250, 154));

    bool in_time = false;
    const int status = quillon.WaitForExit(kExitGuard, &in_time);
    ASSERT_TRUE(in_time) << quillon.Output();
    EXPECT_EQ(255, ExitCode(status)) << quillon.Output();
    EXPECT_FALSE(quillon.HasOutput(kMainWindowShown));
    EXPECT_FALSE(quillon.HasOutput(kWindowBroughtUp));
    if (c.engine_moved) {
      ASSERT_EQ(0, rename(moved.c_str(), engine.c_str()));
    }
  }
}

// Whether process |pid| has painted a window: it maps the shared memory of a
// window's image, which the X server made.
bool PaintedAWindow(pid_t pid) {
  for (const std::string& file : test::MappedFiles(pid)) {
    if (file.rfind("/memfd:xorg", 0) == 0 || file.rfind("/SYSV", 0) == 0)
      return true;
  }
  return false;
}

// Lowers the descriptor limit of process |pid| so that its next open, socket
// or pipe fails with EMFILE, as in a program that has used up its own limit:
// to its lowest free descriptor number (a descriptor it closes later is its
// again, as in such a program), or, with |only_its_reserve|, to the number
// just above the descriptors it holds in reserve from its first step (the
// first of /dev/null after the standard ones): then nothing it closes later
// but those is below its limit. Whether it did.
bool UseUpTheDescriptorsOf(pid_t pid, bool only_its_reserve = false) {
  const std::map<int, std::string> open = test::OpenDescriptors(pid);
  int limit = 0;
  if (only_its_reserve) {
    int reserved = 0;
    for (const auto& [fd, what] : open) {
      if (fd > 2 && what == "/dev/null" && ++reserved == platform::kReservedDescriptors) {
        limit = fd + 1;
        break;
      }
    }
    if (limit == 0)
      return false;
  } else {
    while (open.count(limit))
      ++limit;
  }
  rlimit old_limit;
  if (prlimit(pid, RLIMIT_NOFILE, nullptr, &old_limit) != 0)
    return false;
  rlimit lowered = old_limit;
  lowered.rlim_cur = static_cast<rlim_t>(limit);
  return prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr) == 0;
}

// The program has used up its own descriptor limit (ulimit -n). As its
// start fetches the game information (once its first window shows: before,
// the window system's libraries cannot even be loaded), or, when a
// descriptor it closed meanwhile served the fetch, as it starts the engine,
// the notice names the program's limit and says the network is not the
// cause (nor the install). When a download is
// asked through the window, it fails with the error of too many open files
// (33), whose notice names the same limit, not the folder (38: the look
// program at the download's first step could not be started) nor the disk
// (30). The screenshots "out_of_descriptors_start" and
// "out_of_descriptors_download" show what the user sees.
TEST_F(QuillonProcessTest, OutOfItsOwnDescriptorsItsTextsNameItsLimit) {
  SKIP_UNDER_SANITIZER(
      "the sanitizers' own checks in the program need descriptors; without any "
      "they report false errors");
  if (access(kXvfb, X_OK) != 0 || access(kXdotool, X_OK) != 0 ||
      access(kImport, X_OK) != 0)
    GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick's import";
  test::HostProcess xvfb;
  const std::string display = StartXServer(&xvfb);
  ASSERT_FALSE(display.empty()) << xvfb.Output();
  const std::string kOwnLimit = "客户端打开的文件数已达上限";
  // The start: p2sp.xml comes from a server that answers once the start's
  // first window shows and the program's descriptors are used up, so that
  // its next fetch (the game list, from nginx) cannot open a connection. Its
  // notice names the program's own limit and says the network is not the
  // cause: also when nothing the failed step let go of is below the limit,
  // and the notice has only the descriptors the program held in reserve.
  const struct StartCase {
    const char* name;
    bool only_its_reserve;
    const char* screenshot;
  } start_cases[] = {
      {"what it lets go of is its again", false, "out_of_descriptors_start"},
      {"only its reserve is below the limit", true, "out_of_descriptors_start_reserve"},
  };
  for (const StartCase& c : start_cases) {
    SCOPED_TRACE(c.name);
    struct Gate {
      std::mutex mutex;
      std::condition_variable opened;
      bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    const std::string p2sp_xml =
        test::ReadFile(folder_.Child("www") + "/p2sp_n/p2sp.xml");
    ASSERT_FALSE(p2sp_xml.empty());
    test::HttpTestServer server;
    server.SetHandler("/p2sp_n/p2sp.xml", [gate, p2sp_xml](const test::HttpRequest&) {
      std::unique_lock<std::mutex> hold(gate->mutex);
      gate->opened.wait_for(hold, std::chrono::seconds(60), [&] { return gate->open; });
      return test::HttpResponse::Ok(p2sp_xml);
    });
    SetP2spValue(p2sp::k_config_p2sp_xml_url, server.Url("/p2sp_n/p2sp.xml"));
    test::HostProcess quillon;
    ASSERT_TRUE(StartQuillonOn(display, &quillon, std::string(c.screenshot) + ".out"));
    auto open_the_gate = [&] {
      std::lock_guard<std::mutex> hold(gate->mutex);
      gate->open = true;
      gate->opened.notify_all();
    };
    const bool shown = test::WaitFor(
        [&] {
          return server.request_count() > 0 && ShowsAWindowNamed(display, "^Corvina");
        },
        kStartGuard);
    // And painted: a window's first paint takes a shared memory segment the X
    // server hands over as a descriptor, and the X library waits for good for
    // one the kernel could not give the program (a window first painted at the
    // limit hangs the program in that library).
    const bool painted =
        shown &&
        test::WaitFor([&] { return PaintedAWindow(quillon.pid()); }, kStartGuard);
    const bool used_up =
        painted && UseUpTheDescriptorsOf(quillon.pid(), c.only_its_reserve);
    open_the_gate();
    ASSERT_TRUE(shown) << quillon.Output();
    ASSERT_TRUE(painted) << quillon.Output();
    ASSERT_TRUE(used_up) << strerror(errno);
    ASSERT_TRUE(quillon.WaitForOutput("cannot start", kStartGuard))
        << quillon.Output() << test::ThreadsReport(quillon.pid());
    EXPECT_TRUE(quillon.HasOutput(kOwnLimit + "，客户端无法启动")) << quillon.Output();
    EXPECT_TRUE(quillon.HasOutput("这不是网络问题")) << quillon.Output();
    EXPECT_FALSE(quillon.HasOutput("请检查网络连接")) << quillon.Output();
    // The notice shows (a box the window system names after the program).
    EXPECT_TRUE(test::WaitFor(
        [&] { return ShowsAWindowNamed(display, "^Corvina下载器$"); }, kStartGuard))
        << quillon.Output();
    test::WaitFor([&] { return ScreenStill(display); }, kStartGuard);
    Screenshot(display, c.screenshot);
    EXPECT_TRUE(ClickTheMainWindow(display, 250, 154));
    bool in_time = false;
    EXPECT_EQ(255, ExitCode(quillon.WaitForExit(kExitGuard, &in_time)))
        << quillon.Output();
    EXPECT_TRUE(in_time);
    SetP2spValue(p2sp::k_config_p2sp_xml_url, catalogue_.ConfigUrl());
  }

  // A download asked once the descriptors are used up.
  test::HostProcess quillon;
  ASSERT_TRUE(StartQuillonOn(display, &quillon, "download.out"));
  ASSERT_TRUE(ShowsItsWindow(&quillon));
  // The pane's first frames in, before the descriptors go.
  ASSERT_TRUE(Xdotool(display, {"mousemove", "645", "111", "click", "1"}));
  test::WaitFor([&] { return ScreenStill(display); }, kStartGuard);
  ASSERT_TRUE(UseUpTheDescriptorsOf(quillon.pid())) << strerror(errno);
  ASSERT_TRUE(AskTheFrontCardsDownload(display, &quillon));
  ASSERT_TRUE(
      test::WaitFor([&] { return quillon.HasOutput("p2sp_error 3"); }, kStartGuard * 2))
      << quillon.Output();
  test::WaitFor([&] { return ScreenStill(display); }, kStartGuard);
  Screenshot(display, "out_of_descriptors_download");
  EXPECT_TRUE(quillon.HasOutput("p2sp_error 33")) << quillon.Output();
  EXPECT_TRUE(quillon.HasOutput("notification: ")) << quillon.Output();
  EXPECT_TRUE(quillon.HasOutput(kOwnLimit)) << quillon.Output();
  EXPECT_FALSE(quillon.HasOutput("下载目录没有响应")) << quillon.Output();
  EXPECT_FALSE(quillon.HasOutput("p2sp_error 30")) << quillon.Output();
  EXPECT_FALSE(quillon.HasOutput("p2sp_error 38")) << quillon.Output();
  ASSERT_TRUE(RequestQuitFromOutside());
  bool in_time = false;
  quillon.WaitForExit(kExitGuard, &in_time);
  EXPECT_TRUE(in_time);
}

}  // namespace
