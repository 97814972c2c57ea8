/*
 * Checks an address's validity, host and scheme before passing it to Qt's desktop services.
 */
#include "cvgame30/web_link.h"

#include <QDebug>
#include <QDesktopServices>

bool IsExternalWebLink(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty())
    return false;
  const QString scheme = url.scheme();
  return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

bool OpenExternalWebLink(const QUrl& url) {
  if (!IsExternalWebLink(url)) {
    qDebug() << "cvgame30: address of scheme" << url.scheme() << "not opened";
    return false;
  }
  return QDesktopServices::openUrl(url);
}
