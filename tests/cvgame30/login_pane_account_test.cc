// The login pane of the application object's main window with the real
// account client against the account-server double on 127.0.0.1: a server
// that is down when the program starts, then comes up at the same port, and
// one that takes the login and never answers it.
#include <chrono>
#include <string>
#include <vector>

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include "au/client.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/login_pane.h"
#include "cvgame30/main_window.h"
#include "cvgame30/user_manager.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/modal_driver.h"
#include "tests/desktop_support/qt_wait.h"
#include "tests/support/account_server_double.h"
#include "tests/support/closed_port.h"

namespace {

const char kName[] = "user@example.com";
const char kPassword[] = "123456";
const char kDigest[] = "863b47a7acce633fa3bc0cca2e04570b";

class NullClientAnalytics : public au::client_analytics {
 public:
  void login(const std::string&, const std::string&) override {}
  void logout(const std::string&) override {}
};

class LoginPaneAccountTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fakes_.ok());
    port_ = test::ClosedLoopbackPort();
    ASSERT_NE(0, port_);
    AppServices& services = fakes_.services();
    services.create_client = [this](au::client_delagete* delegate) {
      au::client_options options;
      options.analytics = &client_analytics_;
      options.reply_timeout = reply_timeout_;
      return au::create_client(delegate, options);
    };
    services.destroy_client = [](au::client* client) { au::destroy_client(client); };
    services.account_port = port_;
  }

  // Starts the application object, watching its account errors from the
  // start (the first connect may fail while init() runs).
  void Init() {
    QObject::connect(
        cvgameAppDelegate::instance(), &cvgameAppDelegate::sig_login_onerror, &receiver_,
        [this](int pkg_type, au::ErrorCode code, size_t) {
          errors_.push_back(std::to_string(pkg_type) + " " + std::to_string(code));
        });
    ASSERT_TRUE(fakes_.Init());
    app_ = fakes_.app();
    ASSERT_EQ(cvgameAppDelegate::instance(), app_);
    pane_ = app_->getMainWindow()->findChild<MainLoginWidget*>();
    ASSERT_NE(nullptr, pane_);
  }

  template <typename T>
  T* Child(const char* name) {
    T* child = pane_->findChild<T*>(name);
    EXPECT_NE(nullptr, child) << name;
    return child;
  }
  QPushButton* LoginButton() { return Child<QPushButton>("pushButton_login"); }

  // Types the account into the pane and clicks its login button.
  void ClickLogin() {
    Child<QLineEdit>("lineEdit_username")->setText(kName);
    Child<QLineEdit>("lineEdit_password")->setText(kPassword);
    ASSERT_TRUE(LoginButton()->isEnabled());
    LoginButton()->click();
  }

  test::AppWithFakes fakes_;
  NullClientAnalytics client_analytics_;
  uint16_t port_ = 0;
  std::chrono::milliseconds reply_timeout_ = au::kDefaultReplyTimeout;
  cvgameAppDelegate* app_ = nullptr;
  MainLoginWidget* pane_ = nullptr;
  QObject receiver_;
  std::vector<std::string> errors_;
  test::ModalDeadline modal_deadline_{30};
};

TEST_F(LoginPaneAccountTest, AClickAfterAFailedFirstConnectionTriesAgain) {
  Init();
  // The connection of the start failed and was closed.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !errors_.empty(); }, test::kWaitMs));
  EXPECT_EQ((std::vector<std::string>{"0 1"}), errors_);

  // With the server still down a click connects again and tells why it
  // could not log in; the pane takes clicks again.
  {
    test::ModalDriver driver;
    test::ShownBox shown;
    test::ReadNextBox(&driver, &shown);
    ClickLogin();
    EXPECT_TRUE(QTest::qWaitFor([&] { return driver.pending() == 0; }, test::kWaitMs));
    EXPECT_EQ("提示", shown.title);
    EXPECT_EQ(
        "无法连接账号服务器，没有登录。\n请检查网络连接后再点击“登录”；"
        "仍然不行时服务器可能正在维护，请稍后再试。",
        shown.text);
    ASSERT_GE(errors_.size(), 2u);
    EXPECT_EQ("0 1", errors_[1]);
    EXPECT_TRUE(LoginButton()->isEnabled());
    EXPECT_FALSE(app_->getUserManager()->isLogined());
  }

  // The server comes up at the same port: the next click logs in.
  test::AccountServerDouble::Options options;
  options.port = port_;
  test::AccountServerDouble server(options);
  ASSERT_EQ(port_, server.port());
  server.SetAutoResponder({{kName, {kDigest, 77}}});
  ClickLogin();
  EXPECT_TRUE(QTest::qWaitFor([&] { return app_->getUserManager()->isLogined(); },
                              test::kWaitMs));
  EXPECT_EQ(77u, app_->getUserManager()->UID());
  EXPECT_EQ(1, server.connections());
  const std::vector<test::AccountRequest> requests = server.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(kDigest, requests[0].Text("password"));
  EXPECT_EQ(nullptr, QApplication::activeModalWidget());
  fakes_.Delete();
}

// The account server takes the connection and the login and then says
// nothing: the login does not wait without end. At the reply deadline the
// pane tells the user, takes clicks again, and the program connects again;
// once the server answers, the next click logs in.
TEST_F(LoginPaneAccountTest, ALoginTheServerNeverAnswersIsGivenUpAndTold) {
  reply_timeout_ = std::chrono::milliseconds(1000);
  test::AccountServerDouble::Options options;
  options.port = port_;
  test::AccountServerDouble server(options);
  ASSERT_EQ(port_, server.port());
  server.SetResponder([](const test::AccountRequest&) { return std::string(); });
  Init();
  ASSERT_TRUE(server.WaitForConnections(1));
  {
    test::ModalDriver driver;
    test::ShownBox shown;
    test::ReadNextBox(&driver, &shown);
    ClickLogin();
    ASSERT_TRUE(server.WaitForRequests(1));
    EXPECT_TRUE(QTest::qWaitFor([&] { return driver.pending() == 0; }, test::kWaitMs));
    EXPECT_EQ("提示", shown.title);
    EXPECT_EQ(
        "与账号服务器的连接中断，没有登录。\n客户端正在重新连接，请稍后再点击“登录”。",
        shown.text);
    EXPECT_EQ((std::vector<std::string>{"-1 6"}), errors_);
    EXPECT_TRUE(LoginButton()->isEnabled());
    EXPECT_FALSE(app_->getUserManager()->isLogined());
  }
  // The stalled connection was left and a new one made.
  EXPECT_TRUE(server.WaitForConnections(2));
  server.SetAutoResponder({{kName, {kDigest, 78}}});
  ClickLogin();
  EXPECT_TRUE(QTest::qWaitFor([&] { return app_->getUserManager()->isLogined(); },
                              test::kWaitMs));
  EXPECT_EQ(78u, app_->getUserManager()->UID());
  EXPECT_EQ(nullptr, QApplication::activeModalWidget());
  fakes_.Delete();
}

// A keyboard that holds Enter down, as an X server without detectable
// auto-repeat sends it: a press, then every few milliseconds a repeat, a
// release and a press of one time, until the key comes up. The toolkit marks
// a repeat as such only when its press had come in with its release: the
// first |unmarked| repeats come unmarked, the rest marked. Each key event
// goes to the window that has the keyboard's focus when it is sent, which
// hands it to its focus widget, also while a box opened by one of them runs.
class HeldEnterKey {
 public:
  explicit HeldEnterKey(int unmarked) : unmarked_(unmarked) {}
  ~HeldEnterKey() { held_ = false; }

  void Press() {
    held_ = true;
    Send(QEvent::KeyPress, ++time_, false);
    Next();
  }
  // The key comes up.
  void Release() {
    held_ = false;
    Send(QEvent::KeyRelease, ++time_, false);
  }
  // A new press and its release.
  void Click() {
    Send(QEvent::KeyPress, ++time_, false);
    Send(QEvent::KeyRelease, ++time_, false);
  }
  // The repeats sent so far.
  int repeats() const { return repeats_; }

 private:
  // A timer of its own for each repeat: one that runs a box is not
  // activated again from the box's loop.
  void Next() {
    QTimer::singleShot(3, &context_, [this] {
      if (!held_)
        return;
      Next();
      const bool marked = repeats_ >= unmarked_;
      ++repeats_;
      ++time_;
      Send(QEvent::KeyRelease, time_, marked);
      if (held_)
        Send(QEvent::KeyPress, time_, marked);
    });
  }

  static void Send(QEvent::Type type, ulong time, bool repeat) {
    QWindow* window = QGuiApplication::focusWindow();
    if (!window)
      return;
    QKeyEvent event(type, Qt::Key_Return, Qt::NoModifier, "\r", repeat);
    event.setTimestamp(time);
    QCoreApplication::sendEvent(window, &event);
  }

  const int unmarked_;
  QObject context_;
  bool held_ = false;
  int repeats_ = 0;
  ulong time_ = 1000;
};

// Enter held down in the login form opens a box with one of its repeats
// (the first unmarked repeat's release is the press's end): the 登陆失败 box
// once the account server refused the wrong password, the notice at once
// for an empty password. The repeats that follow reach the box and do not
// close it, nor does the key's coming up; a new press does, and logs nobody
// in again.
TEST_F(LoginPaneAccountTest, AnEnterHeldDownLeavesTheBoxItOpenedOpen) {
  test::AccountServerDouble::Options options;
  options.port = port_;
  test::AccountServerDouble server(options);
  ASSERT_EQ(port_, server.port());
  server.SetAutoResponder({{kName, {"another digest", 77}}});
  Init();
  ASSERT_TRUE(server.WaitForConnections(1));
  cvgame30* window = app_->getMainWindow();
  window->setAnimationDuration(1);
  app_->showMainWidget();
  auto* name = Child<QLineEdit>("lineEdit_username");
  auto* password = Child<QLineEdit>("lineEdit_password");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return password->isVisible() && !test::Animating(window); }, test::kWaitMs));

  // Repeats that reach the box while it is open, and after the key came up.
  constexpr int kRepeatsOnTheBox = 30;
  const struct {
    const char* name;
    const char* password;
    // Repeats the toolkit did not mark as such.
    int unmarked;
    std::string title;
    size_t logins;
  } kCases[] = {
      {"wrong password, repeats unmarked", kPassword, 1000, "登陆失败", 1},
      {"wrong password, the first repeat unmarked", kPassword, 1, "登陆失败", 2},
      {"empty password", "", 1000, "提示", 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The login button's pause of an earlier login is over.
    pane_->findChild<QTimer*>("loginButtonTimer")->start(1);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return LoginButton()->isEnabled(); }, test::kWaitMs));
    name->setText(kName);
    password->setText(c.password);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window, test::kWaitMs));
    password->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return password->hasFocus(); }, test::kWaitMs));

    HeldEnterKey key(c.unmarked);
    test::ModalDriver driver;
    std::string title, text;
    bool open_while_held = false, open_after_release = false, closed = false;
    driver.RunWhenModal([&](QWidget* box) {
      title = box->findChild<QLabel*>("label_title")->text().toStdString();
      text = box->findChild<QLabel*>("label_content")->text().toStdString();
      const int before = key.repeats();
      (void)QTest::qWaitFor(
          [&] { return !box->isVisible() || key.repeats() >= before + kRepeatsOnTheBox; },
          test::kWaitMs);
      open_while_held = box->isVisible() && key.repeats() >= before + kRepeatsOnTheBox;
      key.Release();
      QCoreApplication::processEvents();
      open_after_release = box->isVisible();
      if (!open_after_release)
        return;
      key.Click();
      closed = QTest::qWaitFor([&] { return !box->isVisible(); }, test::kWaitMs);
    });
    key.Press();
    ASSERT_TRUE(QTest::qWaitFor([&] { return driver.pending() == 0; }, test::kWaitMs))
        << key.repeats() << " repeats";
    QCoreApplication::processEvents();
    EXPECT_EQ(c.title, title) << text;
    EXPECT_TRUE(open_while_held);
    EXPECT_TRUE(open_after_release);
    EXPECT_TRUE(closed);
    EXPECT_EQ(nullptr, QApplication::activeModalWidget());
    EXPECT_TRUE(password->text().isEmpty());
    EXPECT_EQ(c.logins, server.requests().size());
  }
  fakes_.Delete();
}

}  // namespace
