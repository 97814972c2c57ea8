// The login pane in a private program folder (its settings file), driven
// through its widgets and the application object's login signals.
#include "cvgame30/login_pane.h"

#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegExpValidator>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "base/win/registry.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/deployment_values.h"
#include "cvgame30/login_values.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/settings_file.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/desktop_services_recorder.h"
#include "tests/desktop_support/modal_driver.h"
#include "tests/support/test_support.h"

namespace {

const char kName[] = "user@example.com";
const char kPassword[] = "123456";
const char kDigest[] = "863b47a7acce633fa3bc0cca2e04570b";

// The pane listens to this one object's login signals, so the tests emit them here in place of an
// account client's results.
cvgameAppDelegate* App() {
  return cvgameAppDelegate::instance();
}

// A parent that notes the key releases that reach it.
class KeyReleaseRecorder : public QWidget {
 public:
  int releases = 0;

 protected:
  // Accepting the event stops it at this widget, so one release is counted once.
  void keyReleaseEvent(QKeyEvent* event) override {
    ++releases;
    event->accept();
  }
};

// Each test builds its pane with Make() or MakeActive() after the settings it needs are in place,
// because the pane reads them while it is constructed. The widgets are then reached by object
// name.
class LoginPaneTest : public testing::Test {
 protected:
  // The folder must be set before a pane is made, as the settings file's path depends on it. The
  // dialog flag lives in the application object, which is shared between tests, so it is put back
  // before and after each.
  void SetUp() override {
    SetProgramFolder(QString::fromStdString(folder_.path()));
    App()->setDialogShowing(false);
  }
  void TearDown() override {
    // The pane is destroyed while the program folder is still the test's own, and only then is the
    // folder reset.
    pane_.reset();
    SetProgramFolder(QString());
    App()->setDialogShowing(false);
  }

  SettingsFile Settings() { return SettingsFile(SettingsFilePath()); }

  // Stores what an earlier login remembered.
  void Remember(const QString& id, bool auto_login, const QString& encode) {
    // A failed ASSERT here leaves this helper, not the calling test, which runs on with the
    // failure recorded.
    SettingsFile settings = Settings();
    ASSERT_TRUE(settings.WriteText(SettingsKey::kLoginId, id));
    ASSERT_TRUE(settings.WriteBool(SettingsKey::kLoginAutoLogin, auto_login));
    ASSERT_TRUE(settings.WriteText(SettingsKey::kLoginEncode, encode));
  }

  // May be called repeatedly in one test. The new pane is fully built before the assignment
  // destroys the old one, and pointers to the old pane's widgets are dangling afterwards.
  MainLoginWidget* Make() {
    pane_ = std::make_unique<MainLoginWidget>(nullptr);
    return pane_.get();
  }
  // The pane shown and active, so that focus can be seen.
  MainLoginWidget* MakeActive() {
    Make();
    pane_->show();
    QApplication::setActiveWindow(pane_.get());
    // EXPECT, because a function that returns a value cannot use ASSERT.
    EXPECT_TRUE(QTest::qWaitForWindowActive(pane_.get()));
    return pane_.get();
  }

  // A missing widget is reported by its name, but the null pointer is still returned, so a caller
  // that dereferences it at once crashes after the message.
  template <typename T>
  T* Child(const char* name) {
    T* child = pane_->findChild<T*>(name);
    EXPECT_NE(nullptr, child) << name;
    return child;
  }
  QLineEdit* UserName() { return Child<QLineEdit>("lineEdit_username"); }
  QLineEdit* Password() { return Child<QLineEdit>("lineEdit_password"); }
  QCheckBox* AutoLogin() { return Child<QCheckBox>("checkBox_autologin"); }
  QPushButton* LoginButton() { return Child<QPushButton>("pushButton_login"); }
  QTimer* Timer(const char* name) { return Child<QTimer>(name); }

  // Fills the fields as typed.
  void Type(const char* name, const char* password) {
    UserName()->setText(QString(name));
    Password()->setText(QString(password));
  }

  // The [login] section of the settings file as text.
  std::string LoginSection() {
    QFile file(SettingsFilePath());
    if (!file.open(QIODevice::ReadOnly))
      return std::string();
    // The raw text is searched instead of asking SettingsFile, so that a test can see whether a
    // key is really gone from the file.
    const std::string text = file.readAll().toStdString();
    const size_t begin = text.find("[login]");
    if (begin == std::string::npos)
      return std::string();
    // The section ends before the next line that starts with a bracket. For the last section
    // find() gives npos, and the huge count left after subtracting |begin| is cut by substr() to
    // the end of the text.
    return text.substr(begin, text.find("\n[", begin) - begin);
  }

  // Declared before the pane, so the folder is there first and is removed last.
  test::ScopedTempFolder folder_;
  std::unique_ptr<MainLoginWidget> pane_;
  test::ModalDeadline deadline_{20};
};

TEST_F(LoginPaneTest, FormHasThePartsGeometryOrderAndFonts) {
  Make();
  EXPECT_EQ(QSize(1000, 542), pane_->minimumSize());
  EXPECT_EQ(QSize(1000, 542), pane_->maximumSize());
  EXPECT_EQ(QString("登录"), pane_->windowTitle());
  // The table serves twice: each row gives a widget's geometry, and the order of the rows is the
  // expected stacking. A new widget must therefore be put in at its place in the stack, not just
  // appended.
  const struct {
    const char* name;
    QRect geometry;
  } kWidgets[] = {
      // Bottom to top.
      {"label_loginmask", QRect(180, 113, 662, 246)},
      {"pushButton_login", QRect(270, 274, 120, 38)},
      {"lineEdit_password", QRect(270, 222, 275, 28)},
      {"checkBox_autologin", QRect(402, 281, 91, 31)},
      {"label", QRect(580, 173, 180, 48)},
      {"pushButton_createaccount", QRect(580, 223, 127, 32)},
      {"lineEdit_username", QRect(270, 165, 275, 28)},
      {"label_tittlehint", QRect(410, 63, 159, 29)},
      {"pushButton_forgotpass", QRect(500, 288, 73, 16)},
  };
  std::vector<std::string> stacking;
  // Qt keeps sibling widgets in children() from bottom to top. Child objects that are no widgets,
  // such as timers, have no place in the stack and are passed over.
  for (QObject* child : pane_->children()) {
    if (child->isWidgetType())
      stacking.push_back(child->objectName().toStdString());
  }
  std::vector<std::string> expected_stacking;
  for (const auto& w : kWidgets) {
    SCOPED_TRACE(w.name);
    expected_stacking.push_back(w.name);
    EXPECT_EQ(w.geometry, Child<QWidget>(w.name)->geometry());
  }
  EXPECT_EQ(expected_stacking, stacking);

  for (QLineEdit* field : {UserName(), Password()}) {
    SCOPED_TRACE(field->objectName().toStdString());
    EXPECT_EQ(16, field->font().pixelSize());
    EXPECT_FALSE(field->hasFrame());
    EXPECT_EQ(Qt::StrongFocus, field->focusPolicy());
  }
  EXPECT_EQ(QLineEdit::Password, Password()->echoMode());
  EXPECT_EQ(16, Password()->maxLength());
  EXPECT_EQ(QString("请输入密码..."), Password()->placeholderText());
  EXPECT_EQ(QLineEdit::Normal, UserName()->echoMode());
  EXPECT_EQ(QString("请输入Corvina通行证..."), UserName()->placeholderText());
  EXPECT_EQ(QString("自动登陆"), AutoLogin()->text());
  EXPECT_TRUE(AutoLogin()->font().bold());
  EXPECT_TRUE(Child<QPushButton>("pushButton_forgotpass")->isFlat());

  // Tab order: user name, password, auto-login, login, create account,
  // forgot password.
  const char* const kTabOrder[] = {"lineEdit_username",        "lineEdit_password",
                                   "checkBox_autologin",       "pushButton_login",
                                   "pushButton_createaccount", "pushButton_forgotpass"};
  QWidget* widget = UserName();
  for (const char* name : kTabOrder) {
    SCOPED_TRACE(name);
    // The focus chain also holds widgets that take no focus, such as labels. They are skipped, so
    // the comparison sees just the stops of the Tab key.
    while (widget->focusPolicy() == Qt::NoFocus)
      widget = widget->nextInFocusChain();
    EXPECT_EQ(name, widget->objectName().toStdString());
    widget = widget->nextInFocusChain();
  }
}

TEST_F(LoginPaneTest, ClickEmitsTheNameAndDigestAndPausesTheButton) {
  Make();
  Type(kName, kPassword);
  QSignalSpy clicked(pane_.get(), &MainLoginWidget::LoginButtonClicked);
  LoginButton()->click();
  // ASSERT, since clicked[0] below would be out of range without an emission.
  ASSERT_EQ(1, clicked.count());
  EXPECT_EQ(QString(kName), clicked[0][0].toString());
  EXPECT_EQ(kDigest, clicked[0][1].toString().toStdString());
  EXPECT_FALSE(LoginButton()->isEnabled());
  QTimer* pause = Timer("loginButtonTimer");
  EXPECT_TRUE(pause->isActive());
  EXPECT_TRUE(pause->isSingleShot());
  EXPECT_EQ(5000, pause->interval());

  // Restarting the running timer with 1 ms replaces the 5000 ms left to wait. Its timeout is still
  // the pane's own, so the button is enabled the usual way.
  pause->start(1);
  QTRY_VERIFY(LoginButton()->isEnabled());
  // click() does nothing on a disabled button, so a second emission also proves that the pause has
  // ended.
  LoginButton()->click();
  EXPECT_EQ(2, clicked.count());
}

TEST_F(LoginPaneTest, EmptyFieldsAreRefusedWithANotice) {
  const struct {
    const char* name;
    const char* password;
    const char* notice;
    const char* focus;
  } kCases[] = {
      // Both empty: only the user name's notice.
      {"", "", "用户名不能为空！", "lineEdit_username"},
      {"", kPassword, "用户名不能为空！", "lineEdit_username"},
      {kName, "", "密码不能为空！", "lineEdit_password"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.notice + std::string(" ") + c.name);
    MakeActive();
    Type(c.name, c.password);
    QSignalSpy clicked(pane_.get(), &MainLoginWidget::LoginButtonClicked);
    int notices = 0;
    // The handler has to be in place before the click, because the notice runs modally inside
    // click(), which returns once the box is closed. That is why |notices| can be checked right
    // after it.
    test::WhenModal([&](QWidget* box) {
      ++notices;
      ASSERT_NE(nullptr, box);
      EXPECT_EQ(QString("提示"), box->findChild<QLabel*>("label_title")->text());
      EXPECT_EQ(QString(c.notice), box->findChild<QLabel*>("label_content")->text());
      test::PressKey(box, Qt::Key_Return);
    });
    LoginButton()->click();
    EXPECT_EQ(1, notices);
    EXPECT_EQ(0, clicked.count());
    // A refused attempt pauses the button just as an accepted one does.
    EXPECT_FALSE(LoginButton()->isEnabled());
    EXPECT_TRUE(Timer("loginButtonTimer")->isActive());
    // The focus lands on the field that has to be filled in: with both fields empty that is the
    // user name.
    EXPECT_EQ(c.focus, pane_->focusWidget()->objectName().toStdString());
  }
}

TEST_F(LoginPaneTest, EnterLogsInOnceWhileTheButtonIsPaused) {
  MakeActive();
  Type(kName, kPassword);
  QSignalSpy clicked(pane_.get(), &MainLoginWidget::LoginButtonClicked);
  // Keypad Enter and Return both log in. The first key click emits the signal and pauses the
  // button, and the two after it meet the pause, so the count stays at 1.
  for (Qt::Key key : {Qt::Key_Enter, Qt::Key_Return, Qt::Key_Enter}) {
    QTest::keyClick(Password(), key);
  }
  EXPECT_EQ(1, clicked.count());
  Timer("loginButtonTimer")->start(1);
  QTRY_VERIFY(LoginButton()->isEnabled());
  QTest::keyClick(Password(), Qt::Key_Return);
  EXPECT_EQ(2, clicked.count());
}

// The Enter that closes a box over the window (the login's failure box
// closes on its press) sends its release to the pane once the window is
// active again: that release logs nobody in, nor does one whose press
// came before the window went inactive; the next whole Enter does.
TEST_F(LoginPaneTest, OnlyAnEnterPressedInThePaneLogsIn) {
  MakeActive();
  Type(kName, kPassword);
  QSignalSpy clicked(pane_.get(), &MainLoginWidget::LoginButtonClicked);
  // A login tried with the cleared password would show its notice: read
  // and closed.
  std::vector<std::string> notices;
  // An unexpected notice would hold the test in its own event loop. The timer keeps firing in that
  // loop, notes the text and rejects the box, so the test fails with the notice's text instead of
  // hanging.
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&notices] {
    if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
      notices.push_back(box->findChild<QLabel*>("label_content")->text().toStdString());
      box->reject();
    }
  });
  watch.start(5);
  // A release without its press, into a cleared password field: what is left of an Enter whose
  // press went to a box.
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
    Password()->clear();
    QTest::keyRelease(Password(), key);
  }
  Type(kName, kPassword);
  // The press reaches the pane, but the window loses and regains activation before the release.
  // The pane must have forgotten the press by then, although both halves of the Enter arrived.
  QTest::keyPress(Password(), Qt::Key_Return);
  QWidget other;
  other.show();
  QApplication::setActiveWindow(&other);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  QApplication::setActiveWindow(pane_.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(pane_.get()));
  QTest::keyRelease(Password(), Qt::Key_Return);
  EXPECT_EQ(0, clicked.count());
  EXPECT_EQ(std::vector<std::string>(), notices);
  // Any attempt pauses the button, even one refused for an empty field, so an enabled button shows
  // that none was made.
  EXPECT_TRUE(LoginButton()->isEnabled());

  QTest::keyClick(Password(), Qt::Key_Return);
  EXPECT_EQ(1, clicked.count());
}

TEST_F(LoginPaneTest, KeyReleasesStayInThePane) {
  KeyReleaseRecorder parent;
  // The pane now has two owners, |parent| and |pane_|. If the parent were destroyed first it would
  // delete its child, and TearDown() would delete the pane a second time.
  pane_ = std::make_unique<MainLoginWidget>(&parent);
  // The pane goes before its parent, also when an assertion ends the test.
  const auto release = qScopeGuard([this] { pane_.reset(); });
  parent.show();
  QApplication::setActiveWindow(&parent);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&parent));
  Type(kName, kPassword);
  // A key event that a widget ignores travels on to its parent widget. A release that the field
  // and the pane both let pass would therefore be counted by the recorder.
  for (Qt::Key key : {Qt::Key_A, Qt::Key_Escape, Qt::Key_Return})
    QTest::keyRelease(Password(), key);
  EXPECT_EQ(0, parent.releases);
}

TEST_F(LoginPaneTest, RemembersTheNameAndTheChoiceAndThePasswordOnlyWhenTicked) {
  for (bool ticked : {true, false}) {
    SCOPED_TRACE(ticked);
    // The earlier login left a password behind, so in the unticked turn the pane has to remove the
    // stored key; merely not writing a new one would fail.
    Remember("earlier@example.com", true, "3Pbvog==");
    Make();
    Type(kName, kPassword);
    AutoLogin()->setChecked(ticked);
    LoginButton()->click();
    emit App()->sig_login_onlogin(au::au_ok, QString(kName), 7, 0, QVariant());
    // Success does not cut the pause short.
    EXPECT_FALSE(LoginButton()->isEnabled());

    SettingsFile settings = Settings();
    EXPECT_EQ(QString(kName), settings.ReadText(SettingsKey::kLoginId));
    EXPECT_EQ(ticked, settings.ReadBool(SettingsKey::kLoginAutoLogin));
    EXPECT_EQ(ticked, settings.Contains(SettingsKey::kLoginEncode));
    EXPECT_EQ(ticked, LoginSection().find("encode=") != std::string::npos)
        << LoginSection();
    if (ticked) {
      // The six bytes of "123456" and a terminator make 7 bytes, which Base64 writes as 12
      // characters ending in "==".
      EXPECT_EQ("jKa/lkwgYg==",
                settings.ReadText(SettingsKey::kLoginEncode).toStdString());
    }
    // The 5-second pause of the click enables the button again.
    Timer("loginButtonTimer")->start(1);
    QTRY_VERIFY(LoginButton()->isEnabled());
  }
}

TEST_F(LoginPaneTest, LoadsWhatWasRemembered) {
  // The stored values are made with the application object's own cipher, the one the pane has to
  // match when it reads them.
  PasswordCipher* cipher = App()->getPasswordCipher();
  // Where the password cannot be restored the tick stays, but no login starts. The 344 characters
  // of the last row are valid Base64 for 258 bytes, so that row is refused for its length and not
  // for its alphabet.
  const struct {
    const char* what;
    bool auto_login;
    QString encode;
    const char* password;
    bool logs_in;
  } kCases[] = {
      {"auto-login", true, EncodeRememberedPassword(kPassword, cipher), kPassword, true},
      {"a Chinese password", true, EncodeRememberedPassword(QString("密码12"), cipher),
       "密码12", true},
      {"auto-login off: encode ignored", false,
       EncodeRememberedPassword(kPassword, cipher), "", false},
      {"no Base64", true, "not Base64!", "", false},
      {"empty", true, "", "", false},
      {"longer than the cipher gives", true, QString(344, 'A'), "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Remember(kName, c.auto_login, c.encode);
    Make();
    // Connecting the spy after construction misses nothing: the automatic login waits for a timer,
    // which cannot fire before the event loop runs.
    QSignalSpy clicked(pane_.get(), &MainLoginWidget::LoginButtonClicked);
    EXPECT_EQ(QString(kName), UserName()->text());
    EXPECT_EQ(QString(c.password), Password()->text());
    EXPECT_EQ(c.auto_login, AutoLogin()->isChecked());
    QTimer* auto_login = Timer("autoLoginTimer");
    EXPECT_EQ(100, auto_login->interval());
    EXPECT_TRUE(auto_login->isSingleShot());
    // A single-shot timer turns inactive when it fires. The wait also passes at once if the timer
    // was not started, so it suits the rows without a login.
    QTRY_VERIFY(!auto_login->isActive());
    QCoreApplication::processEvents();
    ASSERT_EQ(c.logs_in ? 1 : 0, clicked.count());
    if (c.logs_in) {
      EXPECT_EQ(LoginDigest(QString(kName), QString(c.password)),
                clicked[0][1].toString());
      EXPECT_FALSE(LoginButton()->isEnabled());
    }
  }
}

TEST_F(LoginPaneTest, NothingRememberedGivesEmptyFields) {
  Make();
  EXPECT_EQ(QString(), UserName()->text());
  EXPECT_EQ(QString(), Password()->text());
  EXPECT_FALSE(AutoLogin()->isChecked());
  // Building a pane reads the settings but must not create the file.
  EXPECT_FALSE(Settings().Exists());
}

TEST_F(LoginPaneTest, RefusedLoginsKeepThePasswordOnlyForBusyElsewhereOrTooMany) {
  const struct {
    size_t status;
    bool keeps;
  } kCases[] = {{10, true}, {1, true}, {11, true}, {2, false}, {0, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    MakeActive();
    Type(kName, kPassword);
    LoginButton()->click();
    // The focus is moved away first, so that finding it on the password field shows that the pane
    // put it there.
    UserName()->setFocus();
    emit App()->sig_login_onlogin(au::au_refused, QString(kName), 0, c.status,
                                  QVariant());
    EXPECT_EQ(c.keeps ? QString(kPassword) : QString(), Password()->text());
    if (!c.keeps) {
      EXPECT_EQ(Password(), pane_->focusWidget());
    }
    // The name is not remembered after a refusal either, even when the password stays in the
    // field.
    EXPECT_FALSE(Settings().Exists());
  }
}

TEST_F(LoginPaneTest, LogoutAndAccountErrorsClearThePasswordAndEnableTheButton) {
  // Turn 0 sends a logout, turn 1 an account error.
  for (int signal = 0; signal < 2; ++signal) {
    SCOPED_TRACE(signal);
    Make();
    Type(kName, kPassword);
    LoginButton()->click();
    ASSERT_FALSE(LoginButton()->isEnabled());
    if (signal == 0)
      emit App()->sig_login_onlogout(au::au_ok, QString(kName), 0);
    else
      emit App()->sig_login_onerror(-1, au::au_read_header_failed, 0);
    // No event loop has run since the click, so the signal itself enabled the button and not the
    // end of the pause.
    EXPECT_TRUE(LoginButton()->isEnabled());
    EXPECT_EQ(QString(), Password()->text());
    EXPECT_EQ(QString(kName), UserName()->text());
  }
}

TEST_F(LoginPaneTest, UserNameValidatorAllowsBeginningsOfAnAddress) {
  Make();
  const QValidator* validator = UserName()->validator();
  ASSERT_NE(nullptr, qobject_cast<const QRegExpValidator*>(validator));
  // A line edit refuses typed input that is Invalid but lets Intermediate stand. Each beginning of
  // an address must therefore be Intermediate, or the user could not type past it.
  const struct {
    const char* text;
    QValidator::State state;
  } kCases[] = {
      {"", QValidator::Intermediate},
      {"abc", QValidator::Intermediate},
      {"a@b", QValidator::Intermediate},
      {"a@b.", QValidator::Intermediate},
      {"a@b.cn", QValidator::Acceptable},
      {"a.b-c+d@e-f.g.cn", QValidator::Acceptable},
      {"用户@例子.cn", QValidator::Acceptable},
      {"ab c", QValidator::Invalid},
      {" abc", QValidator::Invalid},
      {"a@@b", QValidator::Invalid},
      {"a@b.cn ", QValidator::Invalid},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    QString text = QString(c.text);
    // validate() takes both arguments by non-const reference, hence the named variables.
    int position = text.size();
    EXPECT_EQ(c.state, validator->validate(text, position));
  }
  // Typing: the blank is refused, the rest goes in.
  QTest::keyClicks(UserName(), "ab c");
  // "ab " is Invalid, so the blank is dropped, and the "c" is then added to "ab".
  EXPECT_EQ("abc", UserName()->text().toStdString());
}

TEST_F(LoginPaneTest, AccountPagesOpenInTheBrowser) {
  {
    // The page addresses are written before the pane is made, and the inner block closes the key
    // again before the buttons are clicked.
    base::win::RegistryKey key(HKEY_CURRENT_USER, kProgramRegistryKey, KEY_ALL_ACCESS);
    ASSERT_EQ(0, key.WriteValue(u"RegisterPage", u"http://127.0.0.1/register"));
    ASSERT_EQ(0, key.WriteValue(u"RecoverPage", u"http://127.0.0.1/recover"));
  }
  // Stands in for the desktop from here on, so the clicks leave lines to compare and start no
  // browser.
  test::DesktopServicesRecorder recorder;
  Make();
  Child<QPushButton>("pushButton_createaccount")->click();
  Child<QPushButton>("pushButton_forgotpass")->click();
  EXPECT_EQ((std::vector<std::string>{"open http://127.0.0.1/register",
                                      "open http://127.0.0.1/recover"}),
            recorder.Lines());
  base::win::RegistryKey key(HKEY_CURRENT_USER, u"SOFTWARE\\CRVN", KEY_ALL_ACCESS);
  (void)key.DeleteKey(u"Quillon.exe");
}

// An account error that ends a login the pane asked for is told once, after
// the other receivers took it; an error with no login waiting, or after the
// login's result, is not.
TEST_F(LoginPaneTest, AnAccountErrorEndingAnAskedLoginIsToldOnce) {
  Make();
  // No login asked for, and one that got its result: nothing to tell.
  emit App()->sig_login_onerror(-1, au::au_unknown_message, 0);
  Type(kName, kPassword);
  LoginButton()->click();
  emit App()->sig_login_onlogin(au::au_refused, QString(kName), 0, 2, QVariant());
  emit App()->sig_login_onerror(-1, au::au_unknown_message, 0);
  // Asked, then the connect fails and the request with it: one notice.
  Type(kName, kPassword);
  // This click works because the account error just before enabled the button again. The fields
  // had to be refilled, as a refusal with status 2 clears the password.
  LoginButton()->click();
  test::ModalDriver driver;
  test::ShownBox shown;
  // Set up before the errors are emitted, so that the reader is waiting when the notice opens.
  test::ReadNextBox(&driver, &shown);
  emit App()->sig_login_onerror(0, au::au_connect_failed, 0);
  EXPECT_TRUE(LoginButton()->isEnabled());
  // The first error already ended the waiting login, so this one adds no notice, and the text read
  // below is that of the failed connect.
  emit App()->sig_login_onerror(2, au::au_send_failed, 0);
  // One reader still pending means that no box opened while the signals were being delivered.
  EXPECT_EQ(1u, driver.pending()) << "told only after the receivers";
  // Delivers the posted call that opens the notice; the reader closes it before this returns.
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(0u, driver.pending());
  EXPECT_EQ("cvMessagebox", shown.name);
  EXPECT_EQ("提示", shown.title);
  EXPECT_EQ(
      "无法连接账号服务器，没有登录。\n请检查网络连接后再点击“登录”；"
      "仍然不行时服务器可能正在维护，请稍后再试。",
      shown.text);
  EXPECT_EQ(nullptr, QApplication::activeModalWidget());
}

}  // namespace
