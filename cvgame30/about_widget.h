// AboutWidget: the about box of the tray menu's "关于" entry. Names the
// program with its running version, links to the publisher's download site,
// the toolkit project's site and its licence (addresses from the deployment
// values; a click opens the link in the default browser and keeps the box
// open). Both buttons and Esc close it with 0. GUI thread.
#ifndef CVGAME30_ABOUT_WIDGET_H_
#define CVGAME30_ABOUT_WIDGET_H_

#include <string>

#include <QString>

#include "cvgame30/base_windows.h"

class QLabel;
class QPushButton;

class AboutWidget : public QLBaseDialog {
  Q_OBJECT

 public:
  AboutWidget(QWidget* parent, Qt::WindowFlags f);
  ~AboutWidget() override;

 public slots:
  void clickButtonClose();

 private:
  void setupUi();
  // The site's link on the body line, its address elided in the middle
  // when it is longer than the line.
  void ShowSiteLink();

  QPushButton* pushButton_close;
  QLabel* label_2;
  QLabel* label_3;
  QLabel* label_4;
  QLabel* label_5;
  QPushButton* pushButton_ok;
  QLabel* label_6;
  QLabel* label_title;
  QLabel* label_7;
  QLabel* label_ver;
  QString site_address_;
  std::string site_link_;
};

#endif  // CVGAME30_ABOUT_WIDGET_H_
