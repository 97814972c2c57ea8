/*
 * Runs the fixed-size, frameless main window, whose login, my-games and all-games panes slide in
 * and out beside a web panel. A click on a navigation button has three listeners: the window's own
 * slot, which changes the background, the state machine, which moves the panes, and the
 * application object. Account signals from the application object lead to showLoginView or
 * showLogoutView, which click those same buttons in code, so a change of view takes one path
 * however it began. The constructor builds the widgets first, then the machine and animations that
 * point at them, and connects the application object last.
 */
#include "cvgame30/main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QEasingCurve>
#include <QIcon>
#include <QLabel>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSignalTransition>
#include <QState>
#include <QStateMachine>
#include <QTimer>
#include <QUrl>
#include <QWebFrame>

#include "cvgame30/allgame_pane.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/deployment_values.h"
#include "cvgame30/footer_pane.h"
#include "cvgame30/form_style.h"
#include "cvgame30/login_pane.h"
#include "cvgame30/mygame_pane.h"
#include "cvgame30/user_manager.h"
#include "cvgame30/web_page.h"

namespace {

// The sizes fit together: the band ends at 81 + 542 = 623, where the 37 high footer begins (660 -
// 37), and the my-games pane and the web panel fill the width, 244 + 756 = 1000. Change one and
// its partner must follow.
constexpr int kWidth = 1000;
constexpr int kHeight = 660;
constexpr int kBandTop = 81;
constexpr int kBandHeight = 542;
constexpr int kWebWidth = 756;
constexpr int kMygameWidth = 244;
constexpr int kAnimationMs = 500;
constexpr int kBackgroundDelayMs = 100;
constexpr int kAccountPoints = 10;
// The install animation ends this far above the my-games button.
constexpr int kFlightEndAbove = 50;

const char kMainBackground[] = ":/img/Resources/img/cvgame_main_bkg.png";
const char kAllgameBackground[] = ":/img/Resources/img/cvgame_allgame_bkg.png";
// The logout link: white text that turns red under the pointer.
const char kLogoutStyle[] =
    "QPushButton{color: rgb(255, 255, 255);background-color: transparent;border: "
    "0px;}\n"
    "QPushButton:hover{color: rgb(255, 0, 0);}\n"
    "QPushButton:pressed{color: rgb(255, 0, 0);}";

// One row for each view: where the login, my-games and all-games panes and the web panel stand in
// it. An x of -1000 parks a pane beyond the left edge, as none is placed wider than 1000. The
// first row is also the fallback of PlacementOf, so the login view must stay first.
const MainViewPlacement kPlacements[] = {
    {MainView::kLogin,
     {0, kBandTop},
     {-1000, kBandTop},
     {-1000, kBandTop},
     {-1000, kBandTop, kWebWidth, kBandHeight}},
    {MainView::kMygame,
     {-1000, kBandTop},
     {0, kBandTop},
     {-1000, kBandTop},
     {kMygameWidth, kBandTop, kWebWidth, kBandHeight}},
    {MainView::kAllgame,
     {-1000, kBandTop},
     {-1000, kBandTop},
     {0, kBandTop},
     {-1000, kBandTop, kWebWidth, kBandHeight}},
};

// A navigation or title button: |base| + "_n.png", hover |base| + "_h.png".
QPushButton* MakeHoverButton(QWidget* parent,
                             const char* name,
                             const QRect& geometry,
                             const QString& base) {
  return MakeChild<QPushButton>(parent, name, geometry,
                                PictureButtonStyle(base + "_n.png", base + "_h.png",
                                                   base + "_n.png", base + "_n.png"));
}

// The login and register buttons show their pressed image on hover too.
QPushButton* MakeAccountButton(QWidget* parent,
                               const char* name,
                               const QRect& geometry,
                               const QString& base) {
  return MakeChild<QPushButton>(parent, name, geometry,
                                PictureButtonStyle(base + "_n.png", base + "_p.png",
                                                   base + "_p.png", base + "_n.png"));
}

// Sets no start or end value. For the panes Qt fills in the end from the state being entered and
// starts from where the pane is; for the header runHeader sets both.
QPropertyAnimation* MakeAnimation(QObject* target,
                                  const char* property,
                                  QObject* parent) {
  auto* animation = new QPropertyAnimation(target, property, parent);
  animation->setDuration(kAnimationMs);
  animation->setEasingCurve(QEasingCurve::OutQuint);
  return animation;
}

}  // namespace

// "alice7" becomes "al***7". Short names repeat characters instead of failing: "a" gives "a***a",
// and an empty name gives "***".
QString MaskedNick(const QString& nick) {
  return nick.left(2) + "***" + nick.right(1);
}

const MainViewPlacement& PlacementOf(MainView view) {
  for (const MainViewPlacement& placement : kPlacements) {
    if (placement.view == view)
      return placement;
  }
  return kPlacements[0];
}

// The six ordered pairs of different views. There is no row for the button of the view already
// shown, so clicking it moves no pane, though the click slots still run.
const MainViewTransition kMainViewTransitions[6] = {
    {MainView::kLogin, MainNavigation::kMygame, MainView::kMygame},
    {MainView::kLogin, MainNavigation::kAllgame, MainView::kAllgame},
    {MainView::kAllgame, MainNavigation::kLogin, MainView::kLogin},
    {MainView::kAllgame, MainNavigation::kMygame, MainView::kMygame},
    {MainView::kMygame, MainNavigation::kAllgame, MainView::kAllgame},
    {MainView::kMygame, MainNavigation::kLogin, MainView::kLogin},
};

// --- cvgame30 ----------------------------------------------------------------

cvgame30::cvgame30(QWidget* parent, Qt::WindowFlags f) : QLBaseWindow(parent, f) {
  // Read before anything else because loadEventPage and clickRegisterButton use these two
  // addresses, the first of them already in this constructor.
  const DeploymentValues deployment = CurrentDeploymentValues();
  event_page_ = QString::fromStdString(deployment.event_page);
  register_page_ = QString::fromStdString(deployment.register_page);

  // 1.
  installEventFilter(this);
  setupUi();
  setMouseTracking(true);
  for (QWidget* account :
       {static_cast<QWidget*>(label_welcome), static_cast<QWidget*>(label_username),
        static_cast<QWidget*>(pushButton_logout)})
    account->setFont(ScaledFont(account->font()));

  // 2. The web page panel with the event page.
  web_ = MakeChild<cvGameWebPage>(this, "EventPage",
                                  QRect(-1000, kBandTop, 500, kBandHeight));
  // The minimum width overrides the 500 given above. The panel is then 756 wide, the width it has
  // in every row of kPlacements, so changing views moves it without resizing it.
  web_->setMinimumSize(kWebWidth, kBandHeight);
  web_->setMaximumSize(kWidth, kBandHeight);
  web_->resize(kWebWidth, kBandHeight);
  loadEventPage();

  // 3.
  setWindowFlags(Qt::FramelessWindowHint | Qt::WindowMinMaxButtonsHint |
                 Qt::WindowSystemMenuHint);
  // The window draws no background of its own, as paintEvent is empty too. The picture is the
  // border image of centralWidget, and where that is transparent the desktop shows through.
  setAttribute(Qt::WA_TranslucentBackground);

  // 4.-5.
  buildPanes();
  // Needs the header buttons, the web panel and the panes to exist: the states store pointers to
  // them, and the transitions listen to the buttons.
  buildViewMachine();
  buildHeaderAnimations();
  // The login state is entered once the event loop runs, not inside this call, so a click made
  // before then moves no pane.
  machine_->start();

  // 6.
  background_timer_ = new QTimer(this);
  background_timer_->setSingleShot(true);
  background_timer_->setInterval(kBackgroundDelayMs);
  connect(background_timer_, &QTimer::timeout, this, &cvgame30::QTimersetBKGImage);
  // The style sheet from setupUi already shows this picture. The call records it in background_,
  // against which later requests are compared.
  setBKGImage(QString(kMainBackground));
  connectApplication();
}

cvgame30::~cvgame30() {
  // Nothing may move the panes while they go.
  machine_->stop();
  header_group_->stop();
  // Not a member of either group, so stopping the groups would leave it running.
  allgame_animation_->stop();
  mygame_web_group_->stop();
}

void cvgame30::setupUi() {
  setObjectName("cvgame30");
  resize(kWidth, kHeight);
  // Equal minimum and maximum fix the size at 1000 x 660. The children have absolute positions and
  // no layout, so they would not follow a resize.
  setMinimumSize(kWidth, kHeight);
  setMaximumSize(kWidth, kHeight);
  setWindowTitle(QString("Corvina下载器 v3.0"));
  setWindowIcon(QIcon(kWindowIconPath));
  setStyleSheet(QString("QWidget#centralWidget{\nborder-image: url(%1);\n}")
                    .arg(QString(kMainBackground)));

  centralWidget = new QWidget(this);
  // The window's style sheets select this widget by its object name. Under another name the
  // background picture would not be drawn.
  centralWidget->setObjectName("centralWidget");
  QWidget* header = centralWidget;
  // The two account buttons start at the logged-out positions in runHeader, (70, 40) and (70, 10).
  // Moving one here means changing it there as well.
  pushButton_Login = MakeAccountButton(header, "pushButton_Login", QRect(70, 40, 77, 30),
                                       "main_button_login");
  pushButton_Reg = MakeAccountButton(header, "pushButton_Reg", QRect(70, 10, 77, 30),
                                     "main_button_reg");
  pushButton_Service = MakeHoverButton(header, "pushButton_Service",
                                       QRect(736, 18, 152, 50), "main_button_service");
  pushButton_Pay = MakeHoverButton(header, "pushButton_Pay", QRect(584, 18, 152, 50),
                                   "main_button_pay");
  pushButton_Mygame = MakeHoverButton(header, "pushButton_Mygame",
                                      QRect(276, 18, 152, 50), "main_button_mygame");
  pushButton_Allgame = MakeHoverButton(header, "pushButton_Allgame",
                                       QRect(430, 18, 152, 50), "main_button_allgame");
  label_headimg = MakeChild<QLabel>(
      header, "label_headimg", QRect(14, 14, 55, 55),
      QString("background-image: url(%1);").arg(ImagePath("default_head_image.png")));
  pushButton_Minimize = MakeHoverButton(header, "pushButton_Minimize",
                                        QRect(935, 6, 30, 30), "button_minimized");
  pushButton_Minimize->setMaximumSize(30, 30);
  pushButton_Minimize->setToolTip(QString("最小化"));
  pushButton_Config = MakeHoverButton(header, "pushButton_Config", QRect(904, 6, 30, 30),
                                      "button_config");
  pushButton_Config->setMaximumSize(30, 30);
  pushButton_Config->setToolTip(QString("打开系统设置"));
  pushButton_Close =
      MakeHoverButton(header, "pushButton_Close", QRect(965, 6, 30, 30), "button_close");
  pushButton_Close->setMinimumSize(0, 0);
  pushButton_Close->setMaximumSize(30, 30);
  pushButton_Close->setFlat(false);
  pushButton_Close->setToolTip(QString("隐藏至托盘"));

  // At y -30 and 16 high, the label lies above the top edge until runHeader slides it down after a
  // login. The start value set there also takes x from 104 to 83.
  label_welcome = MakeChild<QLabel>(header, "label_welcome", QRect(104, -30, 31, 16),
                                    kWhiteTextStyle);
  label_welcome->setFont(FormFont(kAccountPoints));
  label_welcome->setText(QString("您好"));
  label_username = MakeChild<QLabel>(header, "label_username", QRect(139, -30, 51, 16),
                                     kWhiteTextStyle);
  label_username->setFont(FormFont(kAccountPoints));
  // A filler in the form MaskedNick produces. slot_login_onlogin replaces it before the label
  // slides into sight.
  label_username->setText("18***6");

  const QString title_separator =
      QString("image:url(%1);").arg(ImagePath("image_tittle_vseprator.png"));
  label_sep_v1 =
      MakeChild<QLabel>(header, "label_sep_v1", QRect(903, 11, 2, 20), title_separator);
  label_sep_v1_2 =
      MakeChild<QLabel>(header, "label_sep_v1_2", QRect(933, 11, 2, 20), title_separator);
  label_sep_v1_3 =
      MakeChild<QLabel>(header, "label_sep_v1_3", QRect(964, 11, 2, 20), title_separator);
  const QString navigation_separator =
      QString("border-image:url(%1);").arg(ImagePath("image_main_navi_vseprator.png"));
  label_sep_v1_4 = MakeChild<QLabel>(header, "label_sep_v1_4", QRect(275, 21, 2, 45),
                                     navigation_separator);
  label_sep_v1_5 = MakeChild<QLabel>(header, "label_sep_v1_5", QRect(428, 21, 2, 45),
                                     navigation_separator);
  label_sep_v1_6 = MakeChild<QLabel>(header, "label_sep_v1_6", QRect(582, 21, 2, 45),
                                     navigation_separator);
  label_sep_v1_7 = MakeChild<QLabel>(header, "label_sep_v1_7", QRect(734, 21, 2, 45),
                                     navigation_separator);

  pushButton_logout = MakeChild<QPushButton>(header, "pushButton_logout",
                                             QRect(217, -28, 31, 20), kLogoutStyle);
  pushButton_logout->setFont(FormFont(kAccountPoints));
  pushButton_logout->setCursor(Qt::PointingHandCursor);
  pushButton_logout->setFlat(true);
  pushButton_logout->setText(QString("退出"));

  setCentralWidget(centralWidget);

  // Qt calls slots in the order they were connected. These come before those of
  // connectApplication, so the window has reacted to a click by the time the application object
  // hears of it.
  connect(pushButton_Login, &QPushButton::clicked, this, &cvgame30::clickLoginButton);
  connect(pushButton_Reg, &QPushButton::clicked, this, &cvgame30::clickRegisterButton);
  connect(pushButton_Mygame, &QPushButton::clicked, this, &cvgame30::clickMygameButton);
  connect(pushButton_Allgame, &QPushButton::clicked, this, &cvgame30::clickAllgameButton);
  connect(pushButton_Pay, &QPushButton::clicked, this, &cvgame30::clickPayButton);
  connect(pushButton_Service, &QPushButton::clicked, this, &cvgame30::clickServiceButton);
  connect(pushButton_Config, &QPushButton::clicked, this, &cvgame30::clickConfigButton);
  connect(pushButton_Minimize, &QPushButton::clicked, this,
          &cvgame30::clickMinimizeButton);
  connect(pushButton_Close, &QPushButton::clicked, this, &cvgame30::clickCloseButton);
  connect(pushButton_logout, &QPushButton::clicked, this, &cvgame30::clickLogoutButton);
}

void cvgame30::buildPanes() {
  footer_ = new MainFooterWidget(this);
  footer_->setGeometry(0, kHeight - 37, kWidth, 37);
  login_ = new MainLoginWidget(this);
  // Of the three panes only this one starts inside the window, as in the login row of kPlacements.
  // The my-games pane starts at -244, its own width past the edge, and goes to -1000 when the
  // login state is entered.
  login_->setGeometry(0, kBandTop, kWidth, kBandHeight);
  allgame_ = new MainAllgameWidget(this);
  allgame_->setGeometry(-1000, kBandTop, kWidth, kBandHeight);
  mygame_ = new MainMygameWidget(this);
  mygame_->setGeometry(-kMygameWidth, kBandTop, kMygameWidth, kBandHeight);

  connect(login_, &MainLoginWidget::LoginButtonClicked, this, &cvgame30::DoLoginAction);
  connect(mygame_, &MainMygameWidget::MygameListItemSelcted, this,
          &cvgame30::MygameListItemSelected);
  connect(mygame_, &MainMygameWidget::MygameListDataUpdate, this,
          &cvgame30::SlotMygameListDataUpdate);
}

QPushButton* cvgame30::navigationButton(MainNavigation button) const {
  switch (button) {
    case MainNavigation::kLogin:
      return pushButton_Login;
    case MainNavigation::kMygame:
      return pushButton_Mygame;
    case MainNavigation::kAllgame:
      return pushButton_Allgame;
  }
  // Reached only by a value outside the enumeration. The transition table uses the three above, so
  // buildViewMachine gets a button for each of its rows.
  return nullptr;
}

void cvgame30::buildViewMachine() {
  mygame_animation_ = MakeAnimation(mygame_, "pos", this);
  web_animation_ = MakeAnimation(web_, "geometry", this);
  allgame_animation_ = MakeAnimation(allgame_, "pos", this);
  mygame_web_group_ = new QParallelAnimationGroup(this);
  // The group takes ownership of both animations and runs them together, so the list and the web
  // page beside it slide as one.
  mygame_web_group_->addAnimation(mygame_animation_);
  mygame_web_group_->addAnimation(web_animation_);

  machine_ = new QStateMachine(this);
  allgame_state_ = new QState(machine_);
  mygame_state_ = new QState(machine_);
  login_state_ = new QState(machine_);
  auto state_of = [this](MainView view) {
    switch (view) {
      case MainView::kLogin:
        return login_state_;
      case MainView::kMygame:
        return mygame_state_;
      case MainView::kAllgame:
        return allgame_state_;
    }
    return login_state_;
  };
  for (const MainViewPlacement& placement : kPlacements) {
    QState* state = state_of(placement.view);
    // No animation is made for the login pane, so it jumps to its place when the state is entered,
    // while the other panes and the web panel slide.
    state->assignProperty(login_, "pos", placement.login);
    state->assignProperty(mygame_, "pos", placement.mygame);
    state->assignProperty(allgame_, "pos", placement.allgame);
    state->assignProperty(web_, "geometry", placement.web);
  }
  for (const MainViewTransition& transition : kMainViewTransitions) {
    QSignalTransition* move =
        state_of(transition.from)
            ->addTransition(navigationButton(transition.button), &QPushButton::clicked,
                            state_of(transition.to));
    // The six transitions share the same animation objects. This works because none has an end
    // value of its own: Qt takes it from the properties assigned to the target state. An end value
    // set by hand would win over kPlacements.
    move->addAnimation(allgame_animation_);
    move->addAnimation(mygame_web_group_);
  }
  machine_->setInitialState(login_state_);
}

void cvgame30::buildHeaderAnimations() {
  // Made without a parent, because addAnimation below hands all five to header_group_, which the
  // window owns.
  reg_animation_ = MakeAnimation(pushButton_Reg, "pos", nullptr);
  login_animation_ = MakeAnimation(pushButton_Login, "pos", nullptr);
  welcome_animation_ = MakeAnimation(label_welcome, "pos", nullptr);
  username_animation_ = MakeAnimation(label_username, "pos", nullptr);
  logout_animation_ = MakeAnimation(pushButton_logout, "pos", nullptr);
  header_group_ = new QParallelAnimationGroup(this);
  for (QPropertyAnimation* animation :
       {reg_animation_, login_animation_, welcome_animation_, username_animation_,
        logout_animation_})
    header_group_->addAnimation(animation);
}

// Reaches the eight animations one by one, as a parallel group has no duration of its own but
// lasts as long as its longest member. A new animation must be added to this list or it keeps its
// 500 ms.
void cvgame30::setAnimationDuration(int msecs) {
  for (QPropertyAnimation* animation :
       {mygame_animation_, web_animation_, allgame_animation_, reg_animation_,
        login_animation_, welcome_animation_, username_animation_, logout_animation_})
    animation->setDuration(msecs);
}

void cvgame30::connectApplication() {
  cvgameAppDelegate* app = cvgameAppDelegate::instance();
  // Without an application object the window still changes views through its own slots and the
  // state machine, but no account signal arrives.
  if (app) {
    connect(pushButton_Login, &QPushButton::clicked, app,
            &cvgameAppDelegate::clickLoginButton);
    connect(pushButton_Reg, &QPushButton::clicked, app,
            &cvgameAppDelegate::clickRegisterButton);
    connect(pushButton_Mygame, &QPushButton::clicked, app,
            &cvgameAppDelegate::clickMygameButton);
    connect(pushButton_Allgame, &QPushButton::clicked, app,
            &cvgameAppDelegate::clickAllgameButton);
    connect(pushButton_Pay, &QPushButton::clicked, app,
            &cvgameAppDelegate::clickPayButton);
    connect(pushButton_Service, &QPushButton::clicked, app,
            &cvgameAppDelegate::clickServiceButton);
    connect(pushButton_Config, &QPushButton::clicked, app,
            &cvgameAppDelegate::clickConfigButton);
    connect(pushButton_Minimize, &QPushButton::clicked, app,
            &cvgameAppDelegate::clickMinimizeButton);
    connect(pushButton_Close, &QPushButton::clicked, app,
            &cvgameAppDelegate::clickCloseButton);
    connect(app, &cvgameAppDelegate::P2SPInfoUpdated, this,
            &cvgame30::delegateDateUpdated);
    connect(app, &cvgameAppDelegate::sig_login_onlogin, this,
            &cvgame30::slot_login_onlogin);
    connect(app, &cvgameAppDelegate::sig_login_onlogout, this,
            &cvgame30::slot_login_onlogout);
    connect(app, &cvgameAppDelegate::sig_login_onerror, this,
            &cvgame30::slot_login_onerror);
  }
  // QCoreApplication itself has no messageAvailable signal, so the running object is asked for it
  // by name. With a plain application object the index is -1 and no connection is tried. The text
  // form of connect needs the slot's name spelled exactly as it is declared.
  QCoreApplication* application = QCoreApplication::instance();
  if (application &&
      application->metaObject()->indexOfSignal("messageAvailable(QString)") >= 0)
    connect(application, SIGNAL(messageAvailable(QString)), this,
            SLOT(SigletonAppMessage(QString)));
}

// Screen coordinates, for use outside this window: with the button's corner at (476, 118) on the
// screen the result is (476, 68).
QPoint cvgame30::mygameButtonGlobalPos() const {
  return pushButton_Mygame->mapToGlobal(QPoint(0, 0)) - QPoint(0, kFlightEndAbove);
}

// Changes the tooltip alone. A click is passed on in the same way in both cases, so the caller
// must see to it that the application object acts as the text says.
void cvgame30::setCloseButtonQuits(bool quits) {
  pushButton_Close->setToolTip(quits ? QString("退出") : QString("隐藏至托盘"));
}

void cvgame30::gotoAllgameView() {
  // A real click rather than a direct move, so that the background, the state machine and the
  // application object follow as they do for the user.
  pushButton_Allgame->click();
}

void cvgame30::SigletonAppMessage(QString) {}

void cvgame30::clickLoginButton() {
  // Only the background is changed here. The pane is brought in by the state machine, which
  // listens to the same click.
  setBKGImage(QString(kMainBackground));
  emit LoginButtonClicked();
}

void cvgame30::clickRegisterButton() {
  OpenExternalWebLink(QUrl(register_page_));
  emit RegisterButtonClicked();
}

void cvgame30::clickMygameButton() {
  setBKGImage(QString(kAllgameBackground));
}

void cvgame30::clickAllgameButton() {
  setBKGImage(QString(kAllgameBackground));
}

void cvgame30::clickPayButton() {
  emit PayButtonClicked();
}

void cvgame30::clickServiceButton() {
  emit ServiceButtonClicked();
}

void cvgame30::clickConfigButton() {
  emit ConfigButtonClicked();
}

void cvgame30::clickMinimizeButton() {
  emit MinimizeButtonClicked();
}

void cvgame30::clickCloseButton() {
  emit CloseButtonClicked();
}

void cvgame30::clickLogoutButton() {
  if (cvgameAppDelegate* app = cvgameAppDelegate::instance())
    app->DoLogout();
}

void cvgame30::DoLoginAction(QString name, QString digest) {
  // The window changes nothing yet. Its view follows the sig_login signals connected in
  // connectApplication.
  if (cvgameAppDelegate* app = cvgameAppDelegate::instance())
    app->DoLogin(name, digest);
}

void cvgame30::loadEventPage() {
  web_->setUrl(QUrl(event_page_));
}

void cvgame30::MygameListItemSelected(int gid) {
  // -1 means that no game is selected, so the panel goes back to the event page.
  if (gid == -1) {
    loadEventPage();
    return;
  }
  cvgameAppDelegate* app = cvgameAppDelegate::instance();
  p2sp::interface_root* root = app ? app->getRootInterface() : nullptr;
  // Without an engine, or for a game it does not know, the page now shown stays.
  p2sp::game game;
  if (!root || !root->get_game(gid, &game))
    return;
  // The address comes from the catalogue: only a web page is shown.
  const QUrl page(QString::fromStdString(game.info2_));
  if (!IsExternalWebLink(page)) {
    qDebug() << "cvgame30: game" << gid << "page of scheme" << page.scheme()
             << "not shown";
    return;
  }
  // The page shown or being loaded (a page that failed to load keeps its
  // address here).
  if (page != web_->page()->mainFrame()->requestedUrl())
    web_->setUrl(page);
}

// Slides the account part of the header. With logged_in true the login button goes from (70, 40)
// up to (70, -30), out of sight, and the logout link comes down from (217, -28) to (217, 28). Both
// ends are set, so a call for the state already shown would jump back and slide again;
// showLoginView therefore checks the user record first.
void cvgame30::runHeader(bool logged_in) {
  struct Move {
    QPropertyAnimation* animation;
    QPoint logged_out;
    QPoint logged_in;
  };
  const Move moves[] = {
      {reg_animation_, {70, 10}, {70, -30}},
      {login_animation_, {70, 40}, {70, -30}},
      {welcome_animation_, {83, -30}, {83, 30}},
      {username_animation_, {125, -30}, {125, 30}},
      {logout_animation_, {217, -28}, {217, 28}},
  };
  // Starting a group that is still running has no effect, so it is stopped first. The new run then
  // begins at its start values even when it interrupts an earlier one.
  header_group_->stop();
  for (const Move& move : moves) {
    move.animation->setStartValue(logged_in ? move.logged_out : move.logged_in);
    move.animation->setEndValue(logged_in ? move.logged_in : move.logged_out);
  }
  header_group_->start();
}

// The user record must still be as it was during the session: isLogined decides whether the header
// has anything to slide back. Callers that reset the record do so after this call.
void cvgame30::showLoginView() {
  cvgameAppDelegate* app = cvgameAppDelegate::instance();
  UserManager* user = app ? app->getUserManager() : nullptr;
  if (user && user->isLogined())
    runHeader(false);
  pushButton_Login->click();
}

// The view for a user who is logged in, the one that offers the logout link. It opens on my games
// when the list has rows, else on all games.
void cvgame30::showLogoutView() {
  runHeader(true);
  if (mygame_->rowCount() > 0) {
    pushButton_Mygame->click();
  } else {
    pushButton_Allgame->click();
    // The web panel is off screen in the all-games view. Loading it now means that my games will
    // open beside the event page, not beside a page left from before.
    loadEventPage();
  }
}

void cvgame30::delegateDateUpdated() {}

void cvgame30::SlotMygameListDataUpdate() {
  // With rows left, the page shown is not touched. Once the list is empty, the event page takes
  // the place of whatever game page was there.
  if (mygame_->rowCount() != 0)
    return;
  loadEventPage();
  mygame_->InitData();
}

// Asks for a background and leaves the change to the timer. background_ holds the picture last
// asked for, which may not be on screen yet, so repeating a request does not put it off.
void cvgame30::setBKGImage(QString strBKG) {
  if (strBKG == background_)
    return;
  background_ = strBKG;
  // Starting a running timer begins its 100 ms again, so quick changes end in one. After a login
  // click and an all-games click 40 ms later, only the second picture is set, 100 ms after that
  // click.
  background_timer_->start();
}

// Replaces the window's whole style sheet, so a rule added to the one in setupUi must be added
// here too or it is lost at the first change. Naming centralWidget keeps the picture off the other
// widgets.
void cvgame30::QTimersetBKGImage() {
  setStyleSheet(
      QString("QWidget#centralWidget{border-image: url(%1);}").arg(background_));
  update();
}

void cvgame30::slot_login_onlogin(au::ErrorCode code, QString, qint64, size_t, QVariant) {
  cvgameAppDelegate* app = cvgameAppDelegate::instance();
  UserManager* user = app ? app->getUserManager() : nullptr;
  // A success code without a user record counts as a failure, as there would be no name to show.
  if (code != au::au_ok || !user) {
    showLoginView();
    return;
  }
  // The record must hold the new nick before the signal is sent. The label is set ahead of the
  // header's slide so that the previous user's name does not come into view.
  label_username->setText(MaskedNick(user->userNick()));
  showLogoutView();
}

void cvgame30::slot_login_onlogout(au::ErrorCode code, QString, size_t) {
  // Comes before the reset below. With the record cleared first, showLoginView would find nobody
  // logged in and leave the name and logout link in the header.
  showLoginView();
  if (code != au::au_ok)
    return;
  cvgameAppDelegate* app = cvgameAppDelegate::instance();
  if (UserManager* user = app ? app->getUserManager() : nullptr)
    user->reset();
}

void cvgame30::slot_login_onerror(int, au::ErrorCode, size_t) {
  // Every account error ends the session: the view already shows the login
  // pane, so the record must not still say logged in.
  showLoginView();
  // Looked up after showLoginView, which had to read the record before it is reset.
  cvgameAppDelegate* app = cvgameAppDelegate::instance();
  if (UserManager* user = app ? app->getUserManager() : nullptr)
    user->reset();
}

// The constructor installs the window as its own filter, so this sees its events before event()
// does. Coming back to the window is taken as a moment to check the games again. Returning true
// ends the handling of that activation here, with or without an application object; other events
// pass on.
bool cvgame30::eventFilter(QObject* watched, QEvent* event) {
  if (watched == this && event->type() == QEvent::WindowActivate) {
    if (cvgameAppDelegate* app = cvgameAppDelegate::instance())
      app->RecheckAllGamesOnceTheirFoldersAnswer();
    return true;
  }
  return false;
}

// Left empty so that the base class paints nothing over the transparent background. Child widgets,
// centralWidget with its picture among them, paint themselves.
void cvgame30::paintEvent(QPaintEvent*) {}

void cvgame30::closeEvent(QCloseEvent* event) {
  // Refusing the event keeps the window open. A close asked for by the window manager goes to the
  // application object like a click on the close button, which decides what happens, but
  // CloseButtonClicked is not emitted.
  event->ignore();
  if (cvgameAppDelegate* app = cvgameAppDelegate::instance())
    app->clickCloseButton();
}

void cvgame30::changeEvent(QEvent* event) {
  QLBaseWindow::changeEvent(event);
  // When a state change leaves the window not minimized, as on a restore, an update is queued at
  // low priority, so it is handled after the more urgent events already waiting.
  if (event->type() == QEvent::WindowStateChange && !isMinimized())
    QCoreApplication::postEvent(this, new QEvent(QEvent::UpdateRequest),
                                Qt::LowEventPriority);
  event->ignore();
}
