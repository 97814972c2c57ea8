// The desktop program as a user starts it (quillon_process_test_fixture.h)
// with its folders on a share that stops answering: its quits, starts,
// looks, checks, downloads and folder dialogs while the share holds what
// they ask of it.
#include "tests/cvgame30/quillon_process_test_fixture.h"

namespace {

// The download list kept on a share (a program folder on a network disk)
// that stops answering while the program runs: the quit's save of the list
// waits there, and the quit's bound ends the process. Its last step before
// that end tells the waiting updater, which ends while the share still
// holds the save; the process's own end follows once the share answers.
TEST_F(QuillonProcessTest, WhenTheQuitsBoundEndsItTheWaitingUpdaterIsStillTold) {
  test::HostProcess updater;
  ASSERT_NO_FATAL_FAILURE(StartWaitingUpdater(&updater));
  test::HostProcess quillon;
  // Ends before the program: its end lets go of whatever still waits.
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  SetP2spValue(p2sp::k_config_download_list_file, share.mount_point() + "/m0.xml");
  ASSERT_TRUE(StartQuillon(&quillon));
  ASSERT_TRUE(ShowsItsWindow(&quillon));
  EXPECT_TRUE(updater.Running());

  // A run that waits for the share beyond the bound is let go, and fails.
  test::ShareWatchdog watchdog(&share, kQuitDeadline + kExitGuard * 3);
  ASSERT_TRUE(share.Block());
  ASSERT_TRUE(RequestQuitFromOutside());
  // The quit's save of the list waits in the share, in the program itself.
  EXPECT_TRUE(test::WaitFor([&] { return !share.held_callers_in(quillon.pid()).empty(); },
                            kExitGuard))
      << quillon.Output();
  EXPECT_TRUE(quillon.WaitForOutput("the quit did not end the program within",
                                    kQuitDeadline + kExitGuard))
      << quillon.Output();
  // The updater tests its event once a second.
  bool in_time = false;
  EXPECT_EQ(0, ExitCode(updater.WaitForExit(kExitGuard, &in_time))) << updater.Output();
  EXPECT_TRUE(in_time) << "the updater ran on after the quit's bound";
  EXPECT_FALSE(share.held_callers_in(quillon.pid()).empty())
      << "the share no longer held the save when the updater ended";
  EXPECT_FALSE(watchdog.fired());

  ASSERT_TRUE(share.Release());
  EXPECT_EQ(0, ExitCode(quillon.WaitForExit(kExitGuard, &in_time))) << quillon.Output();
  EXPECT_TRUE(in_time);
}

// A game left to its own setup in a folder on the share: the hand-install
// watch looks at that folder within its first second.
TEST_F(QuillonProcessTest, WhileALookAtAShareHangsItQuitsAndStartsAgain) {
  test::HostProcess first, next;
  // Ends before the programs: its end lets go of whatever still waits.
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  ASSERT_TRUE(test::WriteFileMakingFolders(share.backing() + "/game/setup", "x"));
  const HandInstall record{1, "p1", share.mount_point() + "/game", "setup"};
  ASSERT_TRUE(test::WriteFileMakingFolders(program_.path() + "/config/hand_installs.json",
                                           FormatHandInstalls({record})));
  ShowsQuitsAndStartsAgainWhileALookHangs(&share, &first, &next);
}

// A game left to its own setup, whose setup then registers it on a share
// that answers attributes but not reads (a network mount with cached
// attributes): the watch's check of the game waits on its version file.
// That read is the look program's: the quit ends the program's run in its
// usual time, and the process with it, while the share still holds the
// read, leaving no process of the program's behind. A start meanwhile,
// whose own check of the game waits on the same share, shows its window all
// the same and ends the same way.
TEST_F(QuillonProcessTest, TheQuitEndsItsRunWhileAGamesCheckHangs) {
  test::HostProcess quillon;
  // The starts after the first one's run (see below).
  std::vector<std::unique_ptr<test::HostProcess>> starts;
  // Ends before |quillon|: its end lets go of whatever still waits.
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  // A catalogue whose games the local checks detect, game 1 among them.
  catalogue_ = test::DetectableGamesCatalogue(nginx_->Url(""), 3);
  ASSERT_NO_FATAL_FAILURE(ServeCatalogue());
  const std::string home = share.mount_point() + "/games";
  ASSERT_TRUE(test::InstallDetectableGame(folder_.Child("scratch-registry"), home, 1,
                                          ".cvg1", "1.0"));
  const HandInstall record{1, "p1", home + "/g1", "setup"};
  ASSERT_TRUE(test::WriteFileMakingFolders(home + "/g1/setup", "x"));
  ASSERT_TRUE(test::WriteFileMakingFolders(program_.path() + "/config/hand_installs.json",
                                           FormatHandInstalls({record})));
  ASSERT_TRUE(StartQuillon(&quillon));
  ASSERT_TRUE(ShowsItsWindow(&quillon));

  // The setup registers the game once the share holds its reads.
  ASSERT_TRUE(share.BlockReads());
  ASSERT_TRUE(test::SetFileAssociation(platform::RegistryStore::DefaultPath(), u".cvg1",
                                       u"Cvg1", home + "/g1/bin/game"));
  associated_ = true;
  ASSERT_TRUE(share.WaitForHeld(1));

  // A run that waits for the share is let go after the bounds, and fails.
  test::ShareWatchdog watchdog(&share, kExitGuard * 2 + kStartGuard + seconds(5));
  ASSERT_NO_FATAL_FAILURE(QuitEndsTheRun(&quillon));
  EXPECT_FALSE(watchdog.fired());

  // The run lets go of the single-instance block as its release of the
  // services begins, a moment after its quit-request event: a start in between takes
  // itself for a later one and ends at once with 0. One that still does so once the start
  // guard passed finds the block held by the check in the share.
  const steady_clock::time_point deadline = steady_clock::now() + kStartGuard;
  bool shown = false;
  while (!shown && steady_clock::now() < deadline) {
    starts.push_back(std::make_unique<test::HostProcess>());
    test::HostProcess* start = starts.back().get();
    ASSERT_TRUE(StartQuillon(start, "next" + std::to_string(starts.size()) + ".out"));
    shown = start->WaitForOutput(kMainWindowShown, kStartGuard);
    if (!shown) {
      ASSERT_EQ(0, ExitCode(start->WaitForExit(kExitGuard))) << start->Output();
    }
  }
  ASSERT_TRUE(shown) << "no start showed its window while the first one's check hung ("
                     << starts.size() << " starts)";
  test::HostProcess* next = starts.back().get();
  ASSERT_TRUE(WaitUntilListening(next));
  ASSERT_NO_FATAL_FAILURE(QuitEndsTheRun(next));
  EXPECT_FALSE(watchdog.fired());

  // The processes end while the share still holds the reads.
  for (test::HostProcess* process : {&quillon, next}) {
    bool in_time = false;
    EXPECT_EQ(0, ExitCode(process->WaitForExit(kExitGuard, &in_time)))
        << process->Output();
    EXPECT_TRUE(in_time) << "the process waited for the share";
  }
  EXPECT_GE(share.held(), 1);
  EXPECT_FALSE(watchdog.fired());
  ASSERT_TRUE(share.Release());
}

// The download folder on the share: the start looks at it (to make it when
// missing) a few seconds at most, then shows the window.
TEST_F(QuillonProcessTest, WhileItsDownloadFolderHangsItStartsQuitsAndStartsAgain) {
  test::HostProcess first, next;
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  ASSERT_TRUE(WriteDownloadFolderSetting(DownloadsIn(share)));
  ShowsQuitsAndStartsAgainWhileALookHangs(&share, &first, &next);
}

// Whether the process |pid| (a child not reaped yet) ended its run: its main
// thread has ended, while a thread of it may still wait in the kernel.
bool RunEnded(pid_t pid) {
  const std::string stat = test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat.size())
    return true;
  const char state = stat[name_end + 2];
  return state == 'Z' || state == 'X';
}

// Whether the process |pid| waits in a sleep's call (nanosleep or
// clock_nanosleep, by their numbers on x86-64).
bool Sleeps(pid_t pid) {
  std::istringstream call(test::ReadFile("/proc/" + std::to_string(pid) + "/syscall"));
  int number = -1;
  return call >> number && (number == SYS_nanosleep || number == SYS_clock_nanosleep);
}

// The threads of the process |pid| whose requests |share| holds.
std::set<pid_t> HeldThreadsOf(test::HungShare* share, pid_t pid) {
  const std::vector<pid_t> threads = share->held_callers_in(pid);
  return std::set<pid_t>(threads.begin(), threads.end());
}

// Whether a look program that |pid| started for the folders of the downloads
// its start restored waits in |share|.
bool RestoredDownloadsLookHeldIn(test::HungShare* share, pid_t pid) {
  const std::string mode = std::string(1, '\0') + "restored" + std::string(1, '\0');
  for (const pid_t child : test::ChildrenOf(pid)) {
    if (test::ReadFile("/proc/" + std::to_string(child) + "/cmdline").find(mode) !=
            std::string::npos &&
        !HeldThreadsOf(share, child).empty())
      return true;
  }
  return false;
}

// Whether a look program that |pid| started for the work in a download's
// folder (its file preparation, the delete of its files) waits in |share|.
bool FolderWorkLookHeldIn(test::HungShare* share, pid_t pid) {
  const std::string mode = std::string(1, '\0') + "folder" + std::string(1, '\0');
  for (const pid_t child : test::ChildrenOf(pid)) {
    if (test::ReadFile("/proc/" + std::to_string(child) + "/cmdline").find(mode) !=
            std::string::npos &&
        !HeldThreadsOf(share, child).empty())
      return true;
  }
  return false;
}

// A thread of process |pid| as /proc shows it.
struct ThreadLook {
  pid_t tid = -1;
  char state = '?';
  std::string wchan;
  // Its name (comm).
  std::string name;
  // What of its memory is resident, in kB (-1 when unread): anonymous (its
  // own) and of files (shared with the page cache).
  long anon_kb = -1;
  long file_kb = -1;
};

// The threads of |pid| that have not ended (a zombie's ended main thread is
// left out).
std::vector<ThreadLook> LiveThreadsOf(pid_t pid) {
  std::vector<ThreadLook> threads;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(task.c_str());
  if (!dir)
    return threads;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.')
      names.push_back(entry->d_name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    ThreadLook look;
    look.tid = std::stoi(name);
    const std::string stat = test::ReadFile(task + "/" + name + "/stat");
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size())
      continue;
    look.state = stat[name_end + 2];
    if (look.state == 'Z' || look.state == 'X')
      continue;
    look.wchan = test::ReadFile(task + "/" + name + "/wchan");
    look.name = test::ReadFile(task + "/" + name + "/comm");
    if (!look.name.empty() && look.name.back() == '\n')
      look.name.pop_back();
    const std::string status = test::ReadFile(task + "/" + name + "/status");
    for (const auto& [key, value] :
         {std::pair<const char*, long*>("RssAnon:", &look.anon_kb),
          std::pair<const char*, long*>("RssFile:", &look.file_kb)}) {
      const size_t at = status.find(key);
      if (at != std::string::npos)
        *value = std::atol(status.c_str() + at + strlen(key));
    }
    threads.push_back(look);
  }
  return threads;
}

// The update (the row's 更新游戏) of an installed game whose folder sits on
// a share that then holds its reads: the download's check of the game waits
// on the share. The quit ends the run in its usual time all the same, and a
// start right after it is the first one and shows its window; the check
// itself waits in the kernel until the share answers, and the process ends
// then.
TEST_F(QuillonProcessTest,
       AfterAnUpdateWhoseCheckHangsTheQuitEndsItsRunAndTheNextStarts) {
  if (access(kXvfb, X_OK) != 0 || access(kXdotool, X_OK) != 0)
    GTEST_SKIP() << "needs Xvfb and xdotool";
  test::HostProcess xvfb, quillon, next;
  // Ends before the programs: its end lets go of whatever still waits.
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  // Game 1 installed at 1.0 on the share; the catalogue offers 1.2.772.
  catalogue_ = test::DetectableGamesCatalogue(nginx_->Url(""), 3);
  ASSERT_NO_FATAL_FAILURE(ServeCatalogue());
  associated_ = true;
  ASSERT_TRUE(test::InstallDetectableGame(platform::RegistryStore::DefaultPath(),
                                          share.mount_point() + "/games", 1, ".cvg1",
                                          "1.0"));

  const std::string display = StartXServer(&xvfb);
  ASSERT_FALSE(display.empty()) << xvfb.Output();
  ASSERT_TRUE(StartQuillonOn(display, &quillon, "first.out"));
  ASSERT_TRUE(ShowsItsWindow(&quillon));

  // The share holds its reads from now on. The my-games tab (276, 18,
  // 152 x 50 in the window): the window's recheck of the games waits on the
  // share. Then the update button of the game's row, the only one (135, 249,
  // 89 x 37 once the tab's pane has slid in; a click while it still slides
  // lands beside it), until the update was asked and a reader other than
  // those already waiting there waits on the share: the download's check
  // (in the look program, which the program starts for it).
  ASSERT_TRUE(share.BlockReads());
  ASSERT_TRUE(ClickTheMainWindow(display, 352, 43));
  test::WaitFor([&] { return !share.held_callers().empty(); }, seconds(5));
  const std::string kUpdateAsked = "\"升级游戏：id：\" 1";
  bool held = false;
  for (int click = 0; click < 5 && !held; ++click) {
    const std::vector<pid_t> before = share.held_callers();
    ASSERT_TRUE(ClickTheMainWindow(display, 178, 267));
    held = quillon.WaitForOutput(kUpdateAsked, seconds(3)) &&
           test::WaitFor(
               [&] {
                 const std::vector<pid_t> now = share.held_callers();
                 return std::any_of(now.begin(), now.end(), [&](pid_t caller) {
                   return std::find(before.begin(), before.end(), caller) == before.end();
                 });
               },
               kStartGuard);
  }
  ASSERT_TRUE(held) << quillon.Output();
  // No thread of the program itself reads there.
  EXPECT_TRUE(HeldThreadsOf(&share, quillon.pid()).empty());

  // A run that waits for the share is let go after the bounds, and fails.
  test::ShareWatchdog watchdog(&share, kExitGuard * 2 + kStartGuard + seconds(5));
  const steady_clock::time_point asked = steady_clock::now();
  ASSERT_TRUE(RequestQuitFromOutside());
  EXPECT_TRUE(test::WaitFor([&] { return RunEnded(quillon.pid()); }, kExitGuard))
      << "the run did not end "
      << std::chrono::duration_cast<milliseconds>(steady_clock::now() - asked).count()
      << " ms after the quit request\n"
      << quillon.Output();

  // The next start is the first one: it shows its window.
  ASSERT_TRUE(StartQuillonOn(display, &next, "next.out"));
  EXPECT_TRUE(next.WaitForOutput(kMainWindowShown, kStartGuard))
      << "ended: " << !next.Running() << "\n"
      << next.Output();
  EXPECT_FALSE(watchdog.fired());
  if (next.HasOutput(kMainWindowShown)) {
    ASSERT_TRUE(WaitUntilListening(&next));
    ASSERT_TRUE(RequestQuitFromOutside());
    EXPECT_TRUE(test::WaitFor([&] { return RunEnded(next.pid()); }, kExitGuard))
        << next.Output();
  }

  // Once the share answers, the processes end.
  ASSERT_TRUE(share.Release());
  for (test::HostProcess* process : {&quillon, &next}) {
    bool in_time = false;
    EXPECT_EQ(0, ExitCode(process->WaitForExit(kExitGuard, &in_time)))
        << process->Output();
    EXPECT_TRUE(in_time);
  }
}

// A download running into a share (the download folder on a network disk)
// that then stops answering, the engine holding its partial file there: a
// click on the row's pause and folder buttons (a look at the folder) leaves
// the window answering, the quit ends the program's run, and a new start
// shows its window in its usual time, again and again. (A child made from
// the program itself would close its copy of the partial file before its
// exec and wait there, holding the program's lock with it.) The first
// quit, the window's close button, ends the run in its own steps (the
// engine lets its writer held in the share go), not by its bound; the
// waiting updater is told as at every end, and what the kernel keeps of the
// process is the engine's writer that waits in the share, holding of the
// program's files only the download's own (the starter and its spare end
// with the run).
TEST_F(QuillonProcessTest, WhileADownloadIntoAHungShareRunsItLooksQuitsAndStartsAgain) {
  if (access(kXvfb, X_OK) != 0 || access(kXdotool, X_OK) != 0 ||
      access(kImport, X_OK) != 0)
    GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick's import";
  test::HostProcess updater;
  ASSERT_NO_FATAL_FAILURE(StartWaitingUpdater(&updater));
  test::HostProcess xvfb;
  const std::string display = StartXServer(&xvfb);
  ASSERT_FALSE(display.empty()) << xvfb.Output();
  std::vector<std::unique_ptr<test::HostProcess>> starts;
  // Ends before the programs: its end lets go of whatever still waits.
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  // Game 1, installed at the catalogue's version in a local folder: a game
  // that, once started, notes its process and stays.
  ASSERT_NO_FATAL_FAILURE(SetUpADownloadInto(share, GameRun::kStays));
  const std::string game_pid_file = GamePidFile();
  const std::string downloads = DownloadsIn(share);

  // The first start, on the test's display; how long it took to show its
  // window.
  auto start = [&](const std::string& output) {
    starts.push_back(std::make_unique<test::HostProcess>());
    test::HostProcess* quillon = starts.back().get();
    const steady_clock::time_point asked = steady_clock::now();
    EXPECT_TRUE(StartQuillonOn(display, quillon, output));
    EXPECT_TRUE(quillon->WaitForOutput(kMainWindowShown, kStartGuard))
        << quillon->Output();
    EXPECT_TRUE(WaitUntilListening(quillon));
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - asked);
  };

  start("first.out");
  ASSERT_FALSE(HasFailure());
  test::HostProcess* first = starts.back().get();
  // 所有游戏, then the front card's download button, until the download is
  // asked, no details window left over the main window.
  ASSERT_TRUE(AskTheFrontCardsDownload(display, first));
  ASSERT_TRUE(
      test::WaitFor([&] { return HoldsAFileIn(first->pid(), downloads); }, kStartGuard))
      << first->Output();

  // A start that waits for the share is let go after the bounds, and fails.
  test::ShareWatchdog watchdog(&share, kStartGuard * 8 + kExitGuard * 4 + kQuitDeadline);
  ASSERT_TRUE(share.Block());
  // 我的游戏, then the download's row: its pause button and its folder
  // button, whose look at the folder waits on the share in a child.
  ASSERT_TRUE(Xdotool(display, {"mousemove", "491", "111", "click", "1"}));
  ASSERT_TRUE(test::WaitFor([&] { return ScreenStill(display); }, kStartGuard));
  ASSERT_TRUE(Xdotool(display, {"mousemove", "171", "345", "click", "1"}));
  EXPECT_TRUE(ClickTheFolderButtonUntilALookStarts(display, first->pid()))
      << "no look at the folder started\n"
      << WhatItShows(display, first->pid());
  // The installed game's 开始游戏 (the row below the download's): the game
  // starts while the share still hangs, and runs on (ended, whatever the
  // test's end, by the test).
  struct GameEnd {
    pid_t pid = -1;
    ~GameEnd() {
      if (pid > 0)
        kill(pid, SIGKILL);
    }
  } game;
  EXPECT_TRUE(ClickToStartTheGame(display, 497))
      << "the game did not start\n"
      << first->Output() << WhatItShows(display, first->pid());
  if (access(game_pid_file.c_str(), F_OK) == 0) {
    game.pid = std::stoi(test::ReadFile(game_pid_file));
    // Once it sleeps: while it starts, its loader holds the libraries it
    // opens.
    EXPECT_TRUE(test::WaitFor(
        [&] {
          const std::string program = test::ProgramOf(game.pid);
          return program.size() > 6 && program.substr(program.size() - 6) == "/sleep" &&
                 Sleeps(game.pid);
        },
        kStartGuard));
  }
  // Neither the look nor the game, nor any other child of the program,
  // holds anything of the program's: no copy of the partial file, of the
  // single-instance lock or of the engine's sockets.
  std::vector<pid_t> children = test::ChildrenOf(first->pid());
  children.push_back(game.pid);
  for (pid_t child : children) {
    SCOPED_TRACE(test::ProgramOf(child));
    for (const auto& [fd, what] : test::OpenDescriptors(child)) {
      if (fd > 2) {
        EXPECT_TRUE(what.find("pipe:") == 0 || what.find("socket:") == 0) << what;
      }
      EXPECT_EQ(std::string::npos, what.find(share.mount_point())) << what;
    }
  }
  // The starter and its spare.
  const std::vector<pid_t> first_starters = StartersOf(first->pid());
  EXPECT_EQ(2u, first_starters.size());
  // The first quit: the window's close button (965, 6, 30 x 30 in the
  // window), as a user quits on a desktop without a tray host. The engine's
  // end lets its writer, held in the share, go once it no longer gets on:
  // the run ends in the quit's own steps, before its bound would end the
  // process, and tells the updater.
  const steady_clock::time_point quit_asked = steady_clock::now();
  EXPECT_TRUE(test::WaitFor(
      [&] {
        return ClickTheMainWindow(display, 980, 21) &&
               first->WaitForOutput("quits without a tray host", seconds(2));
      },
      kStartGuard))
      << first->Output() << WhatItShows(display, first->pid());
  EXPECT_TRUE(
      test::WaitFor([&] { return RunEnded(first->pid()); }, kQuitDeadline + kExitGuard))
      << first->Output();
  const milliseconds quit_took =
      std::chrono::duration_cast<milliseconds>(steady_clock::now() - quit_asked);
  RecordProperty("first_quit_ms", std::to_string(quit_took.count()));
  std::printf("the first quit's run ended %lld ms after the close\n",
              static_cast<long long>(quit_took.count()));
  EXPECT_FALSE(first->HasOutput("the quit did not end the program within"))
      << "the quit's bound ended the process\n"
      << first->Output();
  bool updater_in_time = false;
  EXPECT_EQ(0, ExitCode(updater.WaitForExit(kExitGuard, &updater_in_time)))
      << updater.Output();
  EXPECT_TRUE(updater_in_time) << "the updater ran on after the program's end";
  // What is left, once the end's threads are gone: only the engine's
  // writers and the root's folder threads that wait in the share. The run
  // ended through the usual exit, so they keep the descriptors still open
  // at that exit: of files, only the download's own (in the share, and its
  // bitmap), besides pipes and events; the starter and its spare end with
  // the run.
  // A thread that ends goes through the kernel's own waits (a flush of its
  // work, in D) on a busy machine for a while: the look waits until only the
  // threads held in the share are left, or the bound.
  {
    EXPECT_TRUE(test::WaitFor(
        [&] {
          const std::set<pid_t> held = HeldThreadsOf(&share, first->pid());
          for (const ThreadLook& thread : LiveThreadsOf(first->pid())) {
            if (held.count(thread.tid) == 0)
              return false;
          }
          return true;
        },
        kExitGuard))
        << test::ThreadsReport(first->pid());
    const std::vector<ThreadLook> left = LiveThreadsOf(first->pid());
    const std::set<pid_t> held = HeldThreadsOf(&share, first->pid());
    long anon_kb = 0;
    long file_kb = 0;
    std::string where;
    for (const ThreadLook& thread : left) {
      EXPECT_EQ(1u, held.count(thread.tid))
          << "thread " << thread.tid << " (" << thread.state << ", " << thread.wchan
          << ") is left and does not wait in the share";
      EXPECT_TRUE(thread.name == "zarnith3 write" ||
                  thread.name == p2sp::folder_work::kThreadName)
          << "thread " << thread.tid << " (" << thread.name << ") is left in the share";
      anon_kb = std::max(anon_kb, thread.anon_kb);
      file_kb = std::max(file_kb, thread.file_kb);
      where += " " + thread.name + "@" + thread.wchan;
      for (const auto& [fd, what] : test::OpenDescriptors(thread.tid)) {
        if (fd > 2 && !what.empty() && what[0] == '/') {
          const bool bitmap =
              what.size() > 4 && what.compare(what.size() - 4, 4, ".bbm") == 0;
          EXPECT_TRUE(what == "/dev/null" || what.find(share.mount_point() + "/") == 0 ||
                      bitmap)
              << "descriptor " << fd << ": " << what;
        }
      }
    }
    // The run is over: its starter and spare end with it, not with the
    // threads it let go.
    for (const pid_t starter : first_starters)
      EXPECT_TRUE(test::WaitUntilEnded(starter, kExitGuard)) << "its starter " << starter;
    const std::string figures =
        std::to_string(left.size()) + " threads, " + std::to_string(anon_kb) +
        " kB anonymous and " + std::to_string(file_kb) + " kB of files resident, " +
        std::to_string(
            std::chrono::duration_cast<milliseconds>(steady_clock::now() - quit_asked)
                .count()) +
        " ms after the quit;" + where;
    RecordProperty("left_of_the_first_process", figures);
    std::printf("left of the first process: %s\n", figures.c_str());
  }

  // A new start is a first start: it makes its windows (the run let go of
  // the single-instance block, and no child of it holds the block's lock)
  // and shows its main window in its usual time, the share still hung (the
  // download's folder does not answer its checks). Twice more, after a quit
  // of the new start.
  // A start in the moment between the quit-request event and the block's
  // release takes itself for a later one and ends at once with 0.
  auto start_again = [&](int round) {
    const steady_clock::time_point deadline = steady_clock::now() + kStartGuard;
    bool first_start = false;
    while (!first_start && steady_clock::now() < deadline) {
      starts.push_back(std::make_unique<test::HostProcess>());
      test::HostProcess* next = starts.back().get();
      ASSERT_TRUE(
          StartQuillonOn(display, next, "next" + std::to_string(starts.size()) + ".out"));
      first_start =
          next->WaitForOutput("cvgameAppDelegate::init windows made", kStartGuard);
      if (!first_start) {
        EXPECT_EQ(0, ExitCode(next->WaitForExit(kExitGuard))) << next->Output();
      }
    }
    ASSERT_TRUE(first_start) << "round " << round
                             << ": every start took itself for a later one";
    EXPECT_TRUE(starts.back()->WaitForOutput(kMainWindowShown, kStartGuard))
        << "round " << round << ": the main window was not shown while the share hangs\n"
        << starts.back()->Output();
    EXPECT_TRUE(WaitUntilListening(starts.back().get()));
    // The start's checks of the restored download look at its folder in
    // the look program, which waits in the share; no thread of the
    // program does.
    const pid_t pid = starts.back()->pid();
    EXPECT_TRUE(test::WaitFor([&] { return RestoredDownloadsLookHeldIn(&share, pid); },
                              kStartGuard))
        << "round " << round << ": no look at the restored download's folder waits";
    EXPECT_EQ(std::set<pid_t>(), HeldThreadsOf(&share, pid)) << "round " << round;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      // The run ends; the process itself ends once the share answers (its
      // end closes the partial file).
      QuitEndsTheRun(starts.back().get());
      ASSERT_FALSE(HasFailure());
    }
    start_again(round);
    ASSERT_FALSE(HasFailure());
  }
  EXPECT_FALSE(watchdog.fired());
  // The game ran on through the quits and the starts.
  EXPECT_TRUE(game.pid > 0 && kill(game.pid, 0) == 0);

  // Once the share answers, the processes end.
  ASSERT_TRUE(share.Release());
  ASSERT_TRUE(WaitUntilListening(starts.back().get()));
  ASSERT_TRUE(RequestQuitFromOutside());
  for (const auto& quillon : starts) {
    bool in_time = false;
    EXPECT_EQ(0, ExitCode(quillon->WaitForExit(kExitGuard * 3, &in_time)))
        << quillon->Output();
    EXPECT_TRUE(in_time);
  }
}

// The download folder is on a share that stops answering just before the
// user asks a download there: the download's first step (its file's
// preparation) waits in the share in a look program (no thread of the
// program waits there), and the window answers all the while, within a few times
// what its start took and a refresh of its rows: the click on 我的游戏 shows
// the download's row, whose folder button starts its look at the folder.
// Once the share answers, the download goes on (its file is open in the
// share) and the program quits as usual.
TEST_F(QuillonProcessTest, WhileADownloadsFirstStepWaitsInAHungShareTheWindowAnswers) {
  if (access(kXvfb, X_OK) != 0 || access(kXdotool, X_OK) != 0 ||
      access(kImport, X_OK) != 0)
    GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick's import";
  test::HostProcess xvfb;
  const std::string display = StartXServer(&xvfb);
  ASSERT_FALSE(display.empty()) << xvfb.Output();
  test::HostProcess quillon;
  // Ends before the program: its end lets go of whatever still waits.
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  // Packages served slowly: the download runs on once the share answers.
  ASSERT_NO_FATAL_FAILURE(StartASlowServer(32 << 20));
  ASSERT_TRUE(test::WriteCatalogue(folder_.Child("www"), &catalogue_));
  SetP2spValue(p2sp::k_config_p2sp_xml_url, catalogue_.ConfigUrl());
  const std::string downloads = share.mount_point() + "/downloads";
  ASSERT_TRUE(test::WriteFileMakingFolders(downloads + "/.keep", ""));
  ASSERT_TRUE(SettingsFile(QString::fromStdString(SettingsFilePathOfCopy()))
                  .WriteText(SettingsKey::kPath, QString::fromStdString(downloads)));
  SetP2spValue(p2sp::k_config_default_save_path, downloads);

  // The reference: how long the start took to show its main window.
  const steady_clock::time_point asked = steady_clock::now();
  ASSERT_TRUE(StartQuillonOn(display, &quillon, "quillon.out"));
  ASSERT_TRUE(quillon.WaitForOutput(kMainWindowShown, kStartGuard)) << quillon.Output();
  ASSERT_TRUE(WaitUntilListening(&quillon));
  const auto started =
      std::chrono::duration_cast<milliseconds>(steady_clock::now() - asked);
  // The window shows a download's row at its next refresh, a second at most
  // (cvgame30/app_delegate.cc).
  constexpr milliseconds kRefreshPeriod(1000);
  const milliseconds bound = started * 3 + kRefreshPeriod;
  // A window that waits for the share is let go after this, and fails.
  test::ShareWatchdog watchdog(&share, bound * 2 + kStartGuard * 8);

  ASSERT_TRUE(share.Block());
  ASSERT_TRUE(AskTheFrontCardsDownload(display, &quillon));
  // The download's step waits in the share in a look program; no thread of
  // the program (its root's worker, a folder's thread) waits there.
  auto step_held = [&] { return FolderWorkLookHeldIn(&share, quillon.pid()); };
  ASSERT_TRUE(test::WaitFor(step_held, kStartGuard))
      << "the download's step did not reach the share\n"
      << WhatItShows(display, quillon.pid());
  EXPECT_TRUE(HeldThreadsOf(&share, quillon.pid()).empty())
      << test::ThreadsReport(quillon.pid());

  // 我的游戏, then the download's folder button, whose look at the folder
  // waits in the share in a child.
  const steady_clock::time_point clicked = steady_clock::now();
  ASSERT_TRUE(Xdotool(display, {"mousemove", "491", "111", "click", "1"}));
  auto look_started = [&] {
    for (pid_t child : test::ChildrenOf(quillon.pid())) {
      const std::string command =
          test::ReadFile("/proc/" + std::to_string(child) + "/cmdline");
      if (test::ProgramOf(child) == program_.path() + "/quillon_look" &&
          command.find(std::string(1, '\0') + "look") != std::string::npos)
        return true;
    }
    return false;
  };
  const bool answered = test::WaitFor(
      [&] {
        return Xdotool(display, {"mousemove", "355", "227", "click", "1"}) &&
               test::WaitFor(look_started, milliseconds(250));
      },
      bound);
  const auto took =
      std::chrono::duration_cast<milliseconds>(steady_clock::now() - clicked);
  EXPECT_TRUE(answered) << "the window did not answer within " << bound.count()
                        << " ms (its start took " << started.count() << " ms)\n"
                        << WhatItShows(display, quillon.pid());
  EXPECT_FALSE(watchdog.fired()) << "the window waited for the share";
  EXPECT_TRUE(step_held()) << "the share let go of the download's step early";
  RecordProperty("window_answered_ms", std::to_string(took.count()));
  RecordProperty("start_ms", std::to_string(started.count()));

  // Once the share answers, the download goes on: the engine writes its
  // file there.
  ASSERT_TRUE(share.Release());
  auto holds_a_file_there = [&] {
    for (const auto& [fd, what] : test::OpenDescriptors(quillon.pid())) {
      if (what.find(downloads + "/") == 0)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(test::WaitFor(holds_a_file_there, kStartGuard)) << quillon.Output();
  ASSERT_TRUE(RequestQuitFromOutside());
  bool in_time = false;
  EXPECT_EQ(0, ExitCode(quillon.WaitForExit(kExitGuard * 3, &in_time)))
      << quillon.Output();
  EXPECT_TRUE(in_time);
}

// The quit while a new download's first step (its file's preparation)
// waits in a share that does not answer: the step waits there in a look
// program, no thread of the program does, and the program ends in its
// usual steps, whole (no thread of it left, no zombie), well within the
// quit's bound. The look program left in the share holds nothing of the
// program's but pipes, and ends once the share answers.
TEST_F(QuillonProcessTest, AQuitWhileADownloadsFirstStepWaitsInAHungShareEndsTheProgram) {
  if (access(kXvfb, X_OK) != 0 || access(kXdotool, X_OK) != 0 ||
      access(kImport, X_OK) != 0)
    GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick's import";
  test::HostProcess xvfb;
  const std::string display = StartXServer(&xvfb);
  ASSERT_FALSE(display.empty()) << xvfb.Output();
  test::HostProcess quillon;
  // Ends before the program: its end lets go of whatever still waits.
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << "needs a FUSE share: " << share.why();
  nginx_ = std::make_unique<test::NginxServer>(folder_.Child("www"));
  ASSERT_TRUE(nginx_->Start()) << nginx_->error();
  catalogue_ = test::ManyGamesCatalogue(nginx_->Url(""), 3);
  ASSERT_TRUE(test::WriteCatalogue(folder_.Child("www"), &catalogue_));
  SetP2spValue(p2sp::k_config_p2sp_xml_url, catalogue_.ConfigUrl());
  const std::string downloads = share.mount_point() + "/downloads";
  ASSERT_TRUE(test::WriteFileMakingFolders(downloads + "/.keep", ""));
  ASSERT_TRUE(SettingsFile(QString::fromStdString(SettingsFilePathOfCopy()))
                  .WriteText(SettingsKey::kPath, QString::fromStdString(downloads)));
  SetP2spValue(p2sp::k_config_default_save_path, downloads);
  ASSERT_TRUE(StartQuillonOn(display, &quillon, "quillon.out"));
  ASSERT_TRUE(quillon.WaitForOutput(kMainWindowShown, kStartGuard)) << quillon.Output();
  ASSERT_TRUE(WaitUntilListening(&quillon));
  test::ShareWatchdog watchdog(&share, kQuitDeadline * 4 + kStartGuard * 4);

  ASSERT_TRUE(share.Block());
  ASSERT_TRUE(AskTheFrontCardsDownload(display, &quillon));
  pid_t look = -1;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        const std::string mode = std::string(1, '\0') + "folder" + std::string(1, '\0');
        for (const pid_t child : test::ChildrenOf(quillon.pid())) {
          if (test::ReadFile("/proc/" + std::to_string(child) + "/cmdline").find(mode) !=
                  std::string::npos &&
              !HeldThreadsOf(&share, child).empty())
            look = child;
        }
        return look > 0;
      },
      kStartGuard))
      << "the download's step did not reach the share\n"
      << WhatItShows(display, quillon.pid());
  EXPECT_TRUE(HeldThreadsOf(&share, quillon.pid()).empty())
      << test::ThreadsReport(quillon.pid());

  const steady_clock::time_point quit_asked = steady_clock::now();
  ASSERT_TRUE(RequestQuitFromOutside());
  bool in_time = false;
  EXPECT_EQ(0, ExitCode(quillon.WaitForExit(kQuitDeadline + kExitGuard, &in_time)))
      << quillon.Output();
  EXPECT_TRUE(in_time);
  const auto quit_took =
      std::chrono::duration_cast<milliseconds>(steady_clock::now() - quit_asked);
  RecordProperty("quit_ms", std::to_string(quit_took.count()));
  EXPECT_FALSE(quillon.HasOutput("the quit did not end the program within"))
      << quillon.Output();
  EXPECT_FALSE(watchdog.fired()) << "the quit waited for the share";
  // The look program still waits in the share, holding pipes only.
  EXPECT_FALSE(HeldThreadsOf(&share, look).empty());
  for (const auto& [fd, what] : test::OpenDescriptors(look)) {
    if (fd > 2) {
      EXPECT_EQ(0u, what.find("pipe:")) << what;
    }
    EXPECT_EQ(std::string::npos, what.find(share.mount_point())) << what;
  }
  ASSERT_TRUE(share.Release());
  EXPECT_TRUE(test::WaitUntilEnded(look, kStartGuard));
}

// A download runs into a share that stopped answering, its partial file
// open in the program, and the program's process starter is killed (as the
// kernel ends one for want of memory), twice: the starter's spare, which
// holds nothing of the program's, takes its place each time, so a click on
// the installed game's 开始游戏 starts the game and the download's folder
// button starts its look, each within a click's usual wait, where a starter
// made from the program would wait in its exec for the share and every
// start would fail until the share answered.
TEST_F(QuillonProcessTest,
       ItsStarterKilledWhileADownloadIntoAHungShareRunsStartsAreMade) {
  if (access(kXvfb, X_OK) != 0 || access(kXdotool, X_OK) != 0 ||
      access(kImport, X_OK) != 0)
    GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick's import";
  test::HostProcess xvfb;
  const std::string display = StartXServer(&xvfb);
  ASSERT_FALSE(display.empty()) << xvfb.Output();
  test::HostProcess quillon;
  // Ends before the program: its end lets go of whatever still waits.
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  ASSERT_NO_FATAL_FAILURE(SetUpADownloadInto(share, GameRun::kEnds));
  const std::string downloads = DownloadsIn(share);
  ASSERT_TRUE(StartQuillonOn(display, &quillon, "quillon.out"));
  ASSERT_TRUE(ShowsItsWindow(&quillon));
  // 所有游戏, then the front card's download button, until the download is
  // asked, no details window left over the main window.
  ASSERT_TRUE(AskTheFrontCardsDownload(display, &quillon));
  ASSERT_TRUE(
      test::WaitFor([&] { return HoldsAFileIn(quillon.pid(), downloads); }, kStartGuard))
      << quillon.Output();
  test::ShareWatchdog watchdog(&share, kStartGuard * 6);
  ASSERT_TRUE(share.Block());
  // 我的游戏: the download's row, the installed game's below it.
  ASSERT_TRUE(Xdotool(display, {"mousemove", "491", "111", "click", "1"}));
  ASSERT_TRUE(test::WaitFor([&] { return ScreenStill(display); }, kStartGuard));
  // Kills the starter, once its spare serves; the killed one.
  auto kill_the_starter = [&] {
    pid_t starter = -1;
    EXPECT_TRUE(test::WaitFor(
        [&] {
          const std::vector<pid_t> starters = StartersOf(quillon.pid());
          if (starters.size() != 2 ||
              test::ReadFile("/proc/" + std::to_string(starters[1]) + "/syscall")
                      .compare(0, std::to_string(SYS_recvmsg).size() + 1,
                               std::to_string(SYS_recvmsg) + " ") != 0)
            return false;
          starter = starters[0];
          return true;
        },
        kStartGuard))
        << "no spare serves";
    EXPECT_TRUE(starter > 0 && kill(starter, SIGKILL) == 0 &&
                test::WaitUntilEnded(starter, kExitGuard));
    return starter;
  };
  // Whether |killed| was reaped and its spare took its place, holding
  // nothing of the program's.
  auto replaced = [&](pid_t killed) {
    const pid_t now = StarterOf(quillon.pid());
    EXPECT_TRUE(now > 0 && now != killed);
    EXPECT_NE(0, access(("/proc/" + std::to_string(killed)).c_str(), F_OK))
        << "the killed starter was not reaped";
    for (const auto& [fd, what] : test::OpenDescriptors(now)) {
      if (fd > 2) {
        EXPECT_TRUE(what.find("pipe:") == 0 || what.find("socket:") == 0) << what;
      }
      EXPECT_EQ(std::string::npos, what.find(share.mount_point())) << what;
    }
  };

  const pid_t first_killed = kill_the_starter();
  // The installed game's 开始游戏 (the row below the download's).
  EXPECT_TRUE(ClickToStartTheGame(display, 497)) << "the game did not start\n"
                                                 << quillon.Output();
  replaced(first_killed);

  const pid_t second_killed = kill_the_starter();
  // The download's row, then its folder button, whose look at the folder
  // (waiting on the share, in its own process) starts.
  ASSERT_TRUE(Xdotool(display, {"mousemove", "171", "345", "click", "1"}));
  EXPECT_TRUE(ClickTheFolderButtonUntilALookStarts(display, quillon.pid()))
      << "no look at the folder started\n"
      << quillon.Output();
  replaced(second_killed);
  EXPECT_FALSE(watchdog.fired());
  // The quit, the share answering again: neither the starter nor its spare
  // is left behind.
  ASSERT_TRUE(share.Release());
  const std::vector<pid_t> starters = StartersOf(quillon.pid());
  EXPECT_EQ(2u, starters.size());
  EXPECT_TRUE(RequestQuitFromOutside());
  bool in_time = false;
  quillon.WaitForExit(kQuitDeadline + kExitGuard, &in_time);
  EXPECT_TRUE(in_time) << quillon.Output();
  for (const pid_t starter : starters)
    EXPECT_TRUE(test::WaitUntilEnded(starter, kExitGuard)) << "starter " << starter;
}

// The bytes the download list keeps for its download: the "verified"
// attribute of its package, 0 without one.
uint64_t KeptBytesIn(const std::string& list) {
  const std::string kVerified = " verified=\"";
  const size_t at = list.find(kVerified);
  return at == std::string::npos
             ? 0
             : std::strtoull(list.c_str() + at + kVerified.size(), nullptr, 10);
}

// A download into a share, part of it fetched, then the program's end; the
// share stops answering before the next start. That start does not wait for
// the folder: the window shows, the download's row says that the folder does
// not answer beside the bytes kept (the screenshot "folder_not_answering_row"
// shows it), and its quit keeps those bytes in the list.
TEST_F(QuillonProcessTest, ADownloadWhoseFolderDoesNotAnswerAtTheStartKeepsItsSize) {
  if (access(kXvfb, X_OK) != 0 || access(kXdotool, X_OK) != 0 ||
      access(kImport, X_OK) != 0)
    GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick's import";
  test::HostProcess xvfb;
  const std::string display = StartXServer(&xvfb);
  ASSERT_FALSE(display.empty()) << xvfb.Output();
  test::HostProcess first, next;
  // Ends before the programs: its end lets go of whatever still waits.
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  ASSERT_NO_FATAL_FAILURE(SetUpADownloadInto(share, GameRun::kEnds));
  const std::string list = folder_.Child("m0.xml");
  auto package_fetches = [&] {
    const std::string log = nginx_->AccessLog();
    size_t count = 0;
    for (size_t at = log.find("/files/"); at != std::string::npos;
         at = log.find("/files/", at + 1))
      ++count;
    return count;
  };

  // The first run: the download, until several of its requests were
  // answered whole, then the quit.
  ASSERT_TRUE(StartQuillonOn(display, &first, "first.out"));
  ASSERT_TRUE(ShowsItsWindow(&first));
  ASSERT_TRUE(AskTheFrontCardsDownload(display, &first));
  ASSERT_TRUE(test::WaitFor([&] { return package_fetches() >= 8; }, kStartGuard * 3))
      << nginx_->AccessLog();
  ASSERT_TRUE(RequestQuitFromOutside());
  bool in_time = false;
  EXPECT_EQ(0, ExitCode(first.WaitForExit(kExitGuard, &in_time))) << first.Output();
  EXPECT_TRUE(in_time);
  const uint64_t kept = KeptBytesIn(test::ReadFile(list));
  ASSERT_GT(kept, 0u) << test::ReadFile(list);
  ASSERT_LT(kept, uint64_t{32} << 20);

  // The next start while the share does not answer.
  test::ShareWatchdog watchdog(&share, kStartGuard * 6 + kExitGuard * 2);
  ASSERT_TRUE(share.Block());
  ASSERT_TRUE(StartQuillonOn(display, &next, "next.out"));
  ASSERT_TRUE(ShowsItsWindow(&next));
  // 我的游戏: the download's row.
  ASSERT_TRUE(Xdotool(display, {"mousemove", "491", "111", "click", "1"}));
  test::WaitFor([&] { return ScreenStill(display); }, kStartGuard);
  Screenshot(display, "folder_not_answering_row");
  ASSERT_NO_FATAL_FAILURE(QuitEndsTheRun(&next));
  EXPECT_FALSE(watchdog.fired());
  EXPECT_EQ(kept, KeptBytesIn(test::ReadFile(list))) << test::ReadFile(list);
  ASSERT_TRUE(share.Release());
  EXPECT_EQ(0, ExitCode(next.WaitForExit(kExitGuard, &in_time))) << next.Output();
  EXPECT_TRUE(in_time);
}

// A download through the window into a share that stops answering while it
// runs: pieces go on coming and are checked while their writes wait in the
// share, then the program is killed (kill -9). Once the share answers, the
// bitmap the download left in its folder claims only blocks the partial file
// holds; the next start resumes the download from it (asking again only
// about what the bitmap does not claim) and completes it with the package's
// bytes. The package comes from the tests' HTTP server, which holds its sends
// from a third of the package on until the share stops answering: the
// download still has blocks to write then (more than its writer holds while
// the share does not answer), however long the test's steps took on a busy
// machine.
TEST_F(QuillonProcessTest, AKillWhileWritesWaitInAHungShareLeavesABitmapOfWrittenBlocks) {
  if (access(kXvfb, X_OK) != 0 || access(kXdotool, X_OK) != 0 ||
      access(kImport, X_OK) != 0)
    GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick's import";
  constexpr uint64_t kBlock = 32768;
  constexpr char kSavedBlock = 6;
  constexpr char kVerifiedBlock = 8;
  constexpr uint64_t kSize = 24 << 20;
  test::HostProcess xvfb;
  const std::string display = StartXServer(&xvfb);
  ASSERT_FALSE(display.empty()) << xvfb.Output();
  test::HostProcess first, next;
  // Ends before the programs: its end lets go of whatever still waits.
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  // Everything served from the served folder; packages of 24 MiB, each
  // answer sent a block at a time at 512 KiB/s. The sends of packages are
  // counted and, once a third of a package went, wait until the test opens the
  // gate (a wait there ends by itself, as the server's stop does not wake
  // it; the gate opens at the test's end, before the server goes).
  struct SendGate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    uint64_t sent = 0;
    // Counts |bytes| sent, then waits while the gate holds the sends.
    void Pass(uint64_t bytes) {
      std::unique_lock<std::mutex> hold(mutex);
      sent += bytes;
      opened.wait_for(hold, kStartGuard * 6, [&] { return open || sent < kSize / 3; });
    }
    void Open() {
      std::lock_guard<std::mutex> hold(mutex);
      open = true;
      opened.notify_all();
    }
  };
  auto gate = std::make_shared<SendGate>();
  auto files =
      std::make_shared<std::map<std::string, std::shared_ptr<const std::string>>>();
  auto files_mutex = std::make_shared<std::mutex>();
  const std::string www = folder_.Child("www");
  test::HttpTestServer server;
  struct OpenAtTheEnd {
    std::shared_ptr<SendGate> gate;
    ~OpenAtTheEnd() { gate->Open(); }
  } open_at_the_end{gate};
  server.SetDefaultHandler([www, gate, files,
                            files_mutex](const test::HttpRequest& request) {
    if (request.path.empty() || request.path[0] != '/' ||
        request.path.find("..") != std::string::npos)
      return test::HttpResponse::Status(400);
    const bool package = request.path.rfind("/files/", 0) == 0;
    std::shared_ptr<const std::string> file;
    {
      std::lock_guard<std::mutex> hold(*files_mutex);
      std::shared_ptr<const std::string>& kept = (*files)[request.path];
      if (!kept || !package)
        kept = std::make_shared<const std::string>(test::ReadFile(www + request.path));
      file = kept;
    }
    if (file->empty())
      return test::HttpResponse::Status(404, "Not Found");
    test::HttpResponse response = test::HttpResponse::PartOf(*file, request);
    if (package) {
      gate->Pass(0);
      response.chunk_size = kBlock;
      response.delay_between_chunks = milliseconds(kBlock * 1000 / (512 << 10));
      auto counted = std::make_shared<uint64_t>(0);
      response.before_piece = [gate, counted](uint64_t written) {
        gate->Pass(written - *counted);
        *counted = written;
      };
    }
    return response;
  });
  // The bytes of packages the server sent, and the count of their requests.
  auto package_sends = [&server](size_t* requests = nullptr) {
    uint64_t bytes = 0;
    for (const test::HttpTestServer::BodyWrite& write : server.body_writes()) {
      if (write.path.rfind("/files/", 0) == 0)
        bytes += write.bytes;
    }
    if (requests) {
      *requests = 0;
      for (const test::HttpRequest& request : server.requests())
        *requests += request.path.rfind("/files/", 0) == 0 ? 1 : 0;
    }
    return bytes;
  };
  catalogue_ = test::ManyGamesCatalogue(server.base_url(), 3);
  for (test::CatalogueGame& game : catalogue_.games)
    game.packages[0].size = kSize;
  ASSERT_NO_FATAL_FAILURE(ServeCatalogue());
  ASSERT_NO_FATAL_FAILURE(SetDownloadFolder(DownloadsIn(share)));
  const std::string list = folder_.Child("m0.xml");
  const std::string backing = share.backing() + "/downloads";
  test::KillAtScopeEnd kill_first;

  ASSERT_TRUE(StartQuillonOn(display, &first, "first.out"));
  ASSERT_TRUE(ShowsItsWindow(&first));
  kill_first.pid = first.pid();
  AskedDownload asked;
  ASSERT_NO_FATAL_FAILURE(AskTheFrontCardsGame(display, &first, list, &asked));
  const test::CatalogueGame& game = *asked.game;
  const std::string& name = asked.name;
  const std::string& package = asked.package;
  ASSERT_EQ(kSize, package.size());
  const std::string bbm = backing + "/" + game.packages[0].md5 + ".bbm";
  auto verified_in = [&](const std::string& saved) {
    uint64_t bytes = 0;
    for (size_t block = 0; block < saved.size(); ++block) {
      if (saved[block] == kVerifiedBlock)
        bytes += std::min<uint64_t>(kBlock, kSize - block * kBlock);
    }
    return bytes;
  };

  // A megabyte written and saved, then the share stops answering and the
  // server sends the rest; two more megabytes come while the writes wait.
  ASSERT_TRUE(test::WaitFor([&] { return verified_in(test::ReadFile(bbm)) >= (1 << 20); },
                            kStartGuard * 3))
      << first.Output();
  test::ShareWatchdog watchdog(&share, kStartGuard * 6);
  ASSERT_TRUE(share.Block());
  std::printf("sent when the share stopped: %llu bytes\n",
              static_cast<unsigned long long>(package_sends()));
  gate->Open();
  // The next write the download makes waits there: on a busy machine it may
  // come late, within the bound the test gives the download's other steps.
  ASSERT_TRUE(share.WaitForHeld(1, kStartGuard * 3))
      << package_sends() << " bytes of the package sent\n"
      << first.Output();
  const uint64_t sent_at_the_block = package_sends();
  ASSERT_TRUE(test::WaitFor(
      [&] { return package_sends() >= sent_at_the_block + (2 << 20); }, kStartGuard * 3))
      << package_sends() << " bytes of the package sent, " << sent_at_the_block
      << " at the block";
  ASSERT_EQ(0, kill(first.pid(), SIGKILL));
  kill_first.pid = -1;
  // A thread killed in the share ends once the share answers.
  ASSERT_TRUE(share.Release());
  first.WaitForExit(kExitGuard);
  EXPECT_FALSE(watchdog.fired());

  // The saved bitmap claims only blocks the partial file holds.
  const std::string saved = test::ReadFile(bbm);
  ASSERT_EQ((kSize + kBlock - 1) / kBlock, saved.size());
  std::string partial;
  for (const std::string& file : FilesIn(backing)) {
    if (file != name && file.find(".bbm") == std::string::npos)
      partial = test::ReadFile(backing + "/" + file);
  }
  size_t claimed_not_in_the_file = 0;
  for (size_t block = 0; block < saved.size(); ++block) {
    if (saved[block] < kSavedBlock)
      continue;
    const size_t at = block * kBlock;
    const size_t size = std::min<size_t>(kBlock, kSize - at);
    if (partial.size() < at + size || partial.compare(at, size, package, at, size) != 0)
      ++claimed_not_in_the_file;
  }
  EXPECT_EQ(0u, claimed_not_in_the_file);
  const uint64_t verified = verified_in(saved);
  EXPECT_GE(verified, uint64_t{1} << 20);
  EXPECT_LT(verified, kSize);
  std::printf("claimed at the kill: %llu bytes\n",
              static_cast<unsigned long long>(verified));

  // The next start resumes the download (its ▶ on 我的游戏 if it does not
  // start by itself) and
  // completes it with the package's bytes, fetching again only what the
  // bitmap does not claim, and a little per request.
  size_t requests_before = 0;
  const uint64_t bytes_before = package_sends(&requests_before);
  ASSERT_TRUE(StartQuillonOn(display, &next, "next.out"));
  ASSERT_TRUE(ShowsItsWindow(&next));
  ASSERT_TRUE(Xdotool(display, {"mousemove", "491", "111", "click", "1"}));
  if (!next.WaitForOutput("on_download_started", kStartGuard)) {
    ASSERT_TRUE(Xdotool(display, {"mousemove", "171", "345", "click", "1"}));
  }
  EXPECT_TRUE(test::WaitFor(
      [&] { return test::ReadFile(list).find("done=\"1\"") != std::string::npos; },
      kStartGuard * 6))
      << test::ReadFile(list) << "\n"
      << next.Output();
  EXPECT_TRUE(test::ReadFile(DownloadsIn(share) + "/" + name) == package)
      << testing::PrintToString(FilesIn(backing));
  size_t requests_after = 0;
  const uint64_t fetched_again = package_sends(&requests_after) - bytes_before;
  const uint64_t requests = requests_after - requests_before;
  EXPECT_LE(fetched_again, kSize - verified + requests * (kBlock + 5 * kBlock))
      << requests << " requests";
  std::printf("fetched again: %llu bytes in %zu requests\n",
              static_cast<unsigned long long>(fetched_again),
              static_cast<size_t>(requests));

  ASSERT_TRUE(RequestQuitFromOutside());
  bool in_time = false;
  EXPECT_EQ(0, ExitCode(next.WaitForExit(kExitGuard, &in_time))) << next.Output();
  EXPECT_TRUE(in_time);
}

// Whether a thread of |pid| that lists a folder dialog's folder (Qt names it
// after its class, cut to 15 characters) waits in |share| now.
bool DialogsListingHeldIn(test::HungShare* share, pid_t pid) {
  const std::set<pid_t> held = HeldThreadsOf(share, pid);
  for (const ThreadLook& thread : LiveThreadsOf(pid)) {
    if (held.count(thread.tid) && thread.name == "QFileInfoGather" &&
        thread.wchan == "request_wait_answer")
      return true;
  }
  return false;
}

// The settings' 浏览 on a download folder that holds a share, which stops
// answering: the dialog's listing of that folder waits on the share; the
// user types the name of a folder beside the share and chooses it. The
// dialog closes and the settings window answers (Escape closes it) while
// the share still holds the listing; the quit then ends the run in its
// usual time, the process ending once the share answers.
TEST_F(QuillonProcessTest,
       AFolderChosenBesideAHungShareLeavesTheWindowsAndTheQuitAnswering) {
  if (access(kXvfb, X_OK) != 0 || access(kXdotool, X_OK) != 0)
    GTEST_SKIP() << "needs Xvfb and xdotool";
  test::HostProcess xvfb;
  const std::string display = StartXServer(&xvfb);
  ASSERT_FALSE(display.empty()) << xvfb.Output();
  test::HostProcess quillon;
  const std::string disk = folder_.Child("disk");
  // Ends before |quillon|: its end lets go of whatever still waits.
  test::HungShare share(folder_.Child("backing"), disk + "/share");
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  ASSERT_TRUE(test::WriteFileMakingFolders(disk + "/chosen/.keep", ""));
  ASSERT_NO_FATAL_FAILURE(SetDownloadFolder(disk));
  ASSERT_TRUE(StartQuillonOn(display, &quillon, "quillon.out"));
  ASSERT_TRUE(ShowsItsWindow(&quillon));
  auto on_window = [&](const char* name, std::vector<std::string> args) {
    std::vector<std::string> all = {"search", "--onlyvisible", "--name", name};
    all.insert(all.end(), args.begin(), args.end());
    return Xdotool(display, all);
  };
  auto shown = [&](const char* name) { return ShowsAWindowNamed(display, name); };
  const char kDialog[] = "^请选择保存路径$";
  // Whether the share holds the dialog's listing (a signal to the process
  // wakes that thread for a moment).
  auto held_now = [&] {
    return test::WaitFor([&] { return DialogsListingHeldIn(&share, quillon.pid()); },
                         kExitGuard);
  };
  // The main window's ⚙ opens the settings.
  ASSERT_TRUE(OpenTheSettings(display)) << WhatItShows(display, quillon.pid());
  ASSERT_TRUE(share.Block());
  // Its 浏览: the dialog starts at the download folder, which it lists.
  ASSERT_TRUE(test::WaitFor(
      [&] {
        return on_window(kSettingsTitle,
                         {"mousemove", "--window", "%1", "384", "297", "click", "1"}) &&
               test::WaitFor([&] { return shown(kDialog); }, seconds(2));
      },
      kStartGuard))
      << WhatItShows(display, quillon.pid());
  EXPECT_TRUE(held_now()) << WhatItShows(display, quillon.pid());
  // The name of the folder beside the share typed into the dialog.
  ASSERT_TRUE(on_window(kDialog, {"windowfocus", "--sync", "%1", "type", "chosen"}));
  // Return chooses it (a try that a completion's list took is made again).
  EXPECT_TRUE(test::WaitFor(
      [&] {
        if (!shown(kDialog))
          return true;
        on_window(kDialog, {"windowfocus", "--sync", "%1", "key", "Return"});
        return test::WaitFor([&] { return !shown(kDialog); }, seconds(2));
      },
      kStartGuard))
      << WhatItShows(display, quillon.pid());
  // The settings window answers: Escape closes it.
  EXPECT_TRUE(test::WaitFor(
      [&] {
        if (!shown(kSettingsTitle))
          return true;
        on_window(kSettingsTitle, {"windowfocus", "--sync", "%1", "key", "Escape"});
        return test::WaitFor([&] { return !shown(kSettingsTitle); }, seconds(2));
      },
      kStartGuard))
      << WhatItShows(display, quillon.pid());
  EXPECT_TRUE(held_now()) << "the share no longer held the dialog's listing";

  // The quit ends the run in its usual time.
  ASSERT_NO_FATAL_FAILURE(QuitEndsTheRun(&quillon));
  EXPECT_TRUE(test::WaitFor([&] { return RunEnded(quillon.pid()); }, kExitGuard))
      << WhatItShows(display, quillon.pid());
  EXPECT_TRUE(held_now()) << "the share no longer held the dialog's listing";
  ASSERT_TRUE(share.Release());
  bool in_time = false;
  EXPECT_EQ(0, ExitCode(quillon.WaitForExit(kExitGuard, &in_time))) << quillon.Output();
  EXPECT_TRUE(in_time);
}

}  // namespace
