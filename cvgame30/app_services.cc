#include "cvgame30/app_services.h"

#include <QAbstractButton>
#include <QApplication>
#include <QIcon>
#include <QWidget>
#include <QWindow>

#include "au/client.h"
#include "cvgame30/desktop_notification.h"
#include "vudoz2iderovuvdelegate/p2sp_interface.h"

SystemTrayPresenter::SystemTrayPresenter(QObject* parent)
    : TrayPresenter(parent),
      icon_(new QSystemTrayIcon(QIcon(":/ico/Resources/img/ico/applogo128.ico"), this)) {
  connect(icon_, &QSystemTrayIcon::activated, this, &TrayPresenter::activated);
  connect(icon_, &QSystemTrayIcon::messageClicked, this, &TrayPresenter::messageClicked);
}

bool SystemTrayPresenter::isAvailable() const {
  return QSystemTrayIcon::isSystemTrayAvailable();
}

void SystemTrayPresenter::setToolTip(const QString& tip) {
  icon_->setToolTip(tip);
}

void SystemTrayPresenter::setContextMenu(QMenu* menu) {
  icon_->setContextMenu(menu);
}

QMenu* SystemTrayPresenter::contextMenu() const {
  return icon_->contextMenu();
}

void SystemTrayPresenter::show() {
  icon_->show();
}

void SystemTrayPresenter::showMessage(const QString& title,
                                      const QString& message,
                                      QSystemTrayIcon::MessageIcon icon,
                                      int msecs) {
  if (!isAvailable()) {
    ShowDesktopNotification(title, message, msecs);
    return;
  }
  icon_->showMessage(title, message, icon, msecs);
  // Without a notification service the toolkit draws the balloon itself, a
  // window over whatever lies near the icon: a press on it would only close
  // it, and the click meant for the window beneath would be lost. The balloon
  // lets every click through; it goes by itself after |msecs|.
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (!widget->inherits("QBalloonTip") || !widget->windowHandle())
      continue;
    widget->windowHandle()->setFlag(Qt::WindowTransparentForInput, true);
    // Its close button could not take a press either.
    for (QAbstractButton* button : widget->findChildren<QAbstractButton*>())
      button->hide();
  }
}

QList<QWidget*> SystemTrayPresenter::iconWidgets() const {
  // The toolkit draws the icon of an X tray host (XEmbed) in a top-level
  // window of its own; a tray host over D-Bus draws it and its menu itself.
  QList<QWidget*> widgets;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->inherits("QSystemTrayIconSys"))
      widgets.append(widget);
  }
  return widgets;
}

AppServices DefaultAppServices() {
  AppServices services;
  services.create_root = [](p2sp::interface_root_delegate* delegate) {
    return p2sp::create_root(delegate);
  };
  services.release_root = [](p2sp::interface_root* root) { p2sp::release_root(root); };
  services.create_client = [](au::client_delagete* delegate) {
    return au::create_client(delegate);
  };
  services.destroy_client = [](au::client* client) { au::destroy_client(client); };
  services.make_tray = [](QObject* parent) -> TrayPresenter* {
    return new SystemTrayPresenter(parent);
  };
  services.deployment_values = [] { return ReadDeploymentValues(); };
  return services;
}
