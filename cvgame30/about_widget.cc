#include "cvgame30/about_widget.h"

#include <QCoreApplication>
#include <QIcon>
#include <QLabel>
#include <QPushButton>

#include "cvgame30/deployment_values.h"
#include "cvgame30/form_style.h"

namespace {

constexpr int kWidth = 500;
constexpr int kHeight = 206;
constexpr int kLabelPoints = 11;

const char kWhiteText[] = "color: rgb(255, 255, 255);";

QLabel* MakeLabel(QWidget* parent, const char* name, const QRect& geometry) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setGeometry(geometry);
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
}

AboutWidget::~AboutWidget() = default;

void AboutWidget::setupUi() {
  const DeploymentValues links = ReadDeploymentValues();
  setObjectName("AboutWidget");
  resize(kWidth, kHeight);
  setMinimumSize(kWidth, kHeight);
  setMaximumSize(kWidth, kHeight);
  QSizePolicy fixed(QSizePolicy::Fixed, QSizePolicy::Fixed);
  fixed.setHorizontalStretch(0);
  fixed.setVerticalStretch(0);
  setSizePolicy(fixed);
  setWindowIcon(QIcon(kWindowIconPath));
  setStyleSheet("QWidget#AboutWidget\n{\n\tbackground-color: #1c3a5c;\n}");

  pushButton_close = new QPushButton(this);
  pushButton_close->setObjectName("pushButton_close");
  pushButton_close->setGeometry(477, 0, 22, 22);
  pushButton_close->setStyleSheet(PictureButtonStyle(
      "message_title_button_close_n.png", "message_title_button_close_h.png",
      "message_title_button_close_n.png", "message_title_button_close_n.png"));

  label_2 = MakeLabel(this, "label_2", QRect(180, 70, 171, 16));
  label_2->setOpenExternalLinks(true);
  label_2->setText(WhiteLink(links.about_site, QString::fromStdString(links.about_site)));

  label_3 = MakeLabel(this, "label_3", QRect(180, 100, 141, 21));
  label_3->setStyleSheet(kWhiteText);
  label_3->setOpenExternalLinks(true);
  label_3->setText(WhiteLink(links.toolkit_site, tr("qt-project开源项目")));

  label_4 = MakeLabel(this, "label_4", QRect(130, 100, 41, 21));
  label_4->setStyleSheet(kWhiteText);
  label_4->setText(tr("感谢："));

  label_5 = MakeLabel(this, "label_5", QRect(330, 100, 41, 21));
  label_5->setOpenExternalLinks(true);
  label_5->setText(
      WhiteLink(links.license_page, tr("许可"), "text-decoration: underline; ") +
      QString("<span style=\"color:#ffffff;\">%1</span>").arg(tr("。")));

  pushButton_ok = new QPushButton(this);
  pushButton_ok->setObjectName("pushButton_ok");
  pushButton_ok->setGeometry(210, 150, 61, 29);
  pushButton_ok->setStyleSheet(PictureButtonStyle("messagebox_button_close"));

  label_6 = MakeLabel(this, "label_6", QRect(0, 20, 500, 184));
  label_6->setStyleSheet(
      QString("background-image: url(%1);").arg(ImagePath("message_bkg.png")));

  label_title = MakeLabel(this, "label_title", QRect(10, 0, 161, 22));
  label_title->setStyleSheet(kWhiteText);
  label_title->setText(tr("关于Corvina下载器"));

  label_7 = MakeLabel(this, "label_7", QRect(86, 70, 91, 21));
  label_7->setStyleSheet(kWhiteText);
  label_7->setText(tr("Corvina下载器："));

  label_ver = MakeLabel(this, "label_ver", QRect(170, 0, 161, 22));
  label_ver->setStyleSheet(kWhiteText);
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
