// The login pane of the application object's main window with the real
// account client against the account-server double on 127.0.0.1: a server
// that is down when the program starts, then comes up at the same port, and
// one that takes the login and never answers it.
#include <chrono>
#include <string>
#include <vector>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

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

}  // namespace
