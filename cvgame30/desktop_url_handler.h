// The receiver of QDesktopServices for http, https and file URLs: starts its
// opener (xdg-open) with the URL, detached; an opener that cannot be started
// (none on the desktop) is told in a notice with the address or the path.
// Installed by InstallDesktopUrlHandlers.
#ifndef CVGAME30_DESKTOP_URL_HANDLER_H_
#define CVGAME30_DESKTOP_URL_HANDLER_H_

#include <QObject>
#include <QUrl>

#include <string>

class DesktopUrlHandler : public QObject {
  Q_OBJECT

 public:
  explicit DesktopUrlHandler(std::string opener) : opener_(std::move(opener)) {}

 public slots:
  void openUrl(const QUrl& url);

 private:
  const std::string opener_;
};

#endif  // CVGAME30_DESKTOP_URL_HANDLER_H_
