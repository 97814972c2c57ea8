#include "cvgame30/web_page.h"

#include <QDebug>
#include <QPalette>
#include <QWebPage>
#include <QWebSettings>

cvGameWebPage::cvGameWebPage(QWidget* parent) : QWebView(parent) {
  setStyleSheet("QWebView{background: transparent;border:0px;}");
  // The pages are the publisher's: they run scripts and plug-ins (process-wide).
  QWebSettings* settings = QWebSettings::globalSettings();
  settings->setAttribute(QWebSettings::JavascriptEnabled, true);
  settings->setAttribute(QWebSettings::PluginsEnabled, true);
  setContextMenuPolicy(Qt::NoContextMenu);

  // A page with a transparent body shows the window behind the panel.
  QPalette palette = page()->palette();
  palette.setBrush(QPalette::Base, Qt::transparent);
  page()->setPalette(palette);
  setAttribute(Qt::WA_OpaquePaintEvent, false);

  page()->setLinkDelegationPolicy(QWebPage::DelegateAllLinks);
  connect(this, &QWebView::linkClicked, this, &cvGameWebPage::openUrl);
  // The start-up benchmark times the pages by this line.
  connect(this, &QWebView::loadFinished, this, [this](bool ok) {
    qDebug().noquote() << "cvGameWebPage" << objectName() << "loaded" << ok;
  });
}

cvGameWebPage::~cvGameWebPage() = default;

void cvGameWebPage::openUrl(QUrl _url) {
  OpenExternalWebLink(_url);
}

void cvGameWebPage::WebLoadStart() {
  hide();
}

void cvGameWebPage::WebloadProgress(int) {}

void cvGameWebPage::WebloadFinished() {
  show();
}
