// What the application object takes from outside: the makers and releases of
// the P2SP root and the account client, the tray icon, the deployment values,
// the program folder, the download roots, the account port and the
// installer's folder question. The
// production defaults come from DefaultAppServices(); tests replace parts
// before init(). GUI thread.
#ifndef CVGAME30_APP_SERVICES_H_
#define CVGAME30_APP_SERVICES_H_

#include <stdint.h>

#include <functional>

#include <QList>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

#include "cvgame30/deployment_values.h"
#include "cvgame30/system_functions.h"

class QMenu;
class QWidget;

namespace au {
class client;
class client_delagete;
}  // namespace au

namespace p2sp {
class interface_root;
class interface_root_delegate;
}  // namespace p2sp

// The tray icon as the application object uses it. The production form is a
// QSystemTrayIcon with the program's icon; tests record what is asked.
class TrayPresenter : public QObject {
  Q_OBJECT

 public:
  explicit TrayPresenter(QObject* parent) : QObject(parent) {}

  // Whether the desktop has a tray host that shows the icon; without one a
  // window hidden to the tray could not be brought back.
  virtual bool isAvailable() const = 0;

  virtual void setToolTip(const QString& tip) = 0;
  // Not owned.
  virtual void setContextMenu(QMenu* menu) = 0;
  virtual QMenu* contextMenu() const = 0;
  virtual void show() = 0;
  // The windows that draw the icon and take its clicks (none where the tray
  // host draws it itself). The application object keeps them out of reach
  // of its application-modal windows, so that the tray's menu, and its quit,
  // work while one of them is up.
  virtual QList<QWidget*> iconWidgets() const { return {}; }
  virtual void showMessage(const QString& title,
                           const QString& message,
                           QSystemTrayIcon::MessageIcon icon,
                           int msecs) = 0;

 signals:
  void activated(QSystemTrayIcon::ActivationReason reason);
  void messageClicked();
};

// A QSystemTrayIcon with ":/ico/Resources/img/ico/applogo128.ico". Without
// a tray host its balloons go to the desktop's notifications
// (ShowDesktopNotification); a balloon that the toolkit draws itself lets
// every click through to the windows beneath.
class SystemTrayPresenter : public TrayPresenter {
  Q_OBJECT

 public:
  explicit SystemTrayPresenter(QObject* parent);

  bool isAvailable() const override;
  void setToolTip(const QString& tip) override;
  void setContextMenu(QMenu* menu) override;
  QMenu* contextMenu() const override;
  void show() override;
  void showMessage(const QString& title,
                   const QString& message,
                   QSystemTrayIcon::MessageIcon icon,
                   int msecs) override;
  // The toolkit's embedded icon window of an X tray host.
  QList<QWidget*> iconWidgets() const override;

 private:
  QSystemTrayIcon* icon_;
};

struct AppServices {
  // p2sp::create_root and p2sp::release_root.
  std::function<p2sp::interface_root*(p2sp::interface_root_delegate*)> create_root;
  std::function<void(p2sp::interface_root*)> release_root;
  // au::create_client and au::destroy_client; a releaser takes only the
  // clients of its own maker.
  std::function<au::client*(au::client_delagete*)> create_client;
  std::function<void(au::client*)> destroy_client;
  // The tray icon, made with |parent| as its parent.
  std::function<TrayPresenter*(QObject* parent)> make_tray;
  // The deployment values every reader takes (CurrentDeploymentValues once
  // init() ran); ReadDeploymentValues by default.
  std::function<DeploymentValues()> deployment_values;
  // Empty: the program folder as it stands (program_folder.h).
  QString program_folder;
  // Empty: the system's download roots (GetMostFreeDrive).
  DownloadRootsSource download_roots;
  // 0: AccountServerPort().
  uint16_t account_port = 0;
  // The installer window's folder question: (caption naming the game, start
  // folder) -> the folder, empty when cancelled. Empty: the program's folder
  // dialog.
  std::function<QString(const QString& caption, const QString& start)>
      choose_install_folder;
};

AppServices DefaultAppServices();

#endif  // CVGAME30_APP_SERVICES_H_
