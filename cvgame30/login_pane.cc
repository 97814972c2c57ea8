/*
 * Builds the account login form and drives a login from it. A mouse click, a released Enter and
 * the automatic timer all go through the login button's click, so clickLoginButton is the one
 * place that emits the user name and digest. Results come back as signals of the application
 * object, and their slots save or clear the fields and set the button's state. Two flags link
 * events that arrive apart: login_waiting_ an error to the login it ended, enter_pressed_ a key
 * release to its press. The constructor makes the controls first, because loading the settings and
 * connecting the signals both use them.
 */
#include "cvgame30/login_pane.h"

#include <QCheckBox>
#include <QDebug>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegExp>
#include <QRegExpValidator>
#include <QTimer>
#include <QUrl>

#include "cvgame30/app_delegate.h"
#include "cvgame30/deployment_values.h"
#include "cvgame30/error_texts.h"
#include "cvgame30/form_style.h"
#include "cvgame30/held_enter.h"
#include "cvgame30/login_values.h"
#include "cvgame30/message_boxes.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/settings_file.h"
#include "cvgame30/web_link.h"

const char MainLoginWidget::kUserNamePattern[] =
    R"(^\w+([-+.]\w+)*@\w+([-.]\w+)*\.\w+([-.]\w+)*$)";

namespace {

constexpr int kWidth = 1000;
constexpr int kHeight = 542;
constexpr int kFieldPoints = 12;
constexpr int kCheckBoxPoints = 11;
constexpr int kLabelPoints = 16;

// Both values go in with one arg call, so a percent sign and digit inside the picture's path are
// not taken for a place marker.
QString LineEditStyle(const char* padding, const char* image) {
  return QString(
             " QLineEdit {\n     padding: %1;\n\t color: #0f243e;\n\tborder-image: "
             "url(%2);\n }")
      .arg(padding, ImagePath(image));
}

QString BorderImageStyle(const char* image) {
  return QString("border-image: url(%1);").arg(ImagePath(image));
}

// The auto-login box: white text, a 91 x 31 indicator whose picture shows the
// state the box has, or the one it takes when released.
QString CheckBoxStyle() {
  const QString checked = ImagePath("login_check_auto_login.png");
  const QString unchecked = ImagePath("login_uncheck_auto_login.png");
  // The entries refer to the two local paths above, so the table must not outlive this function.
  // The pressed states use the opposite picture: a checked box held down already shows the
  // unchecked one.
  const struct {
    const char* state;
    const QString& image;
  } kIndicators[] = {
      {":unchecked", unchecked},         {":unchecked:hover", unchecked},
      {":unchecked:pressed", checked},   {":checked", checked},
      {":checked:hover", checked},       {":checked:pressed", unchecked},
      {":indeterminate:hover", checked}, {":indeterminate:pressed", unchecked},
  };
  QString style =
      "QCheckBox\n{\n\tcolor: rgb(255, 255, 255);\n}\n"
      "QCheckBox::indicator\n{\n\twidth: 91px;\n\theight: 31px;\n}\n";
  for (const auto& indicator : kIndicators)
    style += QString("QCheckBox::indicator%1\n{\n\timage: url(%2);\n}\n")
                 .arg(indicator.state, indicator.image);
  return style;
}

// Null when there is no application object; both callers check for that before they encode or
// decode a password.
PasswordCipher* Cipher() {
  cvgameAppDelegate* app = cvgameAppDelegate::instance();
  return app ? app->getPasswordCipher() : nullptr;
}

void OpenPage(const std::string& address) {
  OpenExternalWebLink(QUrl(QString::fromStdString(address)));
}

}  // namespace

MainLoginWidget::MainLoginWidget(QWidget* parent) : QWidget(parent) {
  // The releases of an Enter held down are noted from the start, wherever
  // they go.
  WatchEnterKey();
  setupUi();
  for (QLineEdit* field : {lineEdit_username, lineEdit_password})
    field->setFont(ScaledFont(field->font()));
  // The validator filters what the user types, not what loadRemembered puts in with setText. The
  // field does not take ownership of it, so the pane is its parent.
  validator_ = new QRegExpValidator(
      QRegExp(kUserNamePattern, Qt::CaseSensitive, QRegExp::RegExp), this);
  lineEdit_username->setValidator(validator_);
  connect(pushButton_login, &QPushButton::clicked, this,
          &MainLoginWidget::clickLoginButton);
  connect(pushButton_createaccount, &QPushButton::clicked, this,
          &MainLoginWidget::clickCreateAccountButton);
  connect(pushButton_forgotpass, &QPushButton::clicked, this,
          &MainLoginWidget::clickForgotPassButton);
  loadRemembered();
  // Without an application object the form still works, but no login result, logout or error
  // reaches it.
  if (cvgameAppDelegate* app = cvgameAppDelegate::instance()) {
    connect(app, &cvgameAppDelegate::sig_login_onlogin, this,
            &MainLoginWidget::slot_login_onlogin);
    connect(app, &cvgameAppDelegate::sig_login_onlogout, this,
            &MainLoginWidget::slot_login_onlogout);
    connect(app, &cvgameAppDelegate::sig_login_onerror, this,
            &MainLoginWidget::slot_login_onerror);
  }

  // Must exist before the first click, since clickLoginButton starts it without a check.
  login_button_timer_ = new QTimer(this);
  login_button_timer_->setObjectName("loginButtonTimer");
  login_button_timer_->setSingleShot(true);
  login_button_timer_->setInterval(kLoginButtonPause);
  connect(login_button_timer_, &QTimer::timeout, this,
          &MainLoginWidget::LoginButtonEnabledTimer);
  auto_login_timer_ = new QTimer(this);
  auto_login_timer_->setObjectName("autoLoginTimer");
  auto_login_timer_->setSingleShot(true);
  connect(auto_login_timer_, &QTimer::timeout, this,
          &MainLoginWidget::onAutoLoginTimerOut);
  // Started whether or not auto-login is on; onAutoLoginTimerOut decides by what the box and
  // fields hold when it fires.
  auto_login_timer_->start(kAutoLoginDelay);
}

MainLoginWidget::~MainLoginWidget() = default;

void MainLoginWidget::setupUi() {
  setObjectName("MainLoginWidget");
  resize(kWidth, kHeight);
  // Equal minimum and maximum sizes keep the pane at 1000 x 542, which the fixed positions below
  // rely on.
  setMinimumSize(kWidth, kHeight);
  setMaximumSize(kWidth, kHeight);
  setStyleSheet(QString());

  pushButton_login = MakeChild<QPushButton>(
      this, "pushButton_login", QRect(270, 274, 120, 38),
      PictureButtonStyle("button_login_n.png", "button_login_d.png", "button_login_n.png",
                         "button_login_n.png"));
  pushButton_login->setFocusPolicy(Qt::StrongFocus);

  lineEdit_password =
      MakeChild<QLineEdit>(this, "lineEdit_password", QRect(270, 222, 275, 28),
                           LineEditStyle("6px 5px 4px 40px", "edit_password.png"));
  lineEdit_password->setFocusPolicy(Qt::StrongFocus);
  lineEdit_password->setFont(FormFont(kFieldPoints));
  lineEdit_password->setFrame(false);
  lineEdit_password->setEchoMode(QLineEdit::Password);
  // The limit also cuts text set by the program, so a remembered password longer than 16
  // characters would be shortened on loading.
  lineEdit_password->setMaxLength(16);
  lineEdit_password->setPlaceholderText(tr("请输入密码..."));

  checkBox_autologin = MakeChild<QCheckBox>(this, "checkBox_autologin",
                                            QRect(402, 281, 91, 31), CheckBoxStyle());
  checkBox_autologin->setFocusPolicy(Qt::TabFocus);
  checkBox_autologin->setFont(FormFont(kCheckBoxPoints, QFont::Bold));
  checkBox_autologin->setCursor(Qt::PointingHandCursor);
  checkBox_autologin->setText(tr("自动登陆"));

  label = MakeChild<QLabel>(this, "label", QRect(580, 173, 180, 48),
                            BorderImageStyle("label_login_reghint.png"));
  label->setFont(FormFont(kLabelPoints));

  pushButton_createaccount = MakeChild<QPushButton>(
      this, "pushButton_createaccount", QRect(580, 223, 127, 32),
      PictureButtonStyle("create_account.png", "create_account_h.png",
                         "create_account.png", "create_account.png"));
  pushButton_createaccount->setFocusPolicy(Qt::TabFocus);

  // The mask covers x 180 to 842 and y 113 to 359, the area of every other control but the title
  // hint. It is made after several of them and would lie on top of them without the raise loop
  // below.
  label_loginmask = MakeChild<QLabel>(this, "label_loginmask", QRect(180, 113, 662, 246),
                                      BorderImageStyle("cvgame_login_mask.png"));

  lineEdit_username =
      MakeChild<QLineEdit>(this, "lineEdit_username", QRect(270, 165, 275, 28),
                           LineEditStyle("3px 5px 4px 40px", "edit_username.png"));
  lineEdit_username->setFocusPolicy(Qt::StrongFocus);
  lineEdit_username->setFont(FormFont(kFieldPoints));
  lineEdit_username->setFrame(false);
  lineEdit_username->setEchoMode(QLineEdit::Normal);
  lineEdit_username->setMaxLength(32767);
  lineEdit_username->setPlaceholderText(tr("请输入Corvina通行证..."));

  label_tittlehint = MakeChild<QLabel>(this, "label_tittlehint", QRect(410, 63, 159, 29),
                                       BorderImageStyle("label_login_tittlehint.png"));

  pushButton_forgotpass =
      MakeChild<QPushButton>(this, "pushButton_forgotpass", QRect(500, 288, 73, 16),
                             BorderImageStyle("button_forget_pass.png"));
  pushButton_forgotpass->setFocusPolicy(Qt::TabFocus);
  pushButton_forgotpass->setCursor(Qt::PointingHandCursor);
  pushButton_forgotpass->setFlat(true);

  // Bottom to top.
  for (QWidget* control : std::initializer_list<QWidget*>{
           label_loginmask, pushButton_login, lineEdit_password, checkBox_autologin,
           label, pushButton_createaccount, lineEdit_username, label_tittlehint,
           pushButton_forgotpass})
    control->raise();
  setWindowTitle(tr("登录"));
  // Each call puts its second widget right after its first, so the calls must follow the chain in
  // order: user name, password, auto-login, login, create account, forgotten password.
  QWidget::setTabOrder(lineEdit_username, lineEdit_password);
  QWidget::setTabOrder(lineEdit_password, checkBox_autologin);
  QWidget::setTabOrder(checkBox_autologin, pushButton_login);
  QWidget::setTabOrder(pushButton_login, pushButton_createaccount);
  QWidget::setTabOrder(pushButton_createaccount, pushButton_forgotpass);
}

// The user name comes back in either case. The password stays empty unless auto-login was saved as
// on and a cipher is there to decode it.
void MainLoginWidget::loadRemembered() {
  const SettingsFile settings(SettingsFilePath());
  const bool auto_login = settings.ReadBool(SettingsKey::kLoginAutoLogin);
  QString password;
  PasswordCipher* cipher = Cipher();
  if (auto_login && cipher)
    password =
        DecodeRememberedPassword(settings.ReadText(SettingsKey::kLoginEncode), cipher);
  lineEdit_username->setText(settings.ReadText(SettingsKey::kLoginId));
  lineEdit_password->setText(password);
  checkBox_autologin->setChecked(auto_login);
}

// Saves what the fields hold at the moment of the call, so it has to run before anything clears
// the password.
void MainLoginWidget::saveRemembered() {
  SettingsFile settings(SettingsFilePath());
  const bool auto_login = checkBox_autologin->isChecked();
  bool written = true;
  if (auto_login) {
    PasswordCipher* cipher = Cipher();
    // Without a cipher an empty text replaces the stored one, so the password is never written
    // unenciphered.
    written = settings.WriteText(
        SettingsKey::kLoginEncode,
        cipher ? EncodeRememberedPassword(lineEdit_password->text(), cipher) : QString());
  } else {
    // Unticking auto-login takes effect here, at the next successful login: the password stored
    // earlier is removed.
    written = settings.Remove(SettingsKey::kLoginEncode);
  }
  // The write stands to the left of the && so that it is still tried after an earlier one failed;
  // the other way round, one failure would skip the rest.
  written =
      settings.WriteText(SettingsKey::kLoginId, lineEdit_username->text()) && written;
  written = settings.WriteBool(SettingsKey::kLoginAutoLogin, auto_login) && written;
  // A failed write is only logged; the login itself goes on.
  if (!written)
    qWarning() << "MainLoginWidget: cannot write the login settings to"
               << settings.path();
}

// The box has no parent window, and both callers ask for the activation back with activateWindow()
// afterwards.
void MainLoginWidget::showNotice(const QString& text) {
  cvMessagebox box(nullptr, Qt::WindowFlags());
  box.ShowMessage(text, tr("提示"));
}

void MainLoginWidget::clickLoginButton() {
  // Disabled before the fields are checked, so a click with an empty field also starts the
  // five-second pause.
  pushButton_login->setEnabled(false);
  login_button_timer_->start();
  const QString name = lineEdit_username->text();
  const QString password = lineEdit_password->text();
  if (!name.isEmpty() && !password.isEmpty()) {
    // Set before the signal goes out: a receiver connected directly could report the result during
    // the emit, and setting the flag afterwards would leave it on with no login pending.
    login_waiting_ = true;
    emit LoginButtonClicked(name, LoginDigest(name, password));
    lineEdit_username->clearFocus();
    lineEdit_password->clearFocus();
    return;
  }
  // The name is checked first, so with both fields empty only the user-name notice appears. The
  // focus then goes to the field to fill in.
  if (name.isEmpty()) {
    showNotice(tr("用户名不能为空！"));
    lineEdit_username->setFocus();
  } else {
    showNotice(tr("密码不能为空！"));
    lineEdit_password->setFocus();
  }
  activateWindow();
}

void MainLoginWidget::clickCreateAccountButton() {
  OpenPage(CurrentDeploymentValues().register_page);
}

void MainLoginWidget::clickForgotPassButton() {
  OpenPage(CurrentDeploymentValues().recover_page);
}

void MainLoginWidget::onAutoLoginTimerOut() {
  // The box and fields are read now, so a change made during the 100 ms delay counts. click() does
  // nothing on a disabled button, so a login the user has just started by hand is not sent twice.
  if (checkBox_autologin->isChecked() && !lineEdit_username->text().isEmpty() &&
      !lineEdit_password->text().isEmpty())
    pushButton_login->click();
}

// A refused login does not enable the button earlier: if the refusal comes after 1 second, the
// button stays disabled for the remaining 4.
void MainLoginWidget::LoginButtonEnabledTimer() {
  pushButton_login->setEnabled(true);
}

void MainLoginWidget::slot_login_onlogin(au::ErrorCode code,
                                         QString,
                                         qint64,
                                         size_t errcode,
                                         QVariant) {
  login_waiting_ = false;
  if (code != au::au_ok) {
    // The server's error code decides whether the typed password is kept for another try or
    // cleared and asked for again.
    if (!LoginFailureKeepsPassword(errcode)) {
      lineEdit_password->clear();
      lineEdit_password->setFocus();
    }
    activateWindow();
    return;
  }
  saveRemembered();
  pushButton_login->setEnabled(false);
}

// Clears the field only. A password stored for auto-login stays in the settings file and is loaded
// when the pane is next made.
void MainLoginWidget::slot_login_onlogout(au::ErrorCode, QString, size_t) {
  lineEdit_password->clear();
  pushButton_login->setEnabled(true);
}

void MainLoginWidget::slot_login_onerror(int, au::ErrorCode errorcode, size_t) {
  lineEdit_password->clear();
  // Enabled at once, without waiting for the pause to run out, so the user can try again.
  pushButton_login->setEnabled(true);
  // An error with no login pending, such as one after a successful login, shows no notice here.
  // Clearing the flag below also keeps a second error of the same login from showing another.
  if (!login_waiting_)
    return;
  login_waiting_ = false;
  // Told once every receiver of the error has taken it (the application
  // object closes or reconnects the client).
  const QString text = AccountErrorText(errorcode);
  // The text is captured by value because the slot has returned by the time the call runs. With
  // the pane as context, the call is dropped if the pane is destroyed first.
  QMetaObject::invokeMethod(
      this,
      [this, text] {
        showNotice(text);
        activateWindow();
      },
      Qt::QueuedConnection);
}

// Draws nothing; the pictures come from the style sheets of the child controls.
void MainLoginWidget::paintEvent(QPaintEvent*) {}

void MainLoginWidget::keyPressEvent(QKeyEvent* event) {
  // A key held down repeats where the focus went (held_enter.h). Only the
  // press of a key that was up says where it was pressed.
  if (IsEnterKey(event) && !IsHeldEnterRepeat(event))
    enter_pressed_ = true;
  // Passed on as before: the fields and buttons leave Enter to the pane.
  QWidget::keyPressEvent(event);
}

void MainLoginWidget::keyReleaseEvent(QKeyEvent* event) {
  if (IsEnterKey(event)) {
    // A repeat's release: the key is still down.
    if (event->isAutoRepeat()) {
      event->accept();
      return;
    }
    // The flag is read and cleared before click(), which may open a notice, so a key release that
    // arrives in the meantime does not find it set.
    const bool pressed_here = enter_pressed_;
    enter_pressed_ = false;
    // While the button is disabled, Enter is ignored just as a mouse click is.
    if (pressed_here && pushButton_login->isEnabled())
      pushButton_login->click();
  }
  // Every release is accepted here, other keys included, so none goes on to the parent widget.
  event->accept();
}

void MainLoginWidget::changeEvent(QEvent* event) {
  // This event comes both when the window gains and when it loses activation; only the loss clears
  // the flag.
  if (event->type() == QEvent::ActivationChange && !isActiveWindow())
    enter_pressed_ = false;
  QWidget::changeEvent(event);
}
