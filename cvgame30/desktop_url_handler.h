// The receiver of QDesktopServices for http, https and file URLs: starts
// xdg-open with the URL, detached. Installed by InstallDesktopUrlHandlers.
#ifndef CVGAME30_DESKTOP_URL_HANDLER_H_
#define CVGAME30_DESKTOP_URL_HANDLER_H_

#include <QObject>
#include <QUrl>

class DesktopUrlHandler : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 public slots:
  void openUrl(const QUrl& url);
};

#endif  // CVGAME30_DESKTOP_URL_HANDLER_H_
