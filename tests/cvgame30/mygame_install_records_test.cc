// The records of installs from my games over the real delegate root: a FIFO
// or a damaged file in place of the records is set aside, and a records file
// that cannot be read or turns bad loses no record.

#include "tests/cvgame30/mygame_install_test_fixture.h"

namespace {

// Puts a FIFO in place of the file at |path| in one step (made beside it,
// then renamed over it), so that a program that writes the file whenever it
// finds none never finds the name free in between. Whether it did.
bool ReplaceWithAFifo(const std::string& path) {
  const std::string fifo = path + ".fifo";
  remove(fifo.c_str());
  return mkfifo(fifo.c_str(), 0600) == 0 && rename(fifo.c_str(), path.c_str()) == 0;
}
// A FIFO or a damaged file in place of the records: the window reads
// neither (a refresh of the list never waits on the FIFO), sets it aside
// with a log line, and the next hand install writes a new file beside it.
TEST_F(MygameInstallRealRootTest, AFifoOrADamagedFileInPlaceOfTheRecordsIsSetAside) {
  const std::string kDamaged = "{\"hand_installs\":[{\"game\":6,\"pack";
  const struct {
    const char* name;
    p2sp::gid game_id;
    bool fifo;
  } kCases[] = {{"FIFO", demo::kHandInstalledGames[1].gid, true},
                {"damaged", demo::kHandInstalledGames[2].gid, false}};
  test::DebugOutput log;
  test::DesktopServicesRecorder desktop;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = HandInstallFilePath().toStdString();
    ASSERT_TRUE(test::WriteFileMakingFolders(path, kDamaged));
    if (c.fifo) {
      ASSERT_TRUE(ReplaceWithAFifo(path)) << strerror(errno);
    }
    // Lets a window that waits on the FIFO go on, well after the limit.
    std::atomic<bool> done{false};
    std::thread writer([&] {
      const auto late = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!done) {
        if (c.fifo && std::chrono::steady_clock::now() > late) {
          const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0)
            close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    struct Joined {
      std::atomic<bool>& done;
      std::thread& thread;
      ~Joined() {
        done = true;
        thread.join();
      }
    } joined{done, writer};
    answers_ = {QString::fromStdString(hand_folder_ + "/" + c.name)};
    ASSERT_TRUE(test::WriteFileMakingFolders(hand_folder_ + "/" + c.name + "/.keep", ""));
    ASSERT_NE(nullptr, Start());
    ASSERT_NO_FATAL_FAILURE(DownloadAndCompleteHandGame(c.game_id));
    EXPECT_TRUE(ConfirmUntilTheInstallEnds().startsWith(QString("游戏解压完成")));
    const auto refresh = std::chrono::steady_clock::now();
    EXPECT_TRUE(RowAwaitsItsInstaller(c.game_id, true));
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - refresh)
                  .count(),
              10000);

    EXPECT_TRUE(log.Holds("were set aside as " + path + ".damaged"));
    struct stat st;
    ASSERT_EQ(0, lstat((path + ".damaged").c_str(), &st));
    EXPECT_EQ(c.fifo, S_ISFIFO(st.st_mode));
    if (!c.fifo) {
      EXPECT_EQ(kDamaged, test::ReadFile(path + ".damaged"));
    }
    HandInstall kept;
    EXPECT_TRUE(HandInstallStore(path).Find(c.game_id, &kept));
    Stop();
    ASSERT_EQ(0, remove((path + ".damaged").c_str()));
    // The next case's records file (written over this one's) starts with no
    // download of this case's either.
    ASSERT_EQ(0, remove(folder_.Child("list.xml").c_str()));
  }
}

// The records file cannot be opened (no permission, as a file left by a run
// as another user; a socket in its place) while games wait for their setup:
// look after look their rows keep waiting, a game extracted meanwhile waits
// too, the file is logged once, and once it can be read again the file holds
// every waiting game.
TEST_F(MygameInstallRealRootTest, AnUnreadableRecordsFileLosesNoRecord) {
  const struct {
    const char* name;
    bool socket;
    p2sp::gid games[3];
  } kCases[] = {{"no permission",
                 false,
                 {demo::kHandInstalledGames[0].gid, demo::kHandInstalledGames[1].gid,
                  demo::kHandInstalledGames[2].gid}},
                {"socket",
                 true,
                 {demo::kHandInstalledGames[3].gid, demo::kHandInstalledGames[4].gid,
                  demo::kHandInstalledGames[5].gid}}};
  test::DebugOutput log;
  test::DesktopServicesRecorder desktop;
  const std::string path = HandInstallFilePath().toStdString();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    remove(path.c_str());
    // No download of the case before either (its records are gone).
    remove(folder_.Child("list.xml").c_str());
    answers_ = {QString::fromStdString(hand_folder_),
                QString::fromStdString(hand_folder_),
                QString::fromStdString(hand_folder_)};
    ASSERT_NE(nullptr, Start());
    for (p2sp::gid game : {c.games[0], c.games[1]}) {
      ASSERT_NO_FATAL_FAILURE(DownloadAndCompleteHandGame(game));
      EXPECT_TRUE(ConfirmUntilTheInstallEnds().startsWith(QString("游戏解压完成")));
      EXPECT_TRUE(RowAwaitsItsInstaller(game, true));
    }

    // Every look at the file from now on opens it, and fails.
    std::atomic<int> opens{0};
    std::atomic<bool> refused{!c.socket};
    ProgramHandInstalls()->SetOpenerForTesting([&](const char* file, int flags) {
      ++opens;
      if (refused) {
        errno = EACCES;
        return -1;
      }
      return open(file, flags);
    });
    int socket_fd = -1;
    if (c.socket) {
      ASSERT_EQ(0, remove(path.c_str()));
      sockaddr_un address = {};
      address.sun_family = AF_UNIX;
      ASSERT_LT(path.size(), sizeof(address.sun_path));
      memcpy(address.sun_path, path.c_str(), path.size());
      socket_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_LE(0, socket_fd);
      ASSERT_EQ(0,
                bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    } else {
      // As a change of the file's owner would.
      ASSERT_EQ(0, chmod(path.c_str(), 0));
    }
    // Each look of the watch also looks at the waiting games' folders
    // through the look program, which a loaded machine starts slowly: three
    // looks may take longer than one usual wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return opens >= 3; }, kLooksWaitMs));
    EXPECT_TRUE(RowWaitsNow(c.games[0]));
    EXPECT_TRUE(RowWaitsNow(c.games[1]));
    ASSERT_NO_FATAL_FAILURE(DownloadAndCompleteHandGame(c.games[2]));
    EXPECT_TRUE(ConfirmUntilTheInstallEnds().startsWith(QString("游戏解压完成")));
    EXPECT_TRUE(RowAwaitsItsInstaller(c.games[2], true));
    const int seen = opens;
    ASSERT_TRUE(QTest::qWaitFor([&] { return opens >= seen + 2; }, kLooksWaitMs));
    for (p2sp::gid game : c.games)
      EXPECT_TRUE(RowWaitsNow(game)) << game;
    EXPECT_EQ(1u, LinesHolding(log, "the hand install records " + path + " cannot be"));

    // The file can be read again (the socket gone): it holds every game.
    if (c.socket) {
      close(socket_fd);
      ASSERT_EQ(0, remove(path.c_str()));
    } else {
      refused = false;
      ASSERT_EQ(0, chmod(path.c_str(), 0600));
    }
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          return GamesInTheFile() ==
                 std::set<p2sp::gid>(std::begin(c.games), std::end(c.games));
        },
        test::kWaitMs));
    for (p2sp::gid game : c.games)
      EXPECT_TRUE(RowWaitsNow(game)) << game;
    ProgramHandInstalls()->SetOpenerForTesting(nullptr);
    ASSERT_NO_FATAL_FAILURE(StopWithTheRecords());
    log.Clear();
  }
}

// The records file turns bad while games wait for their setup (a FIFO, text
// cut short): it is set aside, the waiting rows keep waiting, and the file
// written in its place holds them, and the next game extracted beside them.
// With ten files set aside already, the bad file stays where it is, the rows
// wait all the same, and the user is told once, in a balloon; once the user
// cleared the set-aside files, the records are written again.
TEST_F(MygameInstallRealRootTest, ARecordsFileThatTurnsBadLosesNoRecord) {
  const std::string kCut = "{\"hand_installs\":[{\"game\":6,\"pack";
  const struct {
    const char* name;
    bool fifo;
    bool ten_set_aside;
    p2sp::gid games[3];
  } kCases[] = {{"FIFO",
                 true,
                 false,
                 {demo::kHandInstalledGames[0].gid, demo::kHandInstalledGames[1].gid,
                  demo::kHandInstalledGames[2].gid}},
                {"cut text",
                 false,
                 false,
                 {demo::kHandInstalledGames[3].gid, demo::kHandInstalledGames[4].gid,
                  demo::kHandInstalledGames[5].gid}},
                {"ten set aside already",
                 false,
                 true,
                 {demo::kHandInstalledGames[0].gid, demo::kHandInstalledGames[3].gid,
                  demo::kHandInstalledGames[5].gid}}};
  test::DebugOutput log;
  test::DesktopServicesRecorder desktop;
  const std::string path = HandInstallFilePath().toStdString();
  std::vector<std::string> set_aside = {path + ".damaged"};
  for (int n = 1; n < 10; ++n)
    set_aside.push_back(path + ".damaged." + std::to_string(n));
  const std::string balloon =
      "balloon " + QString("Corvina下载器|%1|")
                       .arg(HandInstallsFullText(QString::fromStdString(path)))
                       .toStdString();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    remove(path.c_str());
    // No download of the case before either (its records are gone).
    remove(folder_.Child("list.xml").c_str());
    for (const std::string& aside : set_aside)
      remove(aside.c_str());
    if (c.ten_set_aside) {
      for (const std::string& aside : set_aside)
        ASSERT_TRUE(test::WriteFile(aside, "set aside before"));
    }
    answers_ = {QString::fromStdString(hand_folder_),
                QString::fromStdString(hand_folder_),
                QString::fromStdString(hand_folder_)};
    ASSERT_NE(nullptr, Start());
    for (p2sp::gid game : {c.games[0], c.games[1]}) {
      ASSERT_NO_FATAL_FAILURE(DownloadAndCompleteHandGame(game));
      EXPECT_TRUE(ConfirmUntilTheInstallEnds().startsWith(QString("游戏解压完成")));
      EXPECT_TRUE(RowAwaitsItsInstaller(game, true));
    }
    const std::set<p2sp::gid> first_two = {c.games[0], c.games[1]};
    ASSERT_EQ(first_two, GamesInTheFile());

    if (c.fifo) {
      ASSERT_TRUE(ReplaceWithAFifo(path)) << strerror(errno);
    } else {
      ASSERT_TRUE(test::WriteFile(path, kCut));
    }
    if (c.ten_set_aside) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return tray_lines_.CountPrefix(balloon) > 0; },
                                  test::kWaitMs));
      EXPECT_EQ(kCut, test::ReadFile(path));
    } else {
      ASSERT_TRUE(QTest::qWaitFor(
          [&] { return log.Holds("were set aside as " + path + ".damaged"); },
          test::kWaitMs));
      EXPECT_TRUE(
          QTest::qWaitFor([&] { return GamesInTheFile() == first_two; }, test::kWaitMs));
    }
    EXPECT_TRUE(RowWaitsNow(c.games[0]));
    EXPECT_TRUE(RowWaitsNow(c.games[1]));

    // The next record is kept beside the others.
    ASSERT_NO_FATAL_FAILURE(DownloadAndCompleteHandGame(c.games[2]));
    EXPECT_TRUE(ConfirmUntilTheInstallEnds().startsWith(QString("游戏解压完成")));
    EXPECT_TRUE(RowAwaitsItsInstaller(c.games[2], true));
    const std::set<p2sp::gid> all(std::begin(c.games), std::end(c.games));
    for (p2sp::gid game : c.games)
      EXPECT_TRUE(RowWaitsNow(game)) << game;
    if (c.ten_set_aside) {
      EXPECT_EQ(kCut, test::ReadFile(path));
      // Bad in another way: logged, not told again.
      ASSERT_TRUE(ReplaceWithAFifo(path)) << strerror(errno);
      ASSERT_TRUE(QTest::qWaitFor([&] { return log.Holds("(not a regular file)"); },
                                  kLooksWaitMs));
      EXPECT_EQ(1u, tray_lines_.CountPrefix(balloon));
      for (const std::string& aside : set_aside)
        ASSERT_EQ(0, remove(aside.c_str()));
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return GamesInTheFile() == all; }, test::kWaitMs));
    for (p2sp::gid game : c.games)
      EXPECT_TRUE(RowWaitsNow(game)) << game;
    ASSERT_NO_FATAL_FAILURE(StopWithTheRecords());
    log.Clear();
  }
}

}  // namespace
