// The program on a real X desktop (run by the CTest entries
// XDesktopTest.UnderXvfbWithGtkTheme and XDesktopTest.UnderXvfbWithATrayHost;
// on the offscreen platform every test is skipped):
// - under the gtk3 platform theme, whose file dialogs are GTK's, both folder
//   dialogs of the program are Qt's own, in Chinese, the install's naming
//   the game;
// - with a tray host (trayer) and no notification service, a balloon shown
//   over a my-games row does not take the click meant for the row's button;
// - the icon that flies to the my-games tab after a download click does not
//   take the click meant for the tab it rests over, with no window manager
//   and under openbox, which the test starts
//   (XDesktopTest.UnderXvfbWithoutATheme);
// - under openbox, the Enter that closes the "登陆失败" box logs nobody in
//   again when its release comes to the main window, nor when it is held
//   and the keyboard repeats it there; an Enter held in the filled form
//   opens the box, whose repeats leave it open
//   (XDesktopTest.UnderXvfbLoginUnderOpenbox).
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QParallelAnimationGroup>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include "cvgame30/app_delegate.h"
#include "cvgame30/config_window.h"
#include "cvgame30/install_animation.h"
#include "cvgame30/installer_window.h"
#include "cvgame30/login_pane.h"
#include "cvgame30/main_window.h"
#include "cvgame30/mygame_pane.h"
#include "cvgame30/mygame_row.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/modal_driver.h"
#include "tests/desktop_support/qt_wait.h"
#include "tests/desktop_support/screenshot.h"
#include "tests/desktop_support/shown_records.h"
#include "tests/support/host_process.h"
#include "tests/support/test_support.h"

namespace {

const char kOpenbox[] = "/usr/bin/openbox";
const char kTrayer[] = "/usr/bin/trayer";
const char kXdotool[] = "/usr/bin/xdotool";

// Starts openbox into |window_manager| (its output in |folder|) and waits
// until it manages the screen: it runs its start-up command then.
void StartOpenbox(test::HostProcess* window_manager, test::ScopedTempFolder& folder) {
  ASSERT_EQ(0, access(kOpenbox, X_OK)) << "openbox is missing (scripts/install-deps)";
  ASSERT_TRUE(window_manager->Start(
      {kOpenbox, "--sm-disable", "--startup", "echo window-manager-ready"},
      folder.Child("openbox.out")));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return window_manager->HasOutput("window-manager-ready") ||
               !window_manager->Running();
      },
      test::kWaitMs));
  ASSERT_TRUE(window_manager->HasOutput("window-manager-ready"))
      << window_manager->Output();
}

// Ends a window manager StartOpenbox started.
void StopWindowManager(test::HostProcess* window_manager) {
  if (window_manager->pid() > 0 && window_manager->Running()) {
    window_manager->Signal(SIGTERM);
    window_manager->WaitForExit(std::chrono::seconds(20));
  }
}

// Runs xdotool with |args| to its end (its output into |output|), the event
// loop turning meanwhile.
bool Xdotool(std::vector<std::string> args, const std::string& output) {
  args.insert(args.begin(), kXdotool);
  test::HostProcess xdotool;
  if (!xdotool.Start(args, output))
    return false;
  if (!QTest::qWaitFor([&] { return !xdotool.Running(); }, test::kWaitMs))
    return false;
  return WIFEXITED(xdotool.status()) && WEXITSTATUS(xdotool.status()) == 0;
}

// Whether the platform theme named is |theme| ("" for none).
bool UnderPlatformTheme(const char* theme) {
  const char* set = getenv("QT_QPA_PLATFORMTHEME");
  return std::string(set ? set : "") == theme;
}

// Starts the application of |fakes| and shows its main window, with its
// animations cut short; |window| is set to the window, once it is exposed.
void ShowMainWindow(test::AppWithFakes* fakes, cvgame30** window) {
  ASSERT_TRUE(fakes->Init());
  *window = fakes->app()->getMainWindow();
  (*window)->setAnimationDuration(1);
  fakes->app()->showMainWidget();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(*window, test::kWaitMs));
}

// What a folder dialog showed: on the screen or only the desktop's own
// dialog in its place, its title and labels.
struct ShownDialog {
  bool on_screen = false;
  QString title;
  QString look_in;
  QString file_name;
};

// Reads the next modal folder dialog into |shown| and cancels it; with a
// |screenshot| name, saves what it shows first.
void ReadAndCancelDialog(test::ModalDriver* driver,
                         ShownDialog* shown,
                         const char* screenshot = nullptr) {
  driver->RunWhenModal([shown, screenshot](QWidget* widget) {
    auto* dialog = qobject_cast<QFileDialog*>(widget);
    ASSERT_NE(nullptr, dialog);
    shown->on_screen = !dialog->testAttribute(Qt::WA_DontShowOnScreen);
    shown->title = dialog->windowTitle();
    if (auto* label = dialog->findChild<QLabel*>("lookInLabel"))
      shown->look_in = label->text();
    if (auto* label = dialog->findChild<QLabel*>("fileNameLabel"))
      shown->file_name = label->text();
    if (screenshot && shown->on_screen) {
      EXPECT_FALSE(test::SaveScreenshot(dialog, screenshot).empty());
    }
    dialog->reject();
  });
}

class FolderDialogOnAGtkDesktopTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::CanTakeScreenshots() || !UnderPlatformTheme("gtk3"))
      GTEST_SKIP() << "runs on an X server under the gtk3 platform theme";
    ASSERT_TRUE(fakes_.ok());
    ASSERT_TRUE(fakes_.Init());
  }

  test::AppWithFakes fakes_;
};

// The theme's dialogs are GTK's: a QFileDialog left to it shows nothing of
// its own on the screen, so the program's dialogs must say no to it.
TEST_F(FolderDialogOnAGtkDesktopTest, TheThemeWouldShowItsOwnDialog) {
  test::ModalDriver driver;
  ShownDialog shown;
  ReadAndCancelDialog(&driver, &shown);
  QFileDialog dialog(nullptr, "theme", QDir::tempPath());
  dialog.setFileMode(QFileDialog::Directory);
  EXPECT_EQ(QDialog::Rejected, dialog.exec());
  EXPECT_EQ(0u, driver.pending());
  EXPECT_FALSE(shown.on_screen);
}

TEST_F(FolderDialogOnAGtkDesktopTest, TheInstallFolderDialogIsTheProgramsOwn) {
  test::ModalDriver driver;
  ShownDialog shown;
  ReadAndCancelDialog(&driver, &shown, "install_folder_dialog_gtk_theme");
  test::ScopedTempFolder disk;
  for (const char* folder : {"CRVN", "游戏", "games"})
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(disk.Child(folder))));
  EXPECT_EQ(QString(),
            ChooseInstallFolder(SavePathCaption("星海传说"),
                                QString::fromStdString(disk.path()), "星海传说"));
  EXPECT_EQ(0u, driver.pending());
  EXPECT_TRUE(shown.on_screen);
  EXPECT_EQ(QString("请选择解压缩路径：《星海传说》"), shown.title);
  EXPECT_EQ(QString("查找范围："), shown.look_in);
  EXPECT_EQ(QString("将《星海传说》安装到："), shown.file_name);
}

TEST_F(FolderDialogOnAGtkDesktopTest, TheSettingsFolderDialogIsTheProgramsOwn) {
  cvConfigWindow window(nullptr, Qt::WindowFlags());
  test::ModalDriver driver;
  ShownDialog shown;
  ReadAndCancelDialog(&driver, &shown, "config_folder_dialog_gtk_theme");
  window.clickSelectPathButton();
  // The dialog opens once the look at the field's folder answered.
  EXPECT_TRUE(
      QTest::qWaitFor([&window] { return !window.lookingAtFolder(); }, test::kWaitMs));
  EXPECT_EQ(0u, driver.pending());
  EXPECT_TRUE(shown.on_screen);
  EXPECT_EQ(QString("请选择保存路径"), shown.title);
  EXPECT_EQ(QString("查找范围："), shown.look_in);
}

// The balloon the toolkit shows for the tray icon, or null.
QWidget* ShownBalloon() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->inherits("QBalloonTip") && widget->isVisible())
      return widget;
  }
  return nullptr;
}

class TrayBalloonTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::CanTakeScreenshots() || !UnderPlatformTheme(""))
      GTEST_SKIP() << "runs on an X server without a platform theme";
    ASSERT_EQ(0, access(kTrayer, X_OK)) << "trayer is missing (scripts/install-deps)";
    ASSERT_EQ(0, access(kXdotool, X_OK)) << "xdotool is missing (scripts/install-deps)";
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "a tray host already runs";
    ASSERT_TRUE(trayer_.Start({kTrayer, "--edge", "bottom", "--align", "right"},
                              fakes_.folder().Child("trayer.out")));
    ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); },
                                test::kWaitMs))
        << trayer_.Output();
    ASSERT_TRUE(fakes_.ok());
    fakes_.services().make_tray = [](QObject* parent) -> TrayPresenter* {
      return new SystemTrayPresenter(parent);
    };
  }

  bool Xdotool(std::vector<std::string> args) {
    return ::Xdotool(std::move(args), fakes_.folder().Child("xdotool.out"));
  }

  test::AppWithFakes fakes_;
  test::HostProcess trayer_;
};

// A paused download's row, its resume button under the balloon that the
// pause brought: the click resumes the download, and the balloon stays.
TEST_F(TrayBalloonTest, AClickOnARowsButtonUnderABalloonTakesEffect) {
  ASSERT_TRUE(fakes_.Init());
  cvgameAppDelegate* app = fakes_.app();
  test::FakeRoot* root = fakes_.roots().root();
  root->SetGame(test::ShownGame(3, p2sp::local_not_installed, "星海远征"));
  root->SetDownload(test::ShownDownload(1, 3, p2sp::download_stopped));
  cvgame30* window = app->getMainWindow();
  window->setAnimationDuration(1);
  auto* pane = window->findChild<MainMygameWidget*>();
  ASSERT_NE(nullptr, pane);
  pane->InitData();
  app->getTrayIcon()->show();
  app->showMainWidget();
  window->slot_login_onlogin(au::au_ok, "player", 123, 0, QVariant());
  ASSERT_EQ(1, pane->rowCount());
  auto* resume = pane->rowAt(0)->findChild<QPushButton*>("btn_start");
  ASSERT_NE(nullptr, resume);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        app->rooTimerOut();
        return resume->isVisible() && resume->isEnabled() && !test::Animating(window);
      },
      test::kWaitMs));

  // The pause's balloon, as the root reports the pause.
  app->on_download_stoped(1, p2sp::p2sp_err_ok);
  QWidget* balloon = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (balloon = ShownBalloon()) != nullptr; },
                              test::kWaitMs));
  // The window moves so that the button lies under the balloon's middle,
  // then the balloon comes again over it.
  const QPoint target = balloon->geometry().center();
  window->move(window->pos() + target - resume->mapToGlobal(resume->rect().center()));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return resume->mapToGlobal(resume->rect().center()) == target; },
      test::kWaitMs));
  app->on_download_stoped(1, p2sp::p2sp_err_ok);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        QWidget* shown = ShownBalloon();
        return shown && shown != balloon;
      },
      test::kWaitMs));
  balloon = ShownBalloon();
  ASSERT_TRUE(balloon->geometry().contains(target));
  const size_t before = root->lines().Lines().size();

  ASSERT_TRUE(Xdotool({"mousemove", std::to_string(target.x()),
                       std::to_string(target.y()), "click", "1"}));
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        const std::vector<std::string> lines = root->lines().Lines();
        return std::find(lines.begin() + before, lines.end(), "start_task 1") !=
               lines.end();
      },
      test::kWaitMs));
  EXPECT_EQ(balloon, ShownBalloon());
  // The balloon over the row, the download resumed beneath it.
  app->rooTimerOut();
  EXPECT_FALSE(test::SaveScreenArea(balloon->geometry().adjusted(-240, -200, 0, 30),
                                    "tray_balloon_over_row")
                   .empty());
}

// The flying icon over the main window, or null.
GameInstallAnimatingWidget* FlyingIcon() {
  for (QWidget* widget : QApplication::allWidgets()) {
    if (auto* icon = qobject_cast<GameInstallAnimatingWidget*>(widget))
      return icon;
  }
  return nullptr;
}

// Run with no window manager, or with the one named started by the test.
class FlyingIconTest : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!test::CanTakeScreenshots() || !UnderPlatformTheme(""))
      GTEST_SKIP() << "runs on an X server without a platform theme";
    ASSERT_EQ(0, access(kXdotool, X_OK)) << "xdotool is missing (scripts/install-deps)";
    ASSERT_TRUE(fakes_.ok());
    if (std::string(GetParam()) == "openbox") {
      ASSERT_NO_FATAL_FAILURE(StartOpenbox(&window_manager_, fakes_.folder()));
    }
  }

  void TearDown() override { StopWindowManager(&window_manager_); }

  test::AppWithFakes fakes_;
  test::HostProcess window_manager_;
};

// The icon of a download click rests over the my-games tab at the end of
// its flight: a real click on the tab there shows the user's games.
TEST_P(FlyingIconTest, AClickOnTheMyGamesTabUnderTheIconReachesTheTab) {
  cvgame30* window = nullptr;
  ASSERT_NO_FATAL_FAILURE(ShowMainWindow(&fakes_, &window));
  cvgameAppDelegate* app = fakes_.app();
  window->slot_login_onlogin(au::au_ok, "player", 123, 0, QVariant());
  auto* tab = window->findChild<QPushButton*>("pushButton_Mygame");
  ASSERT_NE(nullptr, tab);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return tab->isVisible() && tab->isEnabled() && !test::Animating(window); },
      test::kWaitMs));

  // The flight from the tab to the tab, held where it rests.
  app->ShowInstallAnimation(3, window->mygameButtonGlobalPos());
  GameInstallAnimatingWidget* icon = FlyingIcon();
  ASSERT_NE(nullptr, icon);
  icon->animationGroup()->pause();
  ASSERT_TRUE(QTest::qWaitFor([&] { return icon->isVisible(); }, test::kWaitMs));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(icon->window(), test::kWaitMs));
  // Where the window manager put the windows, once they stand.
  QPoint target;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const QPoint centre = tab->mapToGlobal(tab->rect().center());
        const bool still = centre == target;
        target = centre;
        return still;
      },
      test::kWaitMs));
  ASSERT_TRUE(QRect(icon->mapToGlobal(QPoint(0, 0)), icon->size()).contains(target))
      << "the icon does not cover the tab's centre";

  QSignalSpy clicked(tab, &QPushButton::clicked);
  ASSERT_TRUE(Xdotool(
      {"mousemove", std::to_string(target.x()), std::to_string(target.y()), "click", "1"},
      fakes_.folder().Child("xdotool.out")));
  EXPECT_TRUE(QTest::qWaitFor([&] { return clicked.count() == 1; }, test::kWaitMs));
  EXPECT_TRUE(icon->isVisible());
}

INSTANTIATE_TEST_SUITE_P(WindowManagers,
                         FlyingIconTest,
                         testing::Values("", "openbox"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(*info.param ? info.param
                                                          : "NoWindowManager");
                         });

// Under openbox, with real key presses.
class LoginFailureBoxTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::CanTakeScreenshots() || !UnderPlatformTheme(""))
      GTEST_SKIP() << "runs on an X server without a platform theme";
    ASSERT_EQ(0, access(kXdotool, X_OK)) << "xdotool is missing (scripts/install-deps)";
    ASSERT_TRUE(fakes_.ok());
    ASSERT_NO_FATAL_FAILURE(StartOpenbox(&window_manager_, fakes_.folder()));
  }

  void TearDown() override { StopWindowManager(&window_manager_); }

  bool Xdotool(std::vector<std::string> args) {
    return ::Xdotool(std::move(args), fakes_.folder().Child("xdotool.out"));
  }

  test::AppWithFakes fakes_;
  test::HostProcess window_manager_;
};

// Counts the presses and releases of Enter (or Return) that reach a window
// of the program (each once, before it goes to the window's widgets).
class EnterKeys : public QObject {
 public:
  int presses = 0;
  int releases = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if ((event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) &&
        watched->isWindowType()) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      if (key == Qt::Key_Return || key == Qt::Key_Enter)
        ++(event->type() == QEvent::KeyPress ? presses : releases);
    }
    return false;
  }
};

// What came of a refused login's "登陆失败" box that |on_box| closed.
struct RefusedLogin {
  bool box_shown = false;
  // Boxes other than "登陆失败" (the empty password's notice), by text.
  std::vector<std::string> other_boxes;
  size_t logins = 0;
  bool password_empty = false;
};

// Logs "player" in with a real Enter in the password field of the main
// window's login pane; the account server refuses, and |on_box| is run with
// the "登陆失败" box on the screen, the login button's pause over (as after a
// user read the box), the keys seen by the program's widgets counted in
// |keys|. |window| is the main window.
void RefuseALoginAndCloseTheBox(
    test::AppWithFakes* fakes,
    const std::function<bool(std::vector<std::string>)>& xdotool,
    const std::function<void(cvgame30* window, QWidget* box, EnterKeys* keys)>& on_box,
    RefusedLogin* result) {
  cvgame30* window = nullptr;
  ASSERT_NO_FATAL_FAILURE(ShowMainWindow(fakes, &window));
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window, test::kWaitMs));
  auto* pane = window->findChild<MainLoginWidget*>();
  ASSERT_NE(nullptr, pane);
  auto* name = pane->findChild<QLineEdit*>("lineEdit_username");
  auto* password = pane->findChild<QLineEdit*>("lineEdit_password");
  auto* button = pane->findChild<QPushButton*>("pushButton_login");
  ASSERT_TRUE(name && password && button);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return password->isVisible() && !test::Animating(window); }, test::kWaitMs));
  name->setText("player");
  password->setText("secret");
  password->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return password->hasFocus(); }, test::kWaitMs));

  // The login, by a real Enter in the password field.
  test::FakeAccountClient* client = fakes->clients().client();
  ASSERT_NE(nullptr, client);
  auto logins = [client] { return client->lines().CountPrefix("login "); };
  ASSERT_TRUE(xdotool({"key", "Return"}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return logins() == 1; }, test::kWaitMs));

  // Any other box (the empty password's notice) is read and closed.
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [result] {
    QWidget* modal = QApplication::activeModalWidget();
    auto* title = modal ? modal->findChild<QLabel*>("label_title") : nullptr;
    if (!title || title->text() == "登陆失败")
      return;
    auto* content = modal->findChild<QLabel*>("label_content");
    result->other_boxes.push_back((content ? content : title)->text().toStdString());
    static_cast<QDialog*>(modal)->reject();
  });
  watch.start(5);

  EnterKeys keys;
  qApp->installEventFilter(&keys);
  test::ModalDriver driver;
  driver.RunWhenModal([&](QWidget* box) {
    auto* title = box->findChild<QLabel*>("label_title");
    result->box_shown = title && title->text() == "登陆失败";
    pane->findChild<QTimer*>("loginButtonTimer")->start(1);
    if (!QTest::qWaitFor([&] { return button->isEnabled() && box->isActiveWindow(); },
                         test::kWaitMs))
      return;
    on_box(window, box, &keys);
  });
  client->PostLogin(au::au_refused, "player", 0, 2, au::STRU_AULOGINUSERINFO());
  ASSERT_TRUE(QTest::qWaitFor([&] { return driver.pending() == 0; }, test::kWaitMs));
  // The release's own work, and a notice it would bring, are done by then.
  QCoreApplication::processEvents();
  qApp->removeEventFilter(&keys);
  result->logins = logins();
  result->password_empty = password->text().isEmpty();
}

// A refused login's "登陆失败" box, closed with Enter as a user does: the
// box goes on the press, the window manager gives the main window back its
// focus, and the release comes to the login pane, whose password the
// refusal cleared. The login button is enabled again by then (a user reads
// the box longer than the button's pause): the release logs nobody in, and
// no "密码不能为空！" comes.
TEST_F(LoginFailureBoxTest, TheEnterThatClosesTheBoxLogsNobodyIn) {
  bool window_back = false, released = false;
  RefusedLogin result;
  ASSERT_NO_FATAL_FAILURE(RefuseALoginAndCloseTheBox(
      &fakes_, [this](std::vector<std::string> args) { return Xdotool(std::move(args)); },
      [&](cvgame30* window, QWidget* box, EnterKeys* keys) {
        // Enter goes down on the box, which closes on it; the window manager
        // gives the main window back its focus; then Enter comes up there.
        if (!Xdotool({"keydown", "Return"}))
          return;
        window_back = QTest::qWaitFor(
            [&] { return !box->isVisible() && window->isActiveWindow(); }, test::kWaitMs);
        const int before = keys->releases;
        if (!Xdotool({"keyup", "Return"}))
          return;
        released =
            QTest::qWaitFor([&] { return keys->releases > before; }, test::kWaitMs);
      },
      &result));
  EXPECT_TRUE(result.box_shown);
  EXPECT_TRUE(window_back);
  EXPECT_TRUE(released);
  EXPECT_EQ(std::vector<std::string>(), result.other_boxes);
  EXPECT_EQ(1u, result.logins);
  EXPECT_TRUE(result.password_empty);
}

// The Enter that closes the box is held down (as a user does who leans on
// it): the keyboard repeats it into the main window, a release and a press
// for every repeat, until the key comes up. None of the repeats is a new
// press: nobody is logged in and no "密码不能为空！" comes.
TEST_F(LoginFailureBoxTest, AnEnterHeldOnTheBoxLogsNobodyIn) {
  // Repeats seen in the main window before the key comes up: each is a
  // chance for a repeat to pass for a new press.
  constexpr int kRepeats = 50;
  bool window_back = false, repeated = false, released = false;
  RefusedLogin result;
  ASSERT_NO_FATAL_FAILURE(RefuseALoginAndCloseTheBox(
      &fakes_, [this](std::vector<std::string> args) { return Xdotool(std::move(args)); },
      [&](cvgame30* window, QWidget* box, EnterKeys* keys) {
        const int presses = keys->presses;
        if (!Xdotool({"keydown", "Return"}))
          return;
        window_back = QTest::qWaitFor(
            [&] { return !box->isVisible() && window->isActiveWindow(); }, test::kWaitMs);
        // The keyboard's repeats, the key held meanwhile.
        repeated = QTest::qWaitFor(
            [&] { return keys->presses >= presses + 1 + kRepeats; }, test::kWaitMs);
        if (!Xdotool({"keyup", "Return"}))
          return;
        // Every press has its release, the last one the key's coming up.
        released = QTest::qWaitFor(
            [&] { return keys->releases >= keys->presses - presses; }, test::kWaitMs);
      },
      &result));
  EXPECT_TRUE(result.box_shown);
  EXPECT_TRUE(window_back);
  EXPECT_TRUE(repeated) << "the X server repeats no held key";
  EXPECT_TRUE(released);
  EXPECT_EQ(std::vector<std::string>(), result.other_boxes);
  EXPECT_EQ(1u, result.logins);
  EXPECT_TRUE(result.password_empty);
}

// Enter held down in the filled login form, with real key presses: the
// login goes out with a repeat of the key (its release ends the press that
// came to the pane), the account server refuses while the key is still down,
// and the repeats that then reach the "登陆失败" box, and the key's coming
// up, leave it open; a new Enter closes it and logs nobody in.
TEST_F(LoginFailureBoxTest, AnEnterHeldInTheFormLeavesTheFailureBoxOpen) {
  constexpr int kRepeats = 30;
  cvgame30* window = nullptr;
  ASSERT_NO_FATAL_FAILURE(ShowMainWindow(&fakes_, &window));
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window, test::kWaitMs));
  auto* pane = window->findChild<MainLoginWidget*>();
  ASSERT_NE(nullptr, pane);
  auto* name = pane->findChild<QLineEdit*>("lineEdit_username");
  auto* password = pane->findChild<QLineEdit*>("lineEdit_password");
  ASSERT_TRUE(name && password);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return password->isVisible() && !test::Animating(window); }, test::kWaitMs));
  name->setText("player");
  password->setText("secret");
  password->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return password->hasFocus(); }, test::kWaitMs));
  test::FakeAccountClient* client = fakes_.clients().client();
  ASSERT_NE(nullptr, client);
  auto logins = [client] { return client->lines().CountPrefix("login "); };

  EnterKeys keys;
  qApp->installEventFilter(&keys);
  const auto stop_counting = qScopeGuard([&keys] { qApp->removeEventFilter(&keys); });
  ASSERT_TRUE(Xdotool({"keydown", "Return"}));
  // The repeats go on until one of them passes for the press's end.
  if (!QTest::qWaitFor([&] { return logins() == 1; }, test::kWaitMs)) {
    const int repeats = keys.presses;
    Xdotool({"keyup", "Return"});
    GTEST_SKIP() << "the " << repeats
                 << " repeats of the X server all came marked as such: the key's "
                    "coming up logs in, and the box comes after it";
  }
  std::string title;
  bool open_while_held = false, open_after_release = false, closed = false;
  test::ModalDriver driver;
  driver.RunWhenModal([&](QWidget* box) {
    title = box->findChild<QLabel*>("label_title")->text().toStdString();
    const int before = keys.presses;
    (void)QTest::qWaitFor(
        [&] { return !box->isVisible() || keys.presses >= before + kRepeats; },
        test::kWaitMs);
    open_while_held = box->isVisible() && keys.presses >= before + kRepeats;
    const int releases = keys.releases;
    if (!Xdotool({"keyup", "Return"}))
      return;
    (void)QTest::qWaitFor([&] { return keys.releases > releases; }, test::kWaitMs);
    QCoreApplication::processEvents();
    open_after_release = box->isVisible();
    if (open_after_release && Xdotool({"key", "Return"}))
      closed = QTest::qWaitFor([&] { return !box->isVisible(); }, test::kWaitMs);
  });
  client->PostLogin(au::au_refused, "player", 0, 2, au::STRU_AULOGINUSERINFO());
  ASSERT_TRUE(QTest::qWaitFor([&] { return driver.pending() == 0; }, test::kWaitMs));
  QCoreApplication::processEvents();
  EXPECT_EQ("登陆失败", title);
  EXPECT_TRUE(open_while_held);
  EXPECT_TRUE(open_after_release);
  EXPECT_TRUE(closed);
  EXPECT_EQ(1u, logins());
  EXPECT_TRUE(password->text().isEmpty());
}

}  // namespace
