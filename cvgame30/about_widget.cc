#include "cvgame30/about_widget.h"

#include <QCoreApplication>
#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>

#include "cvgame30/deployment_values.h"
#include "cvgame30/form_style.h"

namespace {

constexpr int kLabelPoints = 11;
// Where the site's address ends: the box's right edge less a margin.
constexpr int kSiteLinkRight = 490;
// The smallest pixel size the site's address is drawn in to fit its line.
constexpr int kSmallestLinkPixels = 12;

QLabel* MakeLabel(QWidget* parent,
                  const char* name,
                  const QRect& geometry,
                  const QString& style = QString()) {
  auto* label = MakeChild<QLabel>(parent, name, geometry, style);
  label->setFont(FormFont(kLabelPoints, QFont::Bold));
  return label;
}

// A white link to |address| showing |text| (|extra_style| added to its span).
QString WhiteLink(const std::string& address,
                  const QString& text,
                  const char* extra_style = "") {
  return QString("<a href=\"%1\"><span style=\"%2color:#ffffff;\">%3</span></a>")
      .arg(QString::fromStdString(address).toHtmlEscaped(), extra_style,
           text.toHtmlEscaped());
}

// Widens |label| to the left until its text fits, keeping its right edge
// (the body line's name ends where the link begins).
void FitToTheLeft(QLabel* label) {
  const int needed = label->fontMetrics().horizontalAdvance(label->text());
  if (needed <= label->width())
    return;
  QRect geometry = label->geometry();
  geometry.setLeft(geometry.right() + 1 - needed);
  label->setGeometry(geometry);
}

}  // namespace

AboutWidget::AboutWidget(QWidget* parent, Qt::WindowFlags f) : QLBaseDialog(parent, f) {
  setupUi();
  const QFont font = ScaledFont(label_2->font());
  for (QLabel* label :
       {label_2, label_3, label_4, label_5, label_6, label_7, label_title, label_ver})
    label->setFont(font);
  connect(pushButton_close, &QPushButton::clicked, this, &AboutWidget::clickButtonClose);
  connect(pushButton_ok, &QPushButton::clicked, this, &AboutWidget::clickButtonClose);
  label_ver->setText(QCoreApplication::applicationVersion());
  FitToTheLeft(label_7);
  ShowSiteLink();
}

void AboutWidget::ShowSiteLink() {
  // An address longer than the line is drawn smaller, down to a smallest
  // size, and past that keeps its start and its end; the whole of it is the
  // link and the tool tip.
  QFont font = label_2->font();
  while (font.pixelSize() > kSmallestLinkPixels &&
         QFontMetrics(font).horizontalAdvance(site_address_) > label_2->width())
    font.setPixelSize(font.pixelSize() - 1);
  label_2->setFont(font);
  const QString shown =
      label_2->fontMetrics().elidedText(site_address_, Qt::ElideMiddle, label_2->width());
  label_2->setText(WhiteLink(site_link_, shown));
  label_2->setToolTip(site_address_);
}

AboutWidget::~AboutWidget() = default;

void AboutWidget::setupUi() {
  const DeploymentValues links = CurrentDeploymentValues();
  DialogFrameLayout layout = MessageFrameLayout();
  layout.title = QRect(10, 0, 161, 22);
  layout.background = QRect(0, 20, 500, 184);
  layout.background_name = "label_6";
  const DialogFrame frame = BuildDialogFrame(this, "QWidget", "AboutWidget", layout);
  label_title = frame.title;
  pushButton_close = frame.close;
  label_6 = frame.background;
  label_title->setText(tr("关于Corvina下载器"));
  QSizePolicy fixed(QSizePolicy::Fixed, QSizePolicy::Fixed);
  fixed.setHorizontalStretch(0);
  fixed.setVerticalStretch(0);
  setSizePolicy(fixed);

  // The site's address takes the rest of the body line; ShowSiteLink fits
  // it there.
  label_2 = MakeLabel(this, "label_2", QRect(180, 70, kSiteLinkRight - 180, 21));
  label_2->setOpenExternalLinks(true);
  site_address_ = QString::fromStdString(links.about_site);
  site_link_ = links.about_site;

  label_3 = MakeLabel(this, "label_3", QRect(180, 100, 141, 21), kWhiteTextStyle);
  label_3->setOpenExternalLinks(true);
  label_3->setText(WhiteLink(links.toolkit_site, tr("qt-project开源项目")));

  label_4 = MakeLabel(this, "label_4", QRect(130, 100, 41, 21), kWhiteTextStyle);
  label_4->setText(tr("感谢："));

  label_5 = MakeLabel(this, "label_5", QRect(330, 100, 41, 21));
  label_5->setOpenExternalLinks(true);
  label_5->setText(
      WhiteLink(links.license_page, tr("许可"), "text-decoration: underline; ") +
      QString("<span style=\"color:#ffffff;\">%1</span>").arg(tr("。")));

  pushButton_ok = MakeChild<QPushButton>(this, "pushButton_ok", QRect(210, 150, 61, 29),
                                         PictureButtonStyle("messagebox_button_close"));

  label_7 = MakeLabel(this, "label_7", QRect(86, 70, 91, 21), kWhiteTextStyle);
  label_7->setText(tr("Corvina下载器："));

  label_ver = MakeLabel(this, "label_ver", QRect(170, 0, 161, 22), kWhiteTextStyle);
  label_ver->setText("3.0.0.0");

  // Bottom to top.
  for (QWidget* control :
       {static_cast<QWidget*>(label_6), static_cast<QWidget*>(pushButton_close),
        static_cast<QWidget*>(label_2), static_cast<QWidget*>(label_3),
        static_cast<QWidget*>(label_4), static_cast<QWidget*>(label_5),
        static_cast<QWidget*>(pushButton_ok), static_cast<QWidget*>(label_title),
        static_cast<QWidget*>(label_7), static_cast<QWidget*>(label_ver)})
    control->raise();
  setWindowTitle(tr("关于"));
}

void AboutWidget::clickButtonClose() {
  reject();
}
