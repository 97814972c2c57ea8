// cvGameWebPage: the embedded browser panel in which the main window and the
// details window show pages of the publisher's site. It draws no background
// or border of its own and never navigates away from the loaded page: a
// clicked link goes to the desktop's browser when it is an http or https
// address and nowhere otherwise (a page must not make the desktop open a
// file or a custom-scheme handler). GUI thread.
#ifndef CVGAME30_WEB_PAGE_H_
#define CVGAME30_WEB_PAGE_H_

#include <QUrl>
#include <QWebView>

#include "cvgame30/web_link.h"

class cvGameWebPage : public QWebView {
  Q_OBJECT

 public:
  explicit cvGameWebPage(QWidget* parent);
  ~cvGameWebPage() override;

 public slots:
  // QDesktopServices::openUrl for an external web link; any other address is
  // ignored with a debug line naming its scheme.
  void openUrl(QUrl _url);
  void WebLoadStart();
  void WebloadProgress(int progress);
  void WebloadFinished();
};

#endif  // CVGAME30_WEB_PAGE_H_
