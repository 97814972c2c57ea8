// MainLoginWidget: the account login form in the main window's content band
// (1000 x 542). It emits LoginButtonClicked(user name, login digest) and
// hears the results from the application object's login signals. For now
// the interface alone. GUI thread.
#ifndef CVGAME30_LOGIN_PANE_H_
#define CVGAME30_LOGIN_PANE_H_

#include <stddef.h>

#include <QString>
#include <QVariant>
#include <QWidget>

#include "au/client.h"

class MainLoginWidget : public QWidget {
  Q_OBJECT

 public:
  explicit MainLoginWidget(QWidget* parent);
  ~MainLoginWidget() override;

 signals:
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
};

#endif  // CVGAME30_LOGIN_PANE_H_
