// The main window inside the application object with the fakes (scripted
// root, account client, recording tray): its form, the view machine's
// transitions, the header's logged-in and logged-out forms, the game pages,
// the background debounce, activation and closing. Slides are shortened to
// 1 ms and awaited until every animation has stopped.
#include "cvgame30/main_window.h"

#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWebFrame>

#include "cvgame30/allgame_pane.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/footer_pane.h"
#include "cvgame30/login_pane.h"
#include "cvgame30/mygame_pane.h"
#include "cvgame30/mygame_row.h"
#include "cvgame30/user_manager.h"
#include "cvgame30/web_page.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/desktop_services_recorder.h"
#include "tests/desktop_support/modal_driver.h"
#include "tests/desktop_support/qt_wait.h"

namespace {

const char kEventPage[] = "data:text/html,event";
// These three use the loopback address, so a load or an open that slips through stays on this
// machine. The tests compare only the addresses, which need no server to answer.
const char kRegisterPage[] = "http://127.0.0.1:9/register";
const char kPayPage[] = "http://127.0.0.1:9/pay";
const char kServicePage[] = "http://127.0.0.1:9/service";
const char kMainBackground[] = ":/img/Resources/img/cvgame_main_bkg.png";
const char kAllgameBackground[] = ":/img/Resources/img/cvgame_allgame_bkg.png";

// The Part's placement table, restated.
struct Placement {
  // Put into the trace by ExpectPlacement(), so a failed comparison tells which view was expected.
  const char* name;
  // Positions are relative to the parent widget. An x of -1000 lies one whole window width (1000)
  // to the left, which is where a pane that is not in use is parked.
  QPoint login;
  QPoint mygame;
  QPoint allgame;
  // A full rectangle, because the size is checked as well. Next to my games it starts at 244 and
  // is 756 wide, ending at the window's right edge (1000); 81 + 542 = 623 is the top of the
  // footer.
  QRect web;
};
const Placement kLogin{"login", {0, 81}, {-1000, 81}, {-1000, 81}, {-1000, 81, 756, 542}};
const Placement kMygame{"my games",
                        {-1000, 81},
                        {0, 81},
                        {-1000, 81},
                        {244, 81, 756, 542}};
const Placement kAllgame{"all games",
                         {-1000, 81},
                         {-1000, 81},
                         {0, 81},
                         {-1000, 81, 756, 542}};

// Counts the style changes of one widget.
class StyleChanges : public QObject {
 public:
  // Counting starts here, so style changes delivered to the widget during SetUp() are not
  // included.
  explicit StyleChanges(QWidget* widget) { widget->installEventFilter(this); }
  int count() const { return count_; }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::StyleChange)
      ++count_;
    // False lets the event go on to the widget; true would swallow the style change that is being
    // counted.
    return false;
  }

 private:
  int count_ = 0;
};

// googletest builds a new fixture for each test, so every test starts with its own application,
// window and fake records. Within one test the window is shared by all table rows, which is why
// the loops below bring it back to a known view first.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fakes_.ok());
    // Replaced before Init(), so that everything Init() builds can already see the test pages. The
    // default values are kept for all fields but the four pages.
    fakes_.services().deployment_values = [] {
      DeploymentValues values = DefaultDeploymentValues();
      values.event_page = kEventPage;
      values.register_page = kRegisterPage;
      values.pay_page = kPayPage;
      values.service_page = kServicePage;
      return values;
    };
    ASSERT_TRUE(fakes_.Init());
    app_ = fakes_.app();
    window_ = app_->getMainWindow();
    ASSERT_NE(nullptr, window_);
    window_->setAnimationDuration(1);
    Settle();
  }

  template <typename T>
  T* Child(const char* name) {
    // ASSERT_* works only in functions returning void, so a missing child is recorded with
    // EXPECT_NE and the null pointer still goes back to the caller.
    T* child = window_->findChild<T*>(name);
    EXPECT_NE(nullptr, child) << name;
    return child;
  }
  template <typename T>
  T* Pane() {
    // Looks up by type alone and takes the first match, so it suits types of which the window has
    // a single instance. Use Child() with an object name for labels and buttons.
    T* pane = window_->findChild<T*>();
    EXPECT_NE(nullptr, pane);
    return pane;
  }
  QPushButton* Button(const char* name) { return Child<QPushButton>(name); }
  cvGameWebPage* Web() { return Child<cvGameWebPage>("EventPage"); }
  // The requested address is known as soon as a load is asked for, even if the page never arrives.
  // This lets tests check the loopback pages without waiting for a load.
  QUrl WebAddress() { return Web()->page()->mainFrame()->requestedUrl(); }

  // Runs the queued work and waits until no slide runs any more.
  void Settle() {
    // Queued calls may be what starts a slide, so they run first; otherwise the wait could find
    // the window still before anything has moved. The debounced background is not covered here,
    // and tests that need it wait for the style sheet themselves.
    QCoreApplication::processEvents();
    EXPECT_TRUE(test::WaitUntilStill(window_));
  }

  // Compares end positions, so call it after Settle(); during a slide the panes are somewhere in
  // between.
  void ExpectPlacement(const Placement& expected) {
    SCOPED_TRACE(expected.name);
    EXPECT_EQ(expected.login, Pane<MainLoginWidget>()->pos());
    EXPECT_EQ(expected.mygame, Pane<MainMygameWidget>()->pos());
    EXPECT_EQ(expected.allgame, Pane<MainAllgameWidget>()->pos());
    EXPECT_EQ(expected.web, Web()->geometry());
  }

  // Installed games in the root, listed by the my-games pane.
  static p2sp::game InstalledGame(p2sp::gid id) {
    p2sp::game game;
    game.gid_ = id;
    game.local_state_ = p2sp::local_playable;
    return game;
  }
  void ListInstalledGames(const std::vector<p2sp::gid>& ids) {
    for (p2sp::gid id : ids)
      fakes_.roots().root()->SetGame(InstalledGame(id));
    // The records must be in the root before this call, since the pane takes its rows from there.
    // With {5, 6} it ends up with two rows.
    Pane<MainMygameWidget>()->InitData();
  }

  void Click(const char* button) {
    Button(button)->click();
    Settle();
  }

  void LogIn(const char* nick) {
    // The record is filled before the slot is called: the nick is not among the slot's arguments,
    // yet the header shows it masked. The slot is called directly, without a request to the
    // account client.
    UserManager* user = app_->getUserManager();
    user->setUserName("user");
    user->setUserNick(QString::fromUtf8(nick));
    user->setUID(123);
    window_->slot_login_onlogin(au::au_ok, "user", 123, 0, QVariant());
    Settle();
  }

  // Header positions: login, register, welcome, nick, logout.
  std::vector<QPoint> Header() {
    // The order must match kLoggedOutHeader and kLoggedInHeader, which are compared element by
    // element.
    return {Button("pushButton_Login")->pos(), Button("pushButton_Reg")->pos(),
            Child<QLabel>("label_welcome")->pos(), Child<QLabel>("label_username")->pos(),
            Button("pushButton_logout")->pos()};
  }
  // Between the two states only y changes: a negative y places the widget above the top edge.
  // Logged out, login and register are in view; logged in, they move to -30 and the other three
  // come down.
  const std::vector<QPoint> kLoggedOutHeader{{70, 40},
                                             {70, 10},
                                             {83, -30},
                                             {125, -30},
                                             {217, -28}};
  const std::vector<QPoint> kLoggedInHeader{{70, -30},
                                            {70, -30},
                                            {83, 30},
                                            {125, 30},
                                            {217, 28}};

  test::AppWithFakes fakes_;
  // Both pointers are taken from fakes_ in SetUp() and are not deleted here.
  cvgameAppDelegate* app_ = nullptr;
  cvgame30* window_ = nullptr;
};

// The first two characters, three asterisks, then the last character. Short nicks reuse
// characters: "a" supplies both ends and gives "a***a", while an empty nick leaves just the
// asterisks. The Chinese case shows that characters are counted, not UTF-8 bytes.
TEST(MaskedNickTest, KeepsTwoCharactersAndTheLast) {
  const struct {
    const char* nick;
    const char* masked;
  } kCases[] = {
      {"abcdef", "ab***f"}, {"a", "a***a"}, {"ab", "ab***b"},
      {"abc", "ab***c"},    {"", "***"},    {"玩家一号", "玩家***号"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.nick);
    EXPECT_EQ(QString::fromUtf8(c.masked), MaskedNick(QString::fromUtf8(c.nick)));
  }
}

TEST_F(MainWindowTest, StartsLoggedOutOnTheLoginView) {
  EXPECT_EQ(QSize(1000, 660), window_->size());
  EXPECT_EQ(QString::fromUtf8("Corvina下载器 v3.0"), window_->windowTitle());
  EXPECT_EQ(QRect(0, 623, 1000, 37), Pane<MainFooterWidget>()->geometry());
  ExpectPlacement(kLogin);
  // The form's own places; the slides use their own (83 and 125).
  const std::vector<QPoint> kFormHeader{
      {70, 40}, {70, 10}, {104, -30}, {139, -30}, {217, -28}};
  EXPECT_EQ(kFormHeader, Header());
  // The label has a text before any login; it is out of sight at y = -30.
  EXPECT_EQ("18***6", Child<QLabel>("label_username")->text());
  EXPECT_EQ(QUrl(kEventPage), WebAddress());
  EXPECT_EQ(QString::fromUtf8("隐藏至托盘"), Button("pushButton_Close")->toolTip());
  EXPECT_EQ(13, Child<QLabel>("label_welcome")->font().pixelSize());
  EXPECT_EQ(window_->findChild<QWidget*>("centralWidget")->mapToGlobal(QPoint(276, -32)),
            window_->mygameButtonGlobalPos());
}

// Every button in every view: where the panes end up.
TEST_F(MainWindowTest, NavigationButtonsFollowTheTransitionTable) {
  struct Path {
    const Placement* from;
    std::vector<const char*> to_reach;  // clicks from the login view
  };
  const Path kFrom[] = {
      {&kLogin, {}},
      {&kMygame, {"pushButton_Mygame"}},
      {&kAllgame, {"pushButton_Allgame"}},
  };
  // Three views times three buttons. The target depends on the button alone, and the rows with
  // equal ends check that pressing the current view's button leaves it in place.
  const struct {
    const Placement* from;
    const char* button;
    const Placement* to;
  } kCases[] = {
      {&kLogin, "pushButton_Login", &kLogin},
      {&kLogin, "pushButton_Mygame", &kMygame},
      {&kLogin, "pushButton_Allgame", &kAllgame},
      {&kMygame, "pushButton_Login", &kLogin},
      {&kMygame, "pushButton_Mygame", &kMygame},
      {&kMygame, "pushButton_Allgame", &kAllgame},
      {&kAllgame, "pushButton_Login", &kLogin},
      {&kAllgame, "pushButton_Mygame", &kMygame},
      {&kAllgame, "pushButton_Allgame", &kAllgame},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.from->name) + " + " + c.button);
    // The previous row left the window in its target view, so each row first returns to the login
    // view, from which the paths in kFrom are counted.
    Click("pushButton_Login");
    ExpectPlacement(kLogin);
    for (const Path& path : kFrom) {
      // Compares addresses, so both tables must point to the same Placement constants, not to
      // copies.
      if (path.from != c.from)
        continue;
      for (const char* step : path.to_reach)
        Click(step);
    }
    // Checks the starting view too, so that a failure on the way there is not taken for a failure
    // of the transition under test.
    ExpectPlacement(*c.from);
    Click(c.button);
    ExpectPlacement(*c.to);
  }
}

TEST_F(MainWindowTest, ANavigationButtonSetsItsBackgroundOnceAfterTheDebounce) {
  StyleChanges changes(window_);
  Click("pushButton_Allgame");
  Click("pushButton_Mygame");  // the same picture: no new change
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return window_->styleSheet().contains(kAllgameBackground); }));
  EXPECT_EQ(1, changes.count());
  // Three requests in a row add one change, from 1 to 2, and the last picture wins. Had the middle
  // one been applied as well, the count or the final style sheet would differ.
  window_->setBKGImage(kAllgameBackground);
  window_->setBKGImage(kMainBackground);
  window_->setBKGImage(kAllgameBackground);
  // Accepts more than 2 so that surplus changes end the wait and fail the exact check below,
  // rather than time out.
  EXPECT_TRUE(QTest::qWaitFor([&] { return changes.count() >= 2; }));
  EXPECT_EQ(
      QString("QWidget#centralWidget{border-image: url(%1);}").arg(kAllgameBackground),
      window_->styleSheet());
  EXPECT_EQ(2, changes.count());
}

TEST_F(MainWindowTest, ALoginShowsMyGamesWhenTheUserHasListedGames) {
  ListInstalledGames({5, 6});
  ASSERT_EQ(2, Pane<MainMygameWidget>()->rowCount());
  LogIn("abcdef");
  EXPECT_EQ("ab***f", Child<QLabel>("label_username")->text());
  EXPECT_EQ(kLoggedInHeader, Header());
  ExpectPlacement(kMygame);
}

TEST_F(MainWindowTest, ALoginWithoutListedGamesShowsAllGamesAndTheEventPage) {
  // Moves away from the event page, which is loaded from the start; without this the last check
  // would pass even if the login loaded nothing.
  Web()->setUrl(QUrl("data:text/html,other"));
  LogIn("a");
  EXPECT_EQ("a***a", Child<QLabel>("label_username")->text());
  EXPECT_EQ(kLoggedInHeader, Header());
  ExpectPlacement(kAllgame);
  EXPECT_EQ(QUrl(kEventPage), WebAddress());
}

// A failed login, a logout and an account error all return to the login
// view; the header slides back only while the record says logged in. Every
// account error and a successful logout reset the record.
TEST_F(MainWindowTest, LoginFailureLogoutAndErrorReturnToTheLoginView) {
  const struct {
    const char* name;
    // Lambdas without captures convert to plain function pointers, so the window is passed in as
    // an argument.
    void (*report)(cvgame30*);
    // Whether the report clears the user record. A failed login leaves it alone, so the record
    // filled by LogIn() still says logged in afterwards.
    bool resets;
  } kCases[] = {
      {"failed login",
       [](cvgame30* w) {
         w->slot_login_onlogin(au::au_refused, "user", 0, 2, QVariant());
       },
       false},
      {"logout", [](cvgame30* w) { w->slot_login_onlogout(au::au_ok, "user", 0); }, true},
      {"failed logout",
       [](cvgame30* w) { w->slot_login_onlogout(au::au_send_failed, "user", 0); }, false},
      {"error (-1, 6)",
       [](cvgame30* w) { w->slot_login_onerror(-1, au::au_read_header_failed, 0); },
       true},
      {"error (3, 7)",
       [](cvgame30* w) { w->slot_login_onerror(3, au::au_read_body_failed, 0); }, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogIn("abcdef");
    ASSERT_EQ(kLoggedInHeader, Header());
    c.report(window_);
    Settle();
    ExpectPlacement(kLogin);
    EXPECT_EQ(kLoggedOutHeader, Header());
    EXPECT_EQ(!c.resets, app_->getUserManager()->isLogined());
  }
  // Logged out already: the header stays, the view still returns.
  app_->getUserManager()->reset();
  // Leaves the login view first, so that the return to it can be seen.
  Click("pushButton_Allgame");
  window_->slot_login_onerror(-1, au::au_read_header_failed, 0);
  Settle();
  ExpectPlacement(kLogin);
  EXPECT_EQ(kLoggedOutHeader, Header());
}

TEST_F(MainWindowTest, ASelectedGameShowsItsPageOnce) {
  test::FakeRoot* root = fakes_.roots().root();
  ASSERT_NE(nullptr, root);
  const struct {
    p2sp::gid gid;
    const char* info2;
  } kGames[] = {{5, "http://127.0.0.1:9/game5"},
                {6, "http://127.0.0.1:9/game6"},
                {7, "file:///etc/passwd"},
                {8, "custom:run"}};
  for (const auto& g : kGames) {
    p2sp::game game;
    game.gid_ = g.gid;
    game.info2_ = g.info2;
    root->SetGame(game);
  }
  QSignalSpy loads(Web(), &QWebView::loadStarted);
  MainMygameWidget* pane = Pane<MainMygameWidget>();

  pane->MygameListItemSelcted(5);
  EXPECT_EQ(QUrl("http://127.0.0.1:9/game5"), WebAddress());
  // One selection may start more than one load, so the count is remembered instead of being
  // expected to be 1.
  const int after_first = loads.count();
  EXPECT_GE(after_first, 1);
  pane->MygameListItemSelcted(5);
  // Lets a load that was only queued start, so that it would show up in the count.
  QCoreApplication::processEvents();
  EXPECT_EQ(after_first, loads.count());

  pane->MygameListItemSelcted(6);
  EXPECT_EQ(QUrl("http://127.0.0.1:9/game6"), WebAddress());
  // Unknown games and pages that are no web pages change nothing.
  for (p2sp::gid gid : {7, 8, 99}) {
    SCOPED_TRACE(gid);
    pane->MygameListItemSelcted(gid);
    EXPECT_EQ(QUrl("http://127.0.0.1:9/game6"), WebAddress());
  }
  // Unlike the unknown id 99, which keeps the current page, -1 brings back the event page.
  pane->MygameListItemSelcted(-1);
  EXPECT_EQ(QUrl(kEventPage), WebAddress());
}

TEST_F(MainWindowTest, AnEmptiedGameListReloadsTheEventPageAndTheList) {
  MainMygameWidget* pane = Pane<MainMygameWidget>();
  ListInstalledGames({5});
  ASSERT_EQ(1, pane->rowCount());
  Web()->setUrl(QUrl("data:text/html,other"));
  // With a row still listed, an update leaves the page alone; only the emptied list below brings
  // back the event page.
  pane->MygameListDataUpdate();
  EXPECT_EQ(QUrl("data:text/html,other"), WebAddress());
  // Game 5 goes and game 6 comes: only a rebuilt list shows game 6.
  test::FakeRoot* root = fakes_.roots().root();
  root->RemoveGame(5);
  root->SetGame(InstalledGame(6));
  // The row finds its game gone from the root, which empties the list and sets off the rebuild.
  // The row is fetched again afterwards, because the old one belonged to game 5.
  pane->rowAt(0)->updateP2SPInfo();
  ASSERT_EQ(1, pane->rowCount());
  EXPECT_EQ(6, pane->rowAt(0)->gameid());
  EXPECT_EQ(QUrl(kEventPage), WebAddress());
}

// Each game on its own, off the GUI thread.
TEST_F(MainWindowTest, ActivationRechecksAllGames) {
  test::FakeRoot* root = fakes_.roots().root();
  root->SetGame(InstalledGame(6));
  // A game that is not installed is included, since the recheck is not limited to the games listed
  // in the pane.
  root->SetGame(test::GameRecord(7, p2sp::local_not_installed));
  const std::vector<p2sp::gid> games = root->get_game_list();
  auto rechecks = [root](p2sp::gid id) {
    return root->lines().CountPrefix("refresh_game " + std::to_string(id));
  };
  // Rechecks may have been logged before the activation, so each game is measured against its own
  // earlier count.
  std::vector<size_t> before;
  for (p2sp::gid id : games)
    before.push_back(rechecks(id));
  QEvent activate(QEvent::WindowActivate);
  QApplication::sendEvent(window_, &activate);
  for (size_t i = 0; i < games.size(); ++i) {
    SCOPED_TRACE(games[i]);
    // The rechecks run on other threads, so they may not be logged yet when sendEvent() returns.
    // Each game must reach exactly one more than before.
    EXPECT_TRUE(QTest::qWaitFor([&] { return rechecks(games[i]) == before[i] + 1; },
                                test::kWaitMs));
  }
}

// The close button and the system's close (Alt+F4) only hide the window.
TEST_F(MainWindowTest, ClosingHidesToTheTray) {
  const struct {
    const char* name;
    void (*close)(cvgame30*);
  } kCases[] = {
      {"close button",
       [](cvgame30* w) { w->findChild<QPushButton*>("pushButton_Close")->click(); }},
      {"Alt+F4",
       [](cvgame30* w) {
         // A new QCloseEvent starts out accepted, so finding it not accepted shows that the window
         // refused to close. Sending it by hand keeps the event at hand for this check.
         QCloseEvent event;
         QApplication::sendEvent(w, &event);
         EXPECT_FALSE(event.isAccepted());
       }},
  };
  QSignalSpy quits(app_, &cvgameAppDelegate::AppWillQuit);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The previous case hid the window, so it is shown again for each way of closing.
    app_->showMainWidget();
    ASSERT_TRUE(window_->isVisible());
    const size_t balloons = fakes_.trays().lines().CountPrefix("balloon ");
    c.close(window_);
    EXPECT_FALSE(window_->isVisible());
    EXPECT_LE(balloons + 1, fakes_.trays().lines().CountPrefix("balloon "));
  }
  EXPECT_EQ(0, quits.count());
  EXPECT_TRUE(app_->isInitialised());
}

// Each header button of a logged-in user (register and close have tests of
// their own).
TEST_F(MainWindowTest, HeaderButtonsDoTheirJobs) {
  LogIn("nick");
  app_->showMainWidget();
  test::DesktopServicesRecorder recorder;
  test::ModalDeadline deadline;
  test::ModalDriver driver;
  QString modal;
  const struct {
    const char* button;
    std::function<void()> before;
    std::function<void()> check;
  } kCases[] = {
      {"pushButton_Pay", [] {},
       [&] { EXPECT_EQ(std::string("open ") + kPayPage, recorder.Lines().back()); }},
      {"pushButton_Service", [] {},
       [&] { EXPECT_EQ(std::string("open ") + kServicePage, recorder.Lines().back()); }},
      {"pushButton_Config",
       [&] {
         // Set up before the click, because a modal dialog can hold click() until it is closed,
         // and this callback is what closes it. The name is copied first, as the dialog may not
         // outlive close().
         driver.RunWhenModal([&](QWidget* window) {
           modal = window->objectName();
           window->close();
         });
       },
       [&] {
         EXPECT_EQ("cvConfigWindow", modal);
         EXPECT_FALSE(app_->isDialogShowing());
       }},
      {"pushButton_Minimize", [] {}, [&] { EXPECT_TRUE(window_->isMinimized()); }},
      {"pushButton_logout", [] {},
       [&] { EXPECT_EQ("logout user", fakes_.clients().lines().Lines().back()); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.button);
    c.before();
    Click(c.button);
    c.check();
  }
  // Nothing left pending means that the callback for the settings dialog did run.
  EXPECT_EQ(0u, driver.pending());
}

TEST_F(MainWindowTest, RegisterOpensTheRegistrationPage) {
  test::DesktopServicesRecorder recorder;
  QSignalSpy registers(window_, &cvgame30::RegisterButtonClicked);
  Click("pushButton_Reg");
  // Comparing the whole list also rules out a second open.
  EXPECT_EQ(std::vector<std::string>{std::string("open ") + kRegisterPage},
            recorder.Lines());
  EXPECT_EQ(1, registers.count());
}

TEST_F(MainWindowTest, GotoAllgameViewShowsAllGames) {
  // Reaches the view by a direct call instead of a button, and must end in the same placement.
  window_->gotoAllgameView();
  Settle();
  ExpectPlacement(kAllgame);
}

}  // namespace
