// cvgame30: the program's one main window, 1000 x 660: a header (account
// area, navigation, settings, minimise, close), a 542-pixel content band
// holding one of three views (login; my games with the web page panel; all
// games) that slide under a state machine driven by the navigation buttons,
// and the footer. The header switches between its logged-out and logged-in
// forms with a short slide. Closing the window (close button or the system's
// close) only hides it to the tray, through the application object. Made
// once by the application object; GUI thread.
#ifndef CVGAME30_MAIN_WINDOW_H_
#define CVGAME30_MAIN_WINDOW_H_

#include <stddef.h>

#include <QPoint>
#include <QRect>
#include <QString>
#include <QVariant>

#include "au/client.h"
#include "cvgame30/base_windows.h"

class MainAllgameWidget;
class MainFooterWidget;
class MainLoginWidget;
class MainMygameWidget;
class QLabel;
class QParallelAnimationGroup;
class QPropertyAnimation;
class QPushButton;
class QState;
class QStateMachine;
class QTimer;
class cvGameWebPage;

// The nick the header shows: its first two characters, "***", its last
// character ("a" gives "a***a").
QString MaskedNick(const QString& nick);

// The three views of the content band and where each puts the panes.
enum class MainView { kLogin, kMygame, kAllgame };
struct MainViewPlacement {
  MainView view;
  QPoint login;
  QPoint mygame;
  QPoint allgame;
  QRect web;
};
const MainViewPlacement& PlacementOf(MainView view);

// The navigation buttons that move between the views.
enum class MainNavigation { kLogin, kMygame, kAllgame };
struct MainViewTransition {
  MainView from;
  MainNavigation button;
  MainView to;
};
// Every transition of the view machine; a button of the current view or one
// not listed moves nothing.
extern const MainViewTransition kMainViewTransitions[6];

class cvgame30 : public QLBaseWindow {
  Q_OBJECT

 public:
  cvgame30(QWidget* parent, Qt::WindowFlags f);
  ~cvgame30() override;

  // Where a starting download's icon flies to: pushButton_Mygame's top-left
  // corner, 50 pixels up, in global coordinates.
  QPoint mygameButtonGlobalPos() const;
  // Clicks pushButton_Allgame.
  void gotoAllgameView();
  // The close button's tool tip: hiding to the tray, or, on a desktop
  // without a tray host, quitting the program.
  void setCloseButtonQuits(bool quits);

  // The length of every pane and header slide (500 ms); tests shorten it.
  void setAnimationDuration(int msecs);

 signals:
  void LoginButtonClicked();
  void RegisterButtonClicked();
  void MygameButtonClicked();
  void AllgameButtonClicked();
  void PayButtonClicked();
  void ServiceButtonClicked();
  void ConfigButtonClicked();
  void MinimizeButtonClicked();
  void CloseButtonClicked();

 public slots:
  void SigletonAppMessage(QString message);
  void clickLoginButton();
  void clickRegisterButton();
  void clickMygameButton();
  void clickAllgameButton();
  void clickPayButton();
  void clickServiceButton();
  void clickConfigButton();
  void clickMinimizeButton();
  void clickCloseButton();
  void clickLogoutButton();
  void DoLoginAction(QString name, QString digest);
  void MygameListItemSelected(int gid);
  void showLoginView();
  void showLogoutView();
  void delegateDateUpdated();
  void SlotMygameListDataUpdate();
  void setBKGImage(QString strBKG);
  void QTimersetBKGImage();
  void slot_login_onlogin(au::ErrorCode code,
                          QString uname,
                          qint64 uid,
                          size_t errcode,
                          QVariant UInfo);
  void slot_login_onlogout(au::ErrorCode code, QString uname, size_t errcode);
  void slot_login_onerror(int pkgType, au::ErrorCode errorcode, size_t errcode);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void setupUi();
  void buildPanes();
  void buildViewMachine();
  void buildHeaderAnimations();
  void connectApplication();
  void runHeader(bool logged_in);
  void loadEventPage();
  QPushButton* navigationButton(MainNavigation button) const;

  // The form.
  QWidget* centralWidget = nullptr;
  QPushButton* pushButton_Login = nullptr;
  QPushButton* pushButton_Reg = nullptr;
  QPushButton* pushButton_Service = nullptr;
  QPushButton* pushButton_Pay = nullptr;
  QPushButton* pushButton_Mygame = nullptr;
  QPushButton* pushButton_Allgame = nullptr;
  QLabel* label_headimg = nullptr;
  QPushButton* pushButton_Minimize = nullptr;
  QPushButton* pushButton_Config = nullptr;
  QPushButton* pushButton_Close = nullptr;
  QLabel* label_welcome = nullptr;
  QLabel* label_username = nullptr;
  QLabel* label_sep_v1 = nullptr;
  QLabel* label_sep_v1_2 = nullptr;
  QLabel* label_sep_v1_3 = nullptr;
  QLabel* label_sep_v1_4 = nullptr;
  QLabel* label_sep_v1_5 = nullptr;
  QLabel* label_sep_v1_6 = nullptr;
  QLabel* label_sep_v1_7 = nullptr;
  QPushButton* pushButton_logout = nullptr;

  // The panes (children of the window).
  MainFooterWidget* footer_ = nullptr;
  MainAllgameWidget* allgame_ = nullptr;
  MainLoginWidget* login_ = nullptr;
  MainMygameWidget* mygame_ = nullptr;
  cvGameWebPage* web_ = nullptr;

  // The deployment's pages.
  QString event_page_;
  QString register_page_;

  QString background_;
  QTimer* background_timer_ = nullptr;

  QPropertyAnimation* mygame_animation_ = nullptr;
  QPropertyAnimation* web_animation_ = nullptr;
  QPropertyAnimation* allgame_animation_ = nullptr;
  QParallelAnimationGroup* mygame_web_group_ = nullptr;
  QPropertyAnimation* reg_animation_ = nullptr;
  QPropertyAnimation* login_animation_ = nullptr;
  QPropertyAnimation* welcome_animation_ = nullptr;
  QPropertyAnimation* username_animation_ = nullptr;
  QPropertyAnimation* logout_animation_ = nullptr;
  QParallelAnimationGroup* header_group_ = nullptr;

  QStateMachine* machine_ = nullptr;
  QState* login_state_ = nullptr;
  QState* mygame_state_ = nullptr;
  QState* allgame_state_ = nullptr;
};

#endif  // CVGAME30_MAIN_WINDOW_H_
