// The application object's actions and callbacks: downloads, upgrades and
// launches against the scripted root; the balloons, boxes and signals of the
// root's and the account client's callbacks, which arrive on other threads;
// the account connection's error policy. Then login, tokens and a dropped
// connection with the real account client against the account-server double.
#include "cvgame30/app_delegate.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include "au/client.h"
#include "base/md5.h"
#include "base/utf_string_conversions.h"
#include "cvgame30/error_texts.h"
#include "cvgame30/game_launcher.h"
#include "cvgame30/login_values.h"
#include "cvgame30/main_window.h"
#include "cvgame30/password_cipher.h"
#include "cvgame30/path_look.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/settings_file.h"
#include "cvgame30/user_manager.h"
#include "gtest/gtest.h"
#include "log_service/log.h"
#include "platform/code_page.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/debug_output.h"
#include "tests/desktop_support/fake_account_client.h"
#include "tests/desktop_support/fake_root.h"
#include "tests/desktop_support/modal_driver.h"
#include "tests/desktop_support/program_folder_copy.h"
#include "tests/desktop_support/qt_wait.h"
#include "tests/desktop_support/recording_analytics.h"
#include "tests/desktop_support/recording_tray.h"
#include "tests/support/account_server_double.h"
#include "tests/support/account_wire.h"
#include "tests/support/debug_checks.h"
#include "tests/support/test_support.h"

namespace {

const char kCritical[] = "3";  // QSystemTrayIcon::Critical
const char kNoIcon[] = "0";    // QSystemTrayIcon::NoIcon
const char kWarning[] = "2";   // QSystemTrayIcon::Warning
// The texts of a download that found no descriptor left, added and started.
const std::string kOutOfDescriptorsAdd =
    "客户端打开的文件数已达上限（或系统中打开的文件过多），"
    "无法打开下载所需的文件或连接，下载任务没有建立。"
    "请重新启动客户端（仍出现时提高每个程序可打开的文件数上限 ulimit -n 或关闭一些程序）"
    "后在游戏库中点击该游戏的“下载”重新下载"
    "（已安装游戏的更新请在“我的游戏”中点击该游戏的“更新游戏”）。";
const std::string kOutOfDescriptorsStop =
    "客户端打开的文件数已达上限（或系统中打开的文件过多），"
    "无法打开下载所需的文件或连接，下载已暂停。"
    "请重新启动客户端后在“我的游戏”中继续下载；"
    "仍出现时，请提高每个程序可打开的文件数上限（ulimit -n）或关闭一些程序。";

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// |lines| from index |from| on.
std::vector<std::string> From(const std::vector<std::string>& lines, size_t from) {
  return std::vector<std::string>(lines.begin() + std::min(from, lines.size()),
                                  lines.end());
}

std::string Gbk(const std::string& utf8) {
  std::string gbk;
  EXPECT_TRUE(platform::Utf8ToGbk(utf8, &gbk)) << utf8;
  return gbk;
}

// The login digest: lower-case hex MD5 of the GBK bytes of name and password.
std::string Digest(const std::string& name, const std::string& password) {
  return base::MD5HexDigest(Gbk(name + password));
}

// Delivers what the callbacks posted to the GUI thread so far.
void DeliverPosted() {
  QCoreApplication::sendPostedEvents();
}

// Runs the event loop until |done| or the deadline; false on time-out.
// The application object with the scripted root, the fake account client and
// the recording tray; game starts are reported to |analytics_|.
class AppDelegateActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fakes_.ok());
    services_.account_port = 29200;
  }

  void Init() {
    cvgameAppDelegate::instance()->setLaunchAnalytics(&analytics_);
    ASSERT_TRUE(fakes_.Init());
    app_ = fakes_.app();
    ASSERT_NE(nullptr, app_->getUserManager());
  }

  test::FakeRoot* root() { return roots_.root(); }
  test::FakeAccountClient* client() { return clients_.client(); }
  UserManager* user() { return app_->getUserManager(); }
  std::vector<std::string> RootLines() { return roots_.lines().Lines(); }
  std::vector<std::string> ClientLines() { return clients_.lines().Lines(); }
  std::vector<std::string> TrayLines() { return trays_.lines().Lines(); }
  void LogIn(const QString& name, quint64 uid) {
    user()->setUserName(name);
    user()->setUserNick(name);
    user()->setUID(uid);
  }

  // Checks that |act| signalled P2SPInfoUpdated |expected| times; with a box
  // shown, its own event loop may also run the root timer's refresh, once a
  // second, on a slow machine.
  void ExpectUpdates(int expected, bool box_shown, const std::function<void()>& act) {
    QSignalSpy updates(app_, &cvgameAppDelegate::P2SPInfoUpdated);
    const auto start = std::chrono::steady_clock::now();
    act();
    if (!box_shown) {
      EXPECT_EQ(expected, updates.count());
      return;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LE(expected, updates.count());
    EXPECT_GE(
        expected + 1 + std::chrono::duration_cast<std::chrono::seconds>(took).count(),
        updates.count());
  }

  // Posts the root's answer |err| to the add of download |id| and reads the
  // box it brings (once the look at the download's folder answered).
  test::ShownBox BoxOfTheAdd(p2sp::did id, p2sp::p2sp_error err) {
    test::ModalDeadline deadline;
    test::ModalDriver driver;
    test::ShownBox box;
    test::ReadNextBox(&driver, &box);
    root()->PostDownloadAdded(id, err);
    EXPECT_TRUE(root()->WaitIdle());
    EXPECT_TRUE(
        QTest::qWaitFor([&driver] { return driver.pending() == 0; }, test::kWaitMs));
    return box;
  }
  // Posts the error |err| of download |id| and returns the balloon it
  // brings (empty when none came).
  std::string BalloonOfTheError(p2sp::did id, p2sp::p2sp_error err) {
    const size_t balloons = trays_.lines().CountPrefix("balloon ");
    root()->PostDownloadError(id, err);
    EXPECT_TRUE(root()->WaitIdle());
    if (!QTest::qWaitFor(
            [&] { return trays_.lines().CountPrefix("balloon ") > balloons; },
            test::kWaitMs)) {
      return std::string();
    }
    return TrayLines().back();
  }

  test::DebugOutput debug_;  // First: outlives every thread that writes to it.
  test::RecordingAnalytics analytics_;
  test::AppWithFakes fakes_;
  test::FakeRootFactory& roots_ = fakes_.roots();
  test::FakeAccountClientFactory& clients_ = fakes_.clients();
  test::TrayMaker& trays_ = fakes_.trays();
  AppServices& services_ = fakes_.services();
  cvgameAppDelegate* app_ = nullptr;
  test::ModalDeadline modal_deadline_;
};

// --- Actions ----------------------------------------------------------------

TEST_F(AppDelegateActionsTest, DownloadGameChecksTheGameAndActsOnTheAnswer) {
  const struct {
    const char* name;
    p2sp::gid game;
    int local_state;
    int download_status;  // 0: no download
    p2sp::did answer;
    p2sp::p2sp_error err;
    bool result;
    bool adds;
    const char* box_title;  // null: no box
    const char* installs;   // the install debug line, or null
    int updates;            // P2SPInfoUpdated
  } kCases[] = {
      {"installed", 1, p2sp::local_playable, 0, 0, p2sp::p2sp_err_ok, false, false,
       nullptr, nullptr, 0},
      {"with a live download", 2, p2sp::local_not_installed, p2sp::download_downloading,
       0, p2sp::p2sp_err_ok, false, false, nullptr, nullptr, 0},
      {"a completed download exists", 3, p2sp::local_not_installed,
       p2sp::download_completed, 7, p2sp::p2sp_err_download_exists, false, true, nullptr,
       "cvgameAppDelegate::installDownload did 7", 1},
      {"refused", 4, p2sp::local_not_installed, 0, p2sp::k_no_did, p2sp::p2sp_err_no_game,
       false, true, "下载游戏出错", nullptr, 1},
      {"added", 5, p2sp::local_not_installed, 0, 3, p2sp::p2sp_err_ok, true, true,
       nullptr, nullptr, 2},
  };
  roots_.SetUpEachRoot([&](test::FakeRoot* root) {
    for (const auto& c : kCases) {
      root->SetGame(test::GameRecord(c.game, c.local_state));
      if (c.download_status)
        root->SetDownload(test::DownloadRecord(100 + c.game, c.game, c.download_status));
      root->SetAddTaskAnswer(c.game, c.answer, c.err);
    }
  });
  Init();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t root_lines = RootLines().size();
    test::ModalDeadline deadline;
    test::ModalDriver driver;
    test::ShownBox box;
    if (c.box_title)
      test::ReadNextBox(&driver, &box);
    ExpectUpdates(c.updates, c.box_title,
                  [&] { EXPECT_EQ(c.result, app_->DownloadGame(c.game)); });
    const std::vector<std::string> lines = From(RootLines(), root_lines);
    EXPECT_EQ(c.adds, Contains(lines, "add_task " + std::to_string(c.game) + " 0"));
    // An add rechecks every game (off the GUI thread, each on its own).
    const std::string recheck = "refresh_game " + std::to_string(c.game);
    if (c.adds) {
      EXPECT_TRUE(QTest::qWaitFor(
          [&] { return Contains(From(RootLines(), root_lines), recheck); },
          test::kWaitMs));
    } else {
      EXPECT_FALSE(Contains(lines, recheck));
    }
    EXPECT_EQ(c.box_title ? c.box_title : "", box.title);
    EXPECT_TRUE(!c.installs || debug_.Holds(c.installs));
  }
  EXPECT_FALSE(debug_.Holds("installDownload did 3"));
}

TEST_F(AppDelegateActionsTest, UpgradeGameChecksTheGameAndActsOnTheAnswer) {
  const struct {
    const char* name;
    p2sp::gid game;
    int local_state;
    p2sp::did answer;
    p2sp::p2sp_error err;
    bool result;
    bool adds;
    const char* box_title;
    int updates;
  } kCases[] = {
      {"no upgrade needed", 1, p2sp::local_playable, 0, p2sp::p2sp_err_ok, false, false,
       nullptr, 0},
      {"not installed", 2, p2sp::local_not_installed, 0, p2sp::p2sp_err_ok, false, false,
       nullptr, 0},
      {"added", 3, p2sp::local_need_upgrade, 4, p2sp::p2sp_err_ok, true, true, nullptr,
       1},
      {"a completed download exists", 4, p2sp::local_need_upgrade, 8,
       p2sp::p2sp_err_download_exists, false, true, nullptr, 0},
      {"refused", 5, p2sp::local_need_upgrade, p2sp::k_no_did, p2sp::p2sp_err_up_to_date,
       false, true, "升级游戏出错", 0},
  };
  roots_.SetUpEachRoot([&](test::FakeRoot* root) {
    for (const auto& c : kCases) {
      root->SetGame(test::GameRecord(c.game, c.local_state));
      root->SetAddTaskAnswer(c.game, c.answer, c.err);
    }
  });
  Init();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t root_lines = RootLines().size();
    test::ModalDeadline deadline;
    test::ModalDriver driver;
    test::ShownBox box;
    if (c.box_title)
      test::ReadNextBox(&driver, &box);
    ExpectUpdates(c.updates, c.box_title,
                  [&] { EXPECT_EQ(c.result, app_->UpgradeGame(c.game)); });
    EXPECT_EQ(c.adds, Contains(From(RootLines(), root_lines),
                               "add_task " + std::to_string(c.game) + " 0"));
    EXPECT_EQ(c.box_title ? c.box_title : "", box.title);
  }
  EXPECT_TRUE(debug_.Holds("cvgameAppDelegate::installDownload did 8"));
}

TEST_F(AppDelegateActionsTest, ARecheckSignalsOnlyAChange) {
  Init();
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed);
    root()->SetRefreshResults(changed, changed);
    QSignalSpy refreshed(app_, &cvgameAppDelegate::sigRefreshGameList);
    app_->RecheckAllGames();
    EXPECT_EQ(changed ? 1 : 0, refreshed.count());
    bool rechecked = false;
    app_->RecheckGame(1, [&rechecked] { rechecked = true; });
    ASSERT_TRUE(QTest::qWaitFor([&rechecked] { return rechecked; }, test::kWaitMs));
    EXPECT_EQ(changed ? 2 : 0, refreshed.count());
  }
}

// Game 11 has account application 19, game 5 none.
TEST_F(AppDelegateActionsTest, LaunchGameAsksForATokenOnlyWhenLoggedIn) {
  roots_.SetUpEachRoot([](test::FakeRoot* root) {
    // Installed, with a program that starts.
    for (p2sp::gid id : {11, 5}) {
      p2sp::game game = test::GameRecord(id, p2sp::local_playable);
      game.exe_path_ = u"/bin/true";
      root->SetGame(game);
    }
    root->SetGame(test::GameRecord(12, p2sp::local_need_upgrade));
  });
  Init();
  EXPECT_FALSE(app_->LaunchGame(12));
  EXPECT_TRUE(analytics_.lines.empty());

  EXPECT_TRUE(app_->LaunchGame(11));
  EXPECT_EQ("start_game 11 logined:0", analytics_.lines.back());
  EXPECT_TRUE(debug_.Holds("normal launch of 11"));
  EXPECT_EQ(0u, clients_.lines().CountPrefix("request_token"));

  LogIn("n", 123);
  EXPECT_TRUE(app_->LaunchGame(11));
  EXPECT_EQ("start_game 11 logined:1,uid:123", analytics_.lines.back());
  EXPECT_EQ("request_token 0 n 123 crvn n 19", ClientLines().back());
  EXPECT_TRUE(debug_.Holds("GameLauncher::NoteTokenRequest aid: 19"));
  const std::vector<std::string> debug = debug_.Lines();
  EXPECT_EQ(1, std::count_if(debug.begin(), debug.end(), [](const std::string& line) {
              return line.find("normal launch of") != std::string::npos;
            }));

  EXPECT_TRUE(app_->LaunchGame(5));
  EXPECT_EQ("start_game 5 logined:1,uid:123", analytics_.lines.back());
  EXPECT_TRUE(debug_.Holds("normal launch of 5"));

  // The connection drops: the record is reset and launches go without a token.
  client()->PostError(-1, au::au_read_header_failed, 0);
  ASSERT_TRUE(client()->WaitIdle());
  DeliverPosted();
  EXPECT_FALSE(user()->isLogined());
  const size_t tokens = clients_.lines().CountPrefix("request_token");
  EXPECT_TRUE(app_->LaunchGame(11));
  EXPECT_EQ("start_game 11 logined:0", analytics_.lines.back());
  EXPECT_EQ(tokens, clients_.lines().CountPrefix("request_token"));
}

TEST_F(AppDelegateActionsTest, AccountTextsTravelInGbk) {
  Init();
  const std::string zhang = test::EscapeBytes(Gbk("张三"));
  ASSERT_EQ("\\xd5\\xc5\\xc8\\xfd", zhang);
  EXPECT_TRUE(app_->DoLogin("张三", "863b47a7acce633fa3bc0cca2e04570b"));
  EXPECT_EQ("login " + zhang + " 863b47a7acce633fa3bc0cca2e04570b", ClientLines().back());
  EXPECT_TRUE(app_->RequestToken(1, "张三", -5, "代理", "张三", 19));
  EXPECT_EQ("request_token 1 " + zhang + " -5 " + test::EscapeBytes(Gbk("代理")) + " " +
                zhang + " 19",
            ClientLines().back());
  LogIn("张三", 1);
  app_->DoLogout();
  EXPECT_EQ("logout " + zhang, ClientLines().back());

  // A text GBK cannot hold is not sent.
  const size_t lines = ClientLines().size();
  EXPECT_FALSE(app_->DoLogin("a😀", "d"));
  EXPECT_EQ(lines, ClientLines().size());

  std::vector<std::string> received;
  QObject receiver;
  QObject::connect(app_, &cvgameAppDelegate::sig_login_onlogout, &receiver,
                   [&](au::ErrorCode, QString name, size_t) {
                     received.push_back(name.toStdString());
                   });
  QObject::connect(app_, &cvgameAppDelegate::sig_login_ontoken, &receiver,
                   [&](au::ErrorCode, QString name, int, QString, size_t) {
                     received.push_back(name.toStdString());
                   });
  client()->PostLogout(au::au_ok, Gbk("张三"), 3);
  client()->PostToken(au::au_ok, Gbk("李四"), 19, "t", 6);
  client()->PostLogout(au::au_ok, "\xff\xfe", 3);  // no GBK
  ASSERT_TRUE(client()->WaitIdle());
  DeliverPosted();
  EXPECT_EQ((std::vector<std::string>{"张三", "李四", "\xef\xbf\xbd\xef\xbf\xbd"}),
            received);
}

// --- Callbacks from the root's thread -----------------------------------------

TEST_F(AppDelegateActionsTest, TaskCallbacksBecomeBalloonsOnTheGuiThread) {
  roots_.SetUpEachRoot([](test::FakeRoot* root) {
    root->SetGame(test::GameRecord(11, p2sp::local_not_installed, u"游戏十一"));
    root->SetDownload(test::DownloadRecord(5, 11, p2sp::download_downloading));
  });
  Init();
  const std::string head = std::string("balloon Corvina下载器|");
  const std::string ok = std::string("|") + kNoIcon + "|20000";
  const std::string failed = std::string("|") + kCritical + "|20000";
  const std::string warning = std::string("|") + kWarning + "|20000";
  const p2sp::did none = p2sp::k_no_did;
  using R = test::FakeRoot;
  const struct {
    const char* name;
    std::function<void(R*)> post;
    std::string balloon;  // empty: none
  } kCases[] = {
      {"added", [](R* r) { r->PostDownloadAdded(5, p2sp::p2sp_err_ok); },
       head + "成功添加游戏《游戏十一》的下载任务，即将为您下载..." + ok},
      {"added failed", [](R* r) { r->PostDownloadAdded(5, p2sp::p2sp_err_no_game); },
       head + "添加任务失败：游戏列表中没有这个游戏，请重新启动客户端后再试。" + failed},
      // The root drops a download whose add failed: nothing to continue.
      {"added failed for its file",
       [](R* r) { r->PostDownloadAdded(5, p2sp::p2sp_err_too_many_open_files); },
       head + "添加任务失败：" + kOutOfDescriptorsAdd + failed},
      {"started failed for its file",
       [](R* r) { r->PostDownloadStarted(5, p2sp::p2sp_err_too_many_open_files); },
       head + "开始任务失败：" + kOutOfDescriptorsStop + failed},
      {"added without did", [=](R* r) { r->PostDownloadAdded(none, p2sp::p2sp_err_ok); },
       head + "添加任务失败：下载任务没有建立，请稍后重试。" + failed},
      {"started", [](R* r) { r->PostDownloadStarted(5, p2sp::p2sp_err_ok); },
       head + "开始游戏《游戏十一》的下载任务..." + ok},
      {"completed after its start", [](R* r) { r->PostDownloadCompleted(5); },
       head + "游戏《游戏十一》的下载任务已完成，马上为您安装" + ok},
      {"started failed",
       [](R* r) { r->PostDownloadStarted(5, p2sp::p2sp_err_no_download); },
       head +
           "开始任务失败：这个下载任务已不存在，请在游戏库中点击该游戏的“下载”重新下载"
           "（已安装游戏的更新请在“我的游戏”中点击该游戏的“更新游戏”）。" +
           failed},
      {"start queued", [](R* r) { r->PostDownloadStarted(5, p2sp::p2sp_err_queued); },
       ""},
      {"start queued without did",
       [=](R* r) { r->PostDownloadStarted(none, p2sp::p2sp_err_queued); }, ""},
      {"stoped", [](R* r) { r->PostDownloadStoped(5, p2sp::p2sp_err_ok); },
       head + "暂停游戏《游戏十一》的下载任务..." + ok},
      {"stoped failed",
       [](R* r) { r->PostDownloadStoped(5, p2sp::p2sp_err_no_download); },
       head +
           "暂停任务失败：这个下载任务已不存在，请在游戏库中点击该游戏的“下载”重新下载"
           "（已安装游戏的更新请在“我的游戏”中点击该游戏的“更新游戏”）。" +
           failed},
      {"removed", [](R* r) { r->PostDownloadRemoved(5, p2sp::p2sp_err_ok); },
       head + "删除游戏《游戏十一》的下载任务..." + ok},
      {"removed failed",
       [](R* r) { r->PostDownloadRemoved(5, p2sp::p2sp_err_no_download); },
       head +
           "删除任务失败：这个下载任务已不存在，请在游戏库中点击该游戏的“下载”重新下载"
           "（已安装游戏的更新请在“我的游戏”中点击该游戏的“更新游戏”）。" +
           failed},
      {"removed, download gone",
       [](R* r) { r->PostDownloadRemoved(6, p2sp::p2sp_err_ok); }, ""},
      // A download completed with nothing started in this run found its
      // package kept whole.
      {"completed without a start", [](R* r) { r->PostDownloadCompleted(5); },
       head + "游戏《游戏十一》的安装包已在下载目录中，马上为您安装" + ok},
      {"completed without did", [=](R* r) { r->PostDownloadCompleted(none); }, ""},
      {"error", [](R* r) { r->PostDownloadError(5, p2sp::p2sp_err_http_download); },
       head + "任务下载失败，原因：从服务器下载游戏文件失败，请检查网络连接后重试。" +
           failed},
      {"error, folder gone",
       [](R* r) { r->PostDownloadError(5, p2sp::p2sp_err_save_dir_lost); },
       head +
           "任务下载失败，原因：下载目录已不存在，下载已暂停。请恢复下载目录后在“我的游戏"
           "”中继续下载。" +
           failed},
      {"error, folder not writable",
       [](R* r) { r->PostDownloadError(5, p2sp::p2sp_err_save_dir_not_writable); },
       head +
           "任务下载失败，原因：下载目录无法写入（只读或没有权限），下载已暂停。请恢复目"
           "录的写入权限后在“我的游戏”中继续下载。" +
           failed},
      {"error, folder's disk failing",
       [](R* r) { r->PostDownloadError(5, p2sp::p2sp_err_save_dir_io_error); },
       head +
           "任务下载失败，原因：下载目录所在的磁盘读写出错（磁盘故障或网络共享断开），下"
           "载已暂停。请检查磁盘或网络连接后在“我的游戏”中继续下载。" +
           failed},
      // The download goes on: not called failed.
      {"error, list not saved",
       [](R* r) { r->PostDownloadError(5, p2sp::p2sp_err_download_list_not_saved); },
       head +
           "下载列表无法保存（程序目录下的 config "
           "目录只读、没有权限或已不存在），重新启动"
           "客户端后正在进行的下载将不在列表中。请恢复该目录的写入权限。" +
           warning},
      {"error without did", [=](R* r) { r->PostDownloadError(none, p2sp::p2sp_err_ok); },
       head + "任务下载失败，原因：下载任务没有建立，请稍后重试。" + failed},
      {"progress", [](R* r) { r->PostDownloadProgress(5, 0.5f); }, ""},
      {"speed", [](R* r) { r->PostDownloadSpeed(5, 10, 20); }, ""},
      {"total speed", [](R* r) { r->PostTotalSpeed(10, 20); }, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t balloons = trays_.lines().CountPrefix("balloon ");
    c.post(root());
    ASSERT_TRUE(root()->WaitIdle());
    // Nothing reaches the tray from the root's thread.
    EXPECT_EQ(balloons, trays_.lines().CountPrefix("balloon "));
    DeliverPosted();
    if (c.balloon.empty()) {
      EXPECT_EQ(balloons, trays_.lines().CountPrefix("balloon "));
    } else {
      EXPECT_EQ(balloons + 1, trays_.lines().CountPrefix("balloon "));
      EXPECT_EQ(c.balloon, TrayLines().back());
    }
  }
  // A completed download goes to the installer, with or without its game.
  EXPECT_TRUE(debug_.Holds("cvgameAppDelegate::installDownload did 5"));
  EXPECT_TRUE(debug_.Holds("cvgameAppDelegate::installDownload did 4294967295"));
}

TEST_F(AppDelegateActionsTest, AFullDiskWhileAddingShowsTheDiskFullBox) {
  roots_.SetUpEachRoot([](test::FakeRoot* root) {
    root->SetGame(test::GameRecord(11, p2sp::local_not_installed, u"游戏十一"));
    root->SetDownload(test::DownloadRecord(5, 11, p2sp::download_adding));
  });
  Init();
  PathLookRequest request;
  request.path =
      SettingsFile(SettingsFilePath()).ReadText(SettingsKey::kPath).toStdString();
  request.probe_write = true;
  const std::optional<PathLookAnswer> look = PathLook::Start(request)->Wait();
  ASSERT_TRUE(look && look->writable);
  for (p2sp::p2sp_error err : {p2sp::p2sp_err_file_create, p2sp::p2sp_err_reserved_22}) {
    SCOPED_TRACE(err);
    test::ModalDeadline deadline;
    test::ModalDriver driver;
    test::ShownBox box;
    test::ReadNextBox(&driver, &box);
    root()->PostDownloadAdded(5, err);
    ASSERT_TRUE(root()->WaitIdle());
    // The box comes once the look at the download's folder answered.
    EXPECT_TRUE(
        QTest::qWaitFor([&driver] { return driver.pending() == 0; }, test::kWaitMs));
    EXPECT_EQ("cvMessageBoxDiskFull", box.name);
  }
  EXPECT_EQ(0u, trays_.lines().CountPrefix("balloon "));
  // The slot shows the box for these two errors only.
  app_->slot_p2sp_download_error(5, p2sp::p2sp_err_http_download);
}

// A download folder that cannot be written (the kernel's, refused even to
// root) is said to be so, not to be full.
TEST_F(AppDelegateActionsTest, AFolderThatCannotBeWrittenIsNotCalledFull) {
  roots_.SetUpEachRoot([](test::FakeRoot* root) {
    root->SetGame(test::GameRecord(11, p2sp::local_not_installed, u"游戏十一"));
    root->SetDownload(test::DownloadRecord(5, 11, p2sp::download_adding));
  });
  Init();
  ASSERT_TRUE(SettingsFile(SettingsFilePath())
                  .WriteText(SettingsKey::kPath, "/sys/kernel/downloads"));
  // The settings are read on the GUI thread only, also for the callbacks
  // that arrive on the root's thread; the folder is looked at off it.
  test::ScopedDebugChecks checks;
  const test::ShownBox box = BoxOfTheAdd(5, p2sp::p2sp_err_file_create);
  EXPECT_EQ("cvMessagebox", box.name);
  EXPECT_EQ("提示", box.title);
  EXPECT_EQ(
      "下载目录没有写入权限（只读或属于其他用户），请在“设置”中选择一个可以写入的目录。",
      box.text);
  // The same cause for a download that fails later.
  EXPECT_EQ(
      "balloon "
      "Corvina下载器|任务下载失败，原因：下载目录没有写入权限（只读或属于其他用户）"
      "，请在“设置”中选择一个可以写入的目录。|" +
          std::string(kCritical) + "|20000",
      BalloonOfTheError(5, p2sp::p2sp_err_file_create));
  // And for a start that fails the same way.
  size_t balloons = trays_.lines().CountPrefix("balloon ");
  root()->PostDownloadStarted(5, p2sp::p2sp_err_reserved_22);
  ASSERT_TRUE(root()->WaitIdle());
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return trays_.lines().CountPrefix("balloon ") > balloons; }, test::kWaitMs));
  EXPECT_EQ(
      "balloon "
      "Corvina下载器|开始任务失败：下载目录没有写入权限（只读或属于其他用户）"
      "，请在“设置”中选择一个可以写入的目录。|" +
          std::string(kCritical) + "|20000",
      TrayLines().back());
  EXPECT_EQ(std::vector<std::string>(), checks.Failures());
}

// A package file's error is judged by the download's own folder, which may
// differ from the download folder of the settings (changed since the
// download began): the box of a failed add and the balloon of a failed
// download say whether that folder's disk is full or takes no files.
TEST_F(AppDelegateActionsTest, ADownloadsFileErrorIsJudgedByItsOwnFolder) {
  Init();
  test::ScopedTempFolder writable;
  const struct {
    const char* name;
    std::string settings;
    std::string own;
    const char* box;
    const char* cause;
  } kCases[] = {
      {"its own folder takes files", "/sys/kernel/downloads", writable.path() + "/",
       "cvMessageBoxDiskFull", "下载目录所在磁盘空间不足"},
      {"its own folder takes none", writable.path(), "/sys/kernel/downloads/",
       "cvMessagebox", "下载目录没有写入权限（只读或属于其他用户）"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    root()->SetGame(test::GameRecord(11, p2sp::local_not_installed, u"游戏十一"));
    p2sp::download download = test::DownloadRecord(5, 11, p2sp::download_adding);
    download.packages_[0].save_path_ = base::UTF8ToUTF16(c.own);
    root()->SetDownload(download);
    ASSERT_TRUE(SettingsFile(SettingsFilePath())
                    .WriteText(SettingsKey::kPath, QString::fromStdString(c.settings)));
    EXPECT_EQ(c.box, BoxOfTheAdd(5, p2sp::p2sp_err_file_create).name);

    const std::string balloon = BalloonOfTheError(5, p2sp::p2sp_err_file_create);
    EXPECT_NE(std::string::npos,
              balloon.find(std::string("任务下载失败，原因：") + c.cause))
        << balloon;
  }
}

// --- Callbacks from the account client's thread -------------------------------

// Every receiver of the login signal, on the GUI thread, sees the record
// written; the id is widened without sign.
TEST_F(AppDelegateActionsTest, ALoginWritesTheRecordBeforeAnyReceiverRuns) {
  Init();
  const struct {
    int uid;
    quint64 widened;
  } kCases[] = {{123, 123}, {-2, 4294967294u}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.uid);
    user()->reset();
    struct Seen {
      bool gui_thread = false;
      bool logged_in = false;
      QString record_name, name;
      quint64 record_uid = 0;
      qint64 uid = 0;
      int info_userid = 0;
    };
    std::vector<Seen> seen;
    QObject receiver;
    QObject::connect(
        app_, &cvgameAppDelegate::sig_login_onlogin, &receiver,
        [&](au::ErrorCode code, QString name, qint64 uid, size_t status, QVariant info) {
          EXPECT_EQ(au::au_ok, code);
          EXPECT_EQ(0u, status);
          Seen s;
          s.gui_thread = QThread::currentThread() == qApp->thread();
          s.logged_in = user()->isLogined();
          s.record_name = user()->userNick();
          s.record_uid = user()->UID();
          s.name = name;
          s.uid = uid;
          s.info_userid = info.value<au::STRU_AULOGINUSERINFO>().userid;
          seen.push_back(s);
        });
    au::STRU_AULOGINUSERINFO info;
    info.userid = c.uid;
    info.username = Gbk("张三");
    client()->PostLogin(au::au_ok, Gbk("张三"), c.uid, 0, info);
    ASSERT_TRUE(client()->WaitIdle());
    EXPECT_FALSE(user()->isLogined());  // Not from the client's thread.
    DeliverPosted();
    ASSERT_EQ(1u, seen.size());
    EXPECT_TRUE(seen[0].gui_thread);
    EXPECT_TRUE(seen[0].logged_in);
    EXPECT_EQ("张三", seen[0].record_name.toStdString());
    EXPECT_EQ(c.widened, seen[0].record_uid);
    EXPECT_EQ("张三", seen[0].name.toStdString());
    EXPECT_EQ(static_cast<qint64>(c.widened), seen[0].uid);
    EXPECT_EQ(c.uid, seen[0].info_userid);
    EXPECT_EQ("张三", user()->userName().toStdString());
  }
}

TEST_F(AppDelegateActionsTest, TheErrorPolicyClosesReconnectsAndResetsTheRecord) {
  Init();
  const std::string kConnect = "connect 127.0.0.1 29200";
  const struct {
    int pkg_type;
    au::ErrorCode code;
    std::vector<std::string> calls;
  } kCases[] = {
      {-1, au::au_read_header_failed, {"close", kConnect}},
      {0, au::au_connect_failed, {"close"}},
      {4, au::au_send_failed, {"close"}},
      {-1, au::au_unknown_message, {"close"}},
      {-1, au::au_read_body_failed, {"close"}},
      {3, au::au_read_body_failed, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.pkg_type) + " " + std::to_string(c.code));
    LogIn("n", 1);
    const size_t lines = ClientLines().size();
    std::vector<int> errors;
    QObject receiver;
    QObject::connect(
        app_, &cvgameAppDelegate::sig_login_onerror, &receiver,
        [&](int pkg_type, au::ErrorCode, size_t) { errors.push_back(pkg_type); });
    client()->PostError(c.pkg_type, c.code, 0);
    ASSERT_TRUE(client()->WaitIdle());
    DeliverPosted();
    EXPECT_EQ(std::vector<int>{c.pkg_type}, errors);
    EXPECT_EQ(c.calls, From(ClientLines(), lines));
    EXPECT_FALSE(user()->isLogined());
  }
}

TEST_F(AppDelegateActionsTest, TokensAndTheDigestNeverReachTheDebugOutput) {
  Init();
  const std::string digest = Digest("n", "secret");
  EXPECT_TRUE(app_->DoLogin("n", QString::fromStdString(digest)));
  EXPECT_EQ("login n " + digest, ClientLines().back());
  std::vector<std::string> tokens;
  QObject receiver;
  QObject::connect(app_, &cvgameAppDelegate::sig_login_ontoken, &receiver,
                   [&](au::ErrorCode, QString, int gid, QString token, size_t) {
                     tokens.push_back(std::to_string(gid) + " " + token.toStdString());
                   });
  QObject::connect(app_, &cvgameAppDelegate::sig_login_onbussiness_token, &receiver,
                   [&](au::ErrorCode, QString, int gid, QString token, size_t, int id,
                       QString reserved) {
                     tokens.push_back(std::to_string(gid) + " " + token.toStdString() +
                                      " " + std::to_string(id) + " " +
                                      reserved.toStdString());
                   });
  client()->PostToken(au::au_ok, "n", 19, "tok-3f9a7c", 6);
  client()->PostBussinessToken(au::au_ok, "n", 19, "biz-81d2e0", 6, 4, "r");
  ASSERT_TRUE(client()->WaitIdle());
  DeliverPosted();
  EXPECT_EQ((std::vector<std::string>{"19 tok-3f9a7c", "19 biz-81d2e0 4 r"}), tokens);
  EXPECT_TRUE(debug_.Holds("token length: 10"));
  EXPECT_FALSE(debug_.Holds("tok-3f9a7c"));
  EXPECT_FALSE(debug_.Holds("biz-81d2e0"));
  EXPECT_FALSE(debug_.Holds(digest));
}

// --- The real account client against the account-server double ----------------

class NullClientAnalytics : public au::client_analytics {
 public:
  void login(const std::string&, const std::string&) override {}
  void logout(const std::string&) override {}
};

class AppDelegateAccountTest : public AppDelegateActionsTest {
 protected:
  static constexpr char kName[] = "user@example.com";

  void SetUp() override {
    AppDelegateActionsTest::SetUp();
    digest_ = Digest(kName, "123456");
    server_.SetAutoResponder({{kName, {digest_, 77}}});
    services_.create_client = [this](au::client_delagete* delegate) {
      au::client_options options;
      options.analytics = &client_analytics_;
      options.reply_timeout = reply_timeout_;
      return au::create_client(delegate, options);
    };
    services_.destroy_client = [](au::client* client) { au::destroy_client(client); };
    services_.account_port = server_.port();
    roots_.SetUpEachRoot([](test::FakeRoot* root) {
      // Installed, with a program that starts.
      p2sp::game game = test::GameRecord(11, p2sp::local_playable);
      game.exe_path_ = u"/bin/true";
      root->SetGame(game);
    });
  }

  // Watches the login results from now on.
  void WatchLogins() {
    QObject::connect(
        app_, &cvgameAppDelegate::sig_login_onlogin, &receiver_,
        [this](au::ErrorCode code, QString, qint64 uid, size_t status, QVariant) {
          logins_.push_back(std::to_string(code) + " " + std::to_string(status) + " " +
                            std::to_string(uid));
        });
  }

  // Watches the account errors from now on, as "<pkg_type> <code>".
  void WatchErrors() {
    QObject::connect(
        app_, &cvgameAppDelegate::sig_login_onerror, &receiver_,
        [this](int pkg_type, au::ErrorCode code, size_t) {
          errors_.push_back(std::to_string(pkg_type) + " " + std::to_string(code));
        });
  }

  // Logs in with |digest| and waits for the result.
  void LogInWith(const std::string& digest) {
    const size_t results = logins_.size();
    EXPECT_TRUE(app_->DoLogin(kName, QString::fromStdString(digest)));
    EXPECT_TRUE(QTest::qWaitFor([&] { return logins_.size() > results; }, test::kWaitMs));
  }

  test::AccountServerDouble server_;
  NullClientAnalytics client_analytics_;
  std::chrono::milliseconds reply_timeout_ = au::kDefaultReplyTimeout;
  std::string digest_;
  QObject receiver_;
  std::vector<std::string> logins_;
  std::vector<std::string> errors_;
};

constexpr char AppDelegateAccountTest::kName[];

TEST_F(AppDelegateAccountTest, LogsInWithTheDigestOfTheCredentialTable) {
  EXPECT_EQ("863b47a7acce633fa3bc0cca2e04570b", digest_);
  Init();
  WatchLogins();
  LogInWith(digest_);
  EXPECT_EQ((std::vector<std::string>{"0 0 77"}), logins_);
  EXPECT_TRUE(user()->isLogined());
  EXPECT_EQ(kName, user()->userNick().toStdString());
  EXPECT_EQ(77u, user()->UID());
  const std::vector<test::AccountRequest> requests = server_.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(digest_, requests[0].Text("password"));
}

// A refused login shows the text of the status the server answered, the
// wrong password's as refused by the server, the others scripted.
TEST_F(AppDelegateAccountTest, ARefusedLoginShowsTheTextOfItsStatus) {
  const struct {
    int status;  // scripted; -1: the wrong password
    const char* result;
    const char* text;
  } kCases[] = {
      {-1, "10 2 0", "对不起，您输入的用户名或密码有误，请重新输入。"},
      {5, "10 5 0", "对不起，您输入的用户名或密码有误，请重新输入。"},
      {10, "10 10 0", "服务器忙请稍后再试"},
      {1, "10 1 0", "该用户已在别处登陆！请稍后再试。"},
      {11, "10 11 0", "亲，您尝试登陆次数过多，歇一会儿再好好想想，5分钟后再登陆吧！"},
  };
  Init();
  WatchLogins();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    if (c.status >= 0) {
      const uint32_t status = c.status;
      server_.SetResponder([status](const test::AccountRequest& request) {
        return request.type == 2
                   ? test::account_wire::Frame(
                         3, test::account_wire::LoginRepBody(kName, 0, status))
                   : std::string();
      });
    }
    test::ModalDeadline deadline;
    test::ModalDriver driver;
    test::ShownBox box;
    test::ReadNextBox(&driver, &box);
    LogInWith(Digest(kName, "wrong"));
    EXPECT_EQ(c.result, logins_.back());
    EXPECT_TRUE(QTest::qWaitFor([&] { return driver.pending() == 0; }, test::kWaitMs));
    EXPECT_EQ("cvMessagebox", box.name);
    EXPECT_EQ("登陆失败", box.title);
    EXPECT_EQ(c.text, box.text);
    EXPECT_FALSE(user()->isLogined());
  }
}

// The server drops the connection: the client is closed and connects again,
// the record is reset, and a login goes through on the new connection.
TEST_F(AppDelegateAccountTest, ADroppedConnectionReconnectsAndLogsOut) {
  Init();
  WatchLogins();
  LogInWith(digest_);
  ASSERT_TRUE(user()->isLogined());
  WatchErrors();
  cvgame30* window = app_->getMainWindow();
  window->setAnimationDuration(1);
  QPushButton* login_button = window->findChild<QPushButton*>("pushButton_Login");
  ASSERT_NE(nullptr, login_button);
  // The header shows the logged-in form: the login button out of sight.
  EXPECT_TRUE(QTest::qWaitFor([&] { return login_button->pos() == QPoint(70, -30); },
                              test::kWaitMs));
  ASSERT_TRUE(server_.CloseConnection());
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return server_.connections() == 2 && !errors_.empty(); }, test::kWaitMs));
  EXPECT_EQ((std::vector<std::string>{"-1 6"}), errors_);
  EXPECT_FALSE(user()->isLogined());
  // Back to the logged-out header.
  EXPECT_TRUE(QTest::qWaitFor([&] { return login_button->pos() == QPoint(70, 40); },
                              test::kWaitMs));
  LogInWith(digest_);
  EXPECT_EQ("0 0 77", logins_.back());
  EXPECT_TRUE(user()->isLogined());
  EXPECT_EQ(2, server_.requests().back().connection);
  EXPECT_EQ(1u, errors_.size());
}

// A launch of game 11 (application 19) while logged in asks for a token; the
// reply reaches the GUI thread's receivers; neither the token nor the digest
// was written to the debug output.
TEST_F(AppDelegateAccountTest, ATokenReplyReachesTheLauncherSide) {
  Init();
  WatchLogins();
  LogInWith(digest_);
  ASSERT_TRUE(user()->isLogined());
  std::vector<std::string> tokens;
  QObject receiver;
  QObject::connect(
      app_, &cvgameAppDelegate::sig_login_ontoken, &receiver,
      [&](au::ErrorCode code, QString name, int app_id, QString token, size_t status) {
        tokens.push_back(std::to_string(code) + " " + name.toStdString() + " " +
                         std::to_string(app_id) + " " + token.toStdString() + " " +
                         std::to_string(status));
      });
  EXPECT_TRUE(app_->LaunchGame(11));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !tokens.empty(); }, test::kWaitMs));
  const std::string token = std::string("token-") + kName + "-19";
  EXPECT_EQ((std::vector<std::string>{std::string("0 ") + kName + " 19 " + token + " 6"}),
            tokens);
  EXPECT_EQ("start_game 11 logined:1,uid:77", analytics_.lines.back());
  EXPECT_TRUE(debug_.Holds("GameLauncher::NoteTokenRequest aid: 19"));
  EXPECT_FALSE(debug_.Holds(token));
  EXPECT_FALSE(debug_.Holds(digest_));
}

// The server takes the token request of a launch and never answers it: at
// the reply deadline the request is dropped (no late token can start the
// game), the session ends as on a dropped connection, the client connects
// again, and a login goes through on the new connection.
TEST_F(AppDelegateAccountTest, ATokenRequestTheServerNeverAnswersIsGivenUp) {
  reply_timeout_ = std::chrono::milliseconds(1000);
  Init();
  WatchLogins();
  LogInWith(digest_);
  ASSERT_TRUE(user()->isLogined());
  WatchErrors();
  server_.SetResponder([](const test::AccountRequest&) { return std::string(); });
  EXPECT_TRUE(app_->LaunchGame(11));
  EXPECT_EQ(1, app_->getGameLauncher()->PendingTokenRequests(19));
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return server_.connections() == 2 && !errors_.empty(); }, test::kWaitMs));
  EXPECT_EQ((std::vector<std::string>{"-1 6"}), errors_);
  EXPECT_EQ(0, app_->getGameLauncher()->PendingTokenRequests(19));
  EXPECT_FALSE(user()->isLogined());
  server_.SetAutoResponder({{kName, {digest_, 77}}});
  LogInWith(digest_);
  EXPECT_EQ("0 0 77", logins_.back());
  EXPECT_EQ(2, server_.requests().back().connection);
  EXPECT_EQ(1u, errors_.size());
}

// The remembered name and password log in 100 ms after start, once, after
// the connect.
TEST_F(AppDelegateActionsTest, TheRememberedAccountLogsInOnceAfterStart) {
  const QString name = "user@example.com";
  PasswordCipher cipher;
  SettingsFile settings(SettingsFilePath());
  ASSERT_TRUE(settings.WriteText(SettingsKey::kLoginId, name));
  ASSERT_TRUE(settings.WriteText(SettingsKey::kLoginEncode,
                                 EncodeRememberedPassword("123456", &cipher)));
  ASSERT_TRUE(settings.WriteBool(SettingsKey::kLoginAutoLogin, true));
  Init();
  const std::string login = "login user@example.com 863b47a7acce633fa3bc0cca2e04570b";
  EXPECT_TRUE(QTest::qWaitFor([&] { return clients_.lines().CountPrefix("login ") == 1; },
                              test::kWaitMs));
  // No second one comes later.
  QTest::qWait(300);
  const std::vector<std::string> lines = ClientLines();
  EXPECT_EQ(1u, clients_.lines().CountPrefix("login "));
  const auto connect = std::find(lines.begin(), lines.end(), "connect 127.0.0.1 29200");
  const auto logged = std::find(lines.begin(), lines.end(), login);
  ASSERT_NE(lines.end(), logged);
  EXPECT_LT(connect, logged);
}

}  // namespace
