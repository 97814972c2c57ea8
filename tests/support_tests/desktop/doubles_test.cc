// The doubles of the desktop program's tests: the P2SP root, the account
// client, the tray and the modal-widget driver.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "base/utf_string_conversions.h"
#include "cvgame30/app_services.h"
#include "gmock/gmock.h"
#include "gtest/gtest-spi.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/callback_thread.h"
#include "tests/desktop_support/fake_account_client.h"
#include "tests/desktop_support/fake_root.h"
#include "tests/desktop_support/modal_driver.h"
#include "tests/desktop_support/recording_tray.h"
#include "tests/desktop_support/wait_for.h"

namespace test {
namespace {

using ::testing::ElementsAre;

class RecordingRootDelegate : public p2sp::interface_root_delegate, public LineRecorder {
 public:
  void on_initialize_progress(p2sp::p2sp_error err,
                              unsigned step,
                              unsigned total) override {
    Record("progress " + std::to_string(err) + " " + std::to_string(step) + "/" +
           std::to_string(total));
  }
  void on_download_added(p2sp::did id, p2sp::p2sp_error err) override {
    Record("added " + std::to_string(id) + " " + std::to_string(err));
  }
  void on_download_started(p2sp::did id, p2sp::p2sp_error err) override {
    Record("started " + std::to_string(id) + " " + std::to_string(err));
  }
  void on_download_stoped(p2sp::did id, p2sp::p2sp_error err) override {
    Record("stoped " + std::to_string(id) + " " + std::to_string(err));
  }
  void on_download_removed(p2sp::did id, p2sp::p2sp_error err) override {
    Record("removed " + std::to_string(id) + " " + std::to_string(err));
  }
  void on_download_completed(p2sp::did id) override {
    Record("completed " + std::to_string(id));
  }
  void on_download_error(p2sp::did id, p2sp::p2sp_error err) override {
    Record("error " + std::to_string(id) + " " + std::to_string(err));
  }
  void on_download_progress(p2sp::did id, float ratio) override {
    Record("progress of " + std::to_string(id) + " " + std::to_string(ratio));
  }
  void on_download_speed(p2sp::did id, unsigned download, unsigned upload) override {
    Record("speed " + std::to_string(id) + " " + std::to_string(download) + " " +
           std::to_string(upload));
  }
  void on_total_speed(unsigned download, unsigned upload) override {
    Record("total " + std::to_string(download) + " " + std::to_string(upload));
  }
};

p2sp::game Game(p2sp::gid id, int class_id, int local_state, bool hidden = false) {
  p2sp::game game;
  game.gid_ = id;
  game.class_ = class_id;
  game.local_state_ = local_state;
  game.ishide_ = hidden;
  game.name_ = base::UTF8ToUTF16("game " + std::to_string(id));
  return game;
}

p2sp::download Download(p2sp::did id, p2sp::gid game, int status, bool pre = false) {
  p2sp::download download;
  download.did_ = id;
  download.gid_ = game;
  download.status_ = status;
  download.pre_ = pre;
  return download;
}

// Games 1-5 in local states 0-4, 6 hidden and playable; 1 downloads (did 10,
// downloading), 2 waits (did 20), 3 has a completed download (did 30), 5 a
// stopped pre-download (did 50).
void ScriptCatalogue(FakeRoot* root) {
  for (int state = 0; state <= 4; ++state)
    root->SetGame(Game(state + 1, state % 2, state));
  root->SetGame(Game(6, 0, p2sp::local_playable, /*hidden=*/true));
  p2sp::download downloading = Download(10, 1, p2sp::download_downloading);
  downloading.size_ = 400;
  downloading.progress_.verified_ = 100;
  root->SetDownload(downloading);
  root->SetDownload(Download(20, 2, p2sp::download_waiting));
  root->SetDownload(Download(30, 3, p2sp::download_completed));
  root->SetDownload(Download(50, 5, p2sp::download_stopped, /*pre=*/true));
}

TEST(FakeRootTest, AnswersTheGameTestsFromLocalStatesAndDownloads) {
  RecordingRootDelegate delegate;
  FakeRoot root(&delegate);
  ScriptCatalogue(&root);
  struct Case {
    p2sp::gid id;
    bool not_installed, need_upgrade, playable, has_download, has_waiting;
  } cases[] = {
      {1, true, false, false, true, false},   {2, false, true, false, true, true},
      {3, false, false, false, false, false}, {4, false, false, false, false, false},
      {5, false, false, true, true, false},   {7, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.not_installed, root.game_not_installed(c.id));
    EXPECT_EQ(c.need_upgrade, root.game_need_upgrade(c.id));
    EXPECT_EQ(c.playable, root.game_playable(c.id));
    EXPECT_EQ(c.has_download, root.game_has_download(c.id));
    EXPECT_EQ(c.has_waiting, root.game_has_waiting_download(c.id));
  }
}

TEST(FakeRootTest, AnswersListsAndRecordsAsTheRootDoes) {
  RecordingRootDelegate delegate;
  FakeRoot root(&delegate);
  ScriptCatalogue(&root);
  EXPECT_THAT(root.get_game_list(), ElementsAre(1, 2, 3, 4, 5, 6));
  EXPECT_THAT(root.get_local_game_list(), ElementsAre(2, 3, 4, 5));
  EXPECT_THAT(root.get_class_game_list(1)[1], ElementsAre(2, 4));
  EXPECT_EQ(1u, root.get_class_game_list(9).count(9));

  std::vector<p2sp::gid> downloading;
  EXPECT_FALSE(root.get_downloading_gid_list(&downloading));
  EXPECT_THAT(downloading, ElementsAre(1));
  std::vector<p2sp::did> dids;
  EXPECT_TRUE(root.get_did_list(&dids));
  EXPECT_THAT(dids, ElementsAre(10, 20, 50));
  std::string count = "0";
  EXPECT_TRUE(root.query_value(0, &count));
  EXPECT_EQ("3", count);
  EXPECT_FALSE(root.query_value(1, &count));

  p2sp::did did = 0;
  EXPECT_FALSE(root.get_did(5, false, &did));
  EXPECT_TRUE(root.get_did(5, true, &did));
  EXPECT_EQ(50u, did);
  float ratio = -1;
  EXPECT_TRUE(root.get_download_progress(1, &ratio));
  EXPECT_FLOAT_EQ(0.25f, ratio);
  EXPECT_FALSE(root.get_download_progress(4, &ratio));
  EXPECT_FLOAT_EQ(0.25f, ratio);
  EXPECT_TRUE(root.is_download_started(30));
  EXPECT_TRUE(root.is_download_stopped(50));
  EXPECT_FALSE(root.is_download_downloading(99));
  p2sp::game game;
  EXPECT_TRUE(root.get_game(2, &game));
  EXPECT_EQ(base::UTF8ToUTF16("game 2"), game.name_);

  root.SetAddTaskAnswer(4, 40, p2sp::p2sp_err_ok);
  p2sp::p2sp_error err = p2sp::p2sp_err_cancelled;
  EXPECT_EQ(40u, root.add_task(4, false, &err));
  EXPECT_EQ(p2sp::p2sp_err_ok, err);
  EXPECT_EQ(p2sp::k_no_did, root.add_task(8, true, &err));
  EXPECT_EQ(p2sp::p2sp_err_no_game, err);
  root.SetInstallIndex(10, 2, true);
  int index = 0;
  EXPECT_TRUE(root.get_install_index(10, &index));
  EXPECT_EQ(2, index);
  EXPECT_FALSE(root.get_install_index(20, &index));
  EXPECT_EQ(-1, index);

  root.start_task(10);
  root.delete_task(20, p2sp::p2sp_err_ok);
  root.stop_all_tasks();
  root.set_default_save_path(base::UTF8ToUTF16("/home/u/游戏"));
  root.set_max_download_speed(102400);
  EXPECT_TRUE(root.refresh_game(3));
  EXPECT_FALSE(root.refresh_game(7));
  EXPECT_THAT(
      root.lines().Lines(),
      ElementsAre("add_task 4 0", "add_task 8 1", "start_task 10", "delete_task 20 0",
                  "stop_all_tasks", "set_default_save_path /home/u/游戏",
                  "set_max_download_speed 102400", "refresh_game 3", "refresh_game 7"));
}

TEST(FakeRootTest, CallsTheDelegateFromItsOwnThreadInPostingOrder) {
  RecordingRootDelegate delegate;
  FakeRoot root(&delegate);
  root.PostDownloadAdded(7, p2sp::p2sp_err_ok);
  root.PostDownloadStarted(7, p2sp::p2sp_err_queued);
  root.PostDownloadCompleted(7);
  root.PostTotalSpeed(300, 20);
  ASSERT_TRUE(root.WaitIdle());
  EXPECT_THAT(delegate.Lines(),
              ElementsAre("added 7 0", "started 7 25", "completed 7", "total 300 20"));
  EXPECT_TRUE(delegate.AllOnOtherThreads());
  EXPECT_NE(std::this_thread::get_id(), root.callback_thread_id());
}

TEST(FakeRootTest, InitializeWaitsForItsReleaseAndReportsItsSteps) {
  RecordingRootDelegate delegate;
  FakeRoot root(&delegate);
  root.SetInitializeSteps({{p2sp::p2sp_err_ok, 1, 3}, {p2sp::p2sp_err_ok, 0, 0}},
                          p2sp::p2sp_err_ok);
  root.BlockInitialize();
  bool result = false;
  std::thread start([&] { result = root.initialize(); });
  ASSERT_TRUE(root.WaitUntilInitializing());
  EXPECT_THAT(delegate.Lines(), ElementsAre("progress 0 1/3", "progress 0 0/0"));
  EXPECT_THAT(root.lines().Lines(), ElementsAre("initialize"));
  root.ReleaseInitialize();
  start.join();
  EXPECT_TRUE(result);
  EXPECT_EQ("progress 0 1/1", delegate.Lines().back());
  EXPECT_THAT(root.lines().Lines(), ElementsAre("initialize", "initialize done"));
}

TEST(FakeRootTest, UninitializeReleasesABlockedInitializeAndWaitsForIt) {
  RecordingRootDelegate delegate;
  FakeRoot root(&delegate);
  root.SetInitializeSteps({}, p2sp::p2sp_err_engine_load);
  root.BlockInitialize();
  std::atomic<bool> result{true};
  std::thread start([&] { result = root.initialize(); });
  ASSERT_TRUE(root.WaitUntilInitializing());
  EXPECT_TRUE(root.uninitialize());
  EXPECT_THAT(root.lines().Lines(),
              ElementsAre("initialize", "uninitialize", "initialize done"));
  start.join();
  EXPECT_FALSE(result);
  EXPECT_THAT(delegate.Lines(), ElementsAre("progress 9 1/1"));
}

TEST(FakeRootTest, FactoryFillsTheServicesAndTakesBackOnlyItsRoots) {
  FakeRootFactory factory;
  factory.SetUpEachRoot([](FakeRoot* root) { root->SetGame(Game(1, 0, 4)); });
  AppServices services;
  factory.Services(&services);
  RecordingRootDelegate delegate;
  p2sp::interface_root* root = services.create_root(&delegate);
  ASSERT_EQ(factory.root(), root);
  EXPECT_TRUE(root->game_playable(1));
  root->uninitialize();

  RecordingRootDelegate other_delegate;
  FakeRoot foreign(&other_delegate);
  EXPECT_NONFATAL_FAILURE(services.release_root(&foreign), "did not make");
  services.release_root(root);
  EXPECT_EQ(nullptr, factory.root());
  EXPECT_THAT(factory.lines().Lines(),
              ElementsAre("create_root", "uninitialize", "release_root"));
}

class RecordingAccountDelegate : public au::client_delagete, public LineRecorder {
 public:
  void on_logout(au::ErrorCode code,
                 const std::string& username,
                 size_t status) override {
    Record("logout " + std::to_string(code) + " " + username + " " +
           std::to_string(status));
  }
  void on_login(au::ErrorCode code,
                const std::string& username,
                int userid,
                size_t status,
                au::STRU_AULOGINUSERINFO* info) override {
    Record("login " + std::to_string(code) + " " + username + " " +
           std::to_string(userid) + " " + std::to_string(status) + " " + info->nickname);
  }
  void on_token(au::ErrorCode code,
                const std::string& username,
                int gameid,
                const std::string& token,
                size_t status) override {
    Record("token " + std::to_string(code) + " " + username + " " +
           std::to_string(gameid) + " " + token + " " + std::to_string(status));
  }
  void on_bussiness_token(au::ErrorCode,
                          const std::string&,
                          int,
                          const std::string&,
                          size_t,
                          int,
                          const std::string&) override {
    Record("bussiness token");
  }
  void on_error(int pkg_type, au::ErrorCode code, size_t errcode) override {
    Record("error " + std::to_string(pkg_type) + " " + std::to_string(code) + " " +
           std::to_string(errcode));
  }
};

TEST(FakeAccountClientTest, RecordsCallsWithNonAsciiBytesEscaped) {
  RecordingAccountDelegate delegate;
  FakeAccountClient client(&delegate);
  client.connect("127.0.0.1", 29200);
  client.login("\xd5\xc5user", "0123abcd");
  client.request_token(0, "user", 42, "", "", 7);
  client.logout("user");
  client.noop();
  client.close(0);
  EXPECT_THAT(client.lines().Lines(),
              ElementsAre("connect 127.0.0.1 29200", "login \\xd5\\xc5user 0123abcd",
                          "request_token 0 user 42   7", "logout user", "noop", "close"));
}

TEST(FakeAccountClientTest, DeliversRepliesFromItsOwnThread) {
  RecordingAccountDelegate delegate;
  FakeAccountClient client(&delegate);
  au::STRU_AULOGINUSERINFO info;
  info.nickname = "nick";
  client.PostLogin(au::au_ok, "user", 42, 0, info);
  client.PostToken(au::au_refused, "user", 7, "", 5);
  client.PostLogout(au::au_ok, "user", 3);
  client.PostError(0, au::au_connect_failed, 0);
  ASSERT_TRUE(client.WaitIdle());
  EXPECT_THAT(delegate.Lines(),
              ElementsAre("login 0 user 42 0 nick", "token 10 user 7  5",
                          "logout 0 user 3", "error 0 1 0"));
  EXPECT_TRUE(delegate.AllOnOtherThreads());
}

TEST(FakeAccountClientTest, FactoryDestroysOnlyItsOwnClients) {
  FakeAccountClientFactory factory;
  AppServices services;
  factory.Services(&services);
  RecordingAccountDelegate delegate;
  au::client* client = services.create_client(&delegate);
  ASSERT_EQ(factory.client(), client);
  client->connect("127.0.0.1", 29200);
  FakeAccountClient foreign(&delegate);
  EXPECT_NONFATAL_FAILURE(services.destroy_client(&foreign), "did not make");
  services.destroy_client(client);
  EXPECT_EQ(nullptr, factory.client());
  EXPECT_THAT(factory.lines().Lines(),
              ElementsAre("create_client", "connect 127.0.0.1 29200", "destroy_client"));
}

// What a destroyed fake relies on: calls still queued when it stops are
// dropped, the running one is waited for.
TEST(CallbackThreadTest, StopDropsQueuedCallsAndWaitsForTheRunningOne) {
  CallbackThread thread;
  std::atomic<bool> entered{false}, second{false};
  thread.Post([&] {
    entered = true;
    ASSERT_TRUE(WaitFor([&] { return thread.stopping(); }));
  });
  thread.Post([&] { second = true; });
  ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
  thread.Stop();
  EXPECT_FALSE(second);
}

TEST(RecordingTrayTest, RecordsWhatTheTrayIsAskedAndKeepsItsMenu) {
  TrayMaker maker;
  AppServices services;
  maker.Services(&services);
  auto* parent = new QObject;
  TrayPresenter* tray = services.make_tray(parent);
  ASSERT_EQ(maker.tray(), tray);
  QMenu menu;
  tray->setContextMenu(&menu);
  tray->setToolTip(QString::fromUtf8("下载中: 2"));
  tray->show();
  tray->showMessage("Title", "Text", QSystemTrayIcon::Warning, 3000);
  EXPECT_EQ(&menu, tray->contextMenu());
  EXPECT_THAT(maker.lines().Lines(), ElementsAre("menu", "tooltip 下载中: 2", "show",
                                                 "balloon Title|Text|2|3000"));
  delete parent;
  EXPECT_EQ(nullptr, maker.tray());
}

// A dialog with two named buttons: "ok" accepts, "cancel" rejects.
class TwoButtonDialog : public QDialog {
 public:
  TwoButtonDialog() {
    auto* ok = new QPushButton("OK", this);
    ok->setObjectName("ok");
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto* cancel = new QPushButton("Cancel", this);
    cancel->setObjectName("cancel");
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  }
};

TEST(ModalDriverTest, ClicksANamedButtonOfAMessageBoxAndOfADialog) {
  ModalDriver driver;
  QMessageBox box(QMessageBox::Question, "Question", "Go?");
  box.addButton("Yes", QMessageBox::YesRole)->setObjectName("yes");
  QAbstractButton* no = box.addButton("No", QMessageBox::NoRole);
  no->setObjectName("no");
  driver.ClickWhenModal("no");
  box.exec();
  EXPECT_EQ(no, box.clickedButton());

  TwoButtonDialog dialog;
  driver.ClickWhenModal("ok");
  EXPECT_EQ(QDialog::Accepted, dialog.exec());
  EXPECT_EQ(0u, driver.pending());
}

TEST(ModalDriverTest, PressesEscapeClosesAndRunsOnTheModalWidget) {
  ModalDriver driver;
  TwoButtonDialog dialog;
  driver.KeyWhenModal(Qt::Key_Escape);
  EXPECT_EQ(QDialog::Rejected, dialog.exec());

  dialog.setResult(QDialog::Accepted);
  driver.CloseWhenModal();
  EXPECT_EQ(QDialog::Rejected, dialog.exec());

  QWidget* seen = nullptr;
  driver.RunWhenModal([&](QWidget* modal) {
    seen = modal;
    static_cast<QDialog*>(modal)->done(7);
  });
  EXPECT_EQ(7, dialog.exec());
  EXPECT_EQ(&dialog, seen);
}

TEST(ModalDriverTest, AnswersAModalRunStartedByAClick) {
  ModalDriver driver;
  TwoButtonDialog dialog;
  int nested_result = -1;
  QObject::connect(dialog.findChild<QPushButton*>("cancel"), &QPushButton::clicked, [&] {
    TwoButtonDialog nested;
    nested_result = nested.exec();
  });
  driver.ClickWhenModal("cancel");
  driver.ClickWhenModal("ok");
  EXPECT_EQ(QDialog::Rejected, dialog.exec());
  EXPECT_EQ(QDialog::Accepted, nested_result);
}

TEST(ModalDriverTest, AMissingButtonFailsAndRejectsTheDialog) {
  TwoButtonDialog dialog;
  EXPECT_NONFATAL_FAILURE(
      {
        ModalDriver driver;
        driver.ClickWhenModal("missing", std::chrono::milliseconds(50));
        EXPECT_EQ(QDialog::Rejected, dialog.exec());
      },
      "click missing");
}

// The deadline times each modal run from its own start: a run nobody ends
// is rejected once it has been open that long, and the test fails.
TEST(ModalDeadlineTest, RejectsAModalRunOpenPastTheLimit) {
  TwoButtonDialog dialog;
  EXPECT_NONFATAL_FAILURE(
      {
        ModalDeadline deadline(1);
        EXPECT_EQ(QDialog::Rejected, dialog.exec());
      },
      "a modal run was still open");
}

// A dialog only shown (for a look or a screenshot) is no modal run: it stays
// however long the test takes, and a later run has its whole allowance.
TEST(ModalDeadlineTest, LeavesAShownDialogAndTimesALaterRunFromItsStart) {
  ModalDeadline deadline(1);
  TwoButtonDialog shown;
  shown.show();
  QTest::qWait(1500);
  EXPECT_TRUE(shown.isVisible());
  shown.hide();

  ModalDriver driver;
  TwoButtonDialog run;
  driver.ClickWhenModal("ok");
  EXPECT_EQ(QDialog::Accepted, run.exec());
}

}  // namespace
}  // namespace test
