#include "cvgame30/login_pane.h"

MainLoginWidget::MainLoginWidget(QWidget* parent) : QWidget(parent) {
  setObjectName("MainLoginWidget");
  resize(1000, 542);
}

MainLoginWidget::~MainLoginWidget() = default;

void MainLoginWidget::clickLoginButton() {}
void MainLoginWidget::clickCreateAccountButton() {}
void MainLoginWidget::clickForgotPassButton() {}
void MainLoginWidget::onAutoLoginTimerOut() {}
void MainLoginWidget::LoginButtonEnabledTimer() {}
void MainLoginWidget::slot_login_onlogin(au::ErrorCode,
                                         QString,
                                         qint64,
                                         size_t,
                                         QVariant) {}
void MainLoginWidget::slot_login_onlogout(au::ErrorCode, QString, size_t) {}
void MainLoginWidget::slot_login_onerror(int, au::ErrorCode, size_t) {}
