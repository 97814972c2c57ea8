// MainLoginWidget: the account login form that the main window shows in its
// content band while nobody is logged in. It checks that both fields are
// filled, emits the user name with the login digest (login_values.h) for the
// main window to hand to the application object, remembers the last user
// name and the auto-login choice in the settings file, keeps the password
// there (enciphered) only while auto-login is ticked, and logs in by itself
// kAutoLoginDelay after it is made when auto-login was on. It hears results
// through the application object's sig_login_* signals; the failure boxes of
// a refused login are the application object's, while an account-client
// error that ends a login the pane asked for is told here (the cause and
// what to do; the next click connects again).
//
// Made by the main window (which owns it); GUI thread.
#ifndef CVGAME30_LOGIN_PANE_H_
#define CVGAME30_LOGIN_PANE_H_

#include <stddef.h>

#include <chrono>

#include <QString>
#include <QVariant>
#include <QWidget>

#include "au/client.h"

class QCheckBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPaintEvent;
class QPushButton;
class QRegExpValidator;
class QTimer;

class MainLoginWidget : public QWidget {
  Q_OBJECT

 public:
  // The automatic login's delay after construction, and how long a click
  // keeps the login button disabled.
  static constexpr std::chrono::milliseconds kAutoLoginDelay{100};
  static constexpr std::chrono::milliseconds kLoginButtonPause{5000};
  // The user-name field's validator (QRegExp syntax, case-sensitive): a text
  // that can still grow into an e-mail address is allowed.
  static const char kUserNamePattern[];

  explicit MainLoginWidget(QWidget* parent);
  ~MainLoginWidget() override;

 signals:
  // |str1| the user name as typed, |str2| its login digest.
  void LoginButtonClicked(QString str1, QString str2);

 public slots:
  void clickLoginButton();
  void clickCreateAccountButton();
  void clickForgotPassButton();
  void onAutoLoginTimerOut();
  void LoginButtonEnabledTimer();
  void slot_login_onlogin(au::ErrorCode code,
                          QString uname,
                          qint64 uid,
                          size_t errcode,
                          QVariant UInfo);
  void slot_login_onlogout(au::ErrorCode code, QString uname, size_t errcode);
  void slot_login_onerror(int pkgType, au::ErrorCode errorcode, size_t errcode);

 protected:
  void paintEvent(QPaintEvent* event) override;
  // Enter logs in on its release only when its press came to the pane: the
  // release of the Enter that closed a box over the window (the login's
  // failure box closes on the press) logs nobody in.
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  // A window that goes inactive forgets an Enter pressed in it: its release
  // comes to another window.
  void changeEvent(QEvent* event) override;

 private:
  void setupUi();
  // Fills the fields from the settings file.
  void loadRemembered();
  // Writes the fields to the settings file after a successful login.
  void saveRemembered();
  // Shows |text| in a notice titled "提示".
  void showNotice(const QString& text);

  QPushButton* pushButton_login;
  QLineEdit* lineEdit_password;
  QCheckBox* checkBox_autologin;
  QLabel* label;
  QPushButton* pushButton_createaccount;
  QLabel* label_loginmask;
  QLineEdit* lineEdit_username;
  QLabel* label_tittlehint;
  QPushButton* pushButton_forgotpass;

  QRegExpValidator* validator_;
  // Single-shot timers, children of the pane: "autoLoginTimer" runs once
  // after construction, "loginButtonTimer" from each click.
  QTimer* auto_login_timer_;
  QTimer* login_button_timer_;
  // A login was asked for and neither its result nor an error came yet.
  bool login_waiting_ = false;
  // Enter (or Return) was pressed in the pane and not yet released.
  bool enter_pressed_ = false;
};

#endif  // CVGAME30_LOGIN_PANE_H_
