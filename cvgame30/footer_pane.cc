/*
 * Builds a fixed-size strip of labels and rewrites three of them from the download root. The
 * constructor creates the labels through setupUi(), then swaps their form fonts for a pixel-sized
 * one, because the room the name needs can be measured only in its final font. After that the
 * application object's signal drives the widget: each one pulls the task count and both total
 * speeds and sets the texts anew. No values are stored besides the label texts, so an update that
 * finds no root leaves the last ones showing.
 */
#include "cvgame30/footer_pane.h"

#include <algorithm>

#include <QCoreApplication>
#include <QLabel>

#include "base/utf_string_conversions.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/form_style.h"
#include "cvgame30/system_functions.h"
#include "cvgame30/systray_menu.h"

namespace {

constexpr int kWidth = 1000;
constexpr int kHeight = 37;
constexpr int kTextPoints = 10;
constexpr int kNamePoints = 11;
// The least room between the end of the program's name and its version.
constexpr int kVersionGap = 4;

const char kWhite[] = "color: #ffffff;";
const char kOrange[] = "color: #ff9700;";

}  // namespace

// Clamps before the cast: -1 converted straight to uint64_t would become about 1.8e19 bytes, while
// here it counts as 0.
QString FooterSpeedText(int bytes_per_second) {
  const uint64_t bytes = static_cast<uint64_t>(std::max(0, bytes_per_second));
  return QCoreApplication::translate("MainFooterWidget", "%1/s")
      .arg(QString::fromStdString(base::UTF16ToUTF8(FormatByteSize(bytes))));
}

MainFooterWidget::MainFooterWidget(QWidget* parent) : QWidget(parent) {
  setupUi();
  // 10 points become 10 * 104 / 75 = 13 pixels. The name gets this font too, in place of its
  // 11-point one from setupUi(), so its width is measured only after the loop.
  const QFont font = ScaledFont(FormFont(kTextPoints));
  for (QLabel* text : {label, label_ver, label_2, label_task_count, label_3,
                       label_download, label_upload})
    text->setFont(font);
  // The name's label is as wide as its text in this font (a wider fallback
  // font for its Chinese characters would cut the last one); the version's
  // label starts where the name's text may still run, and its text moves
  // right until it clears the name.
  const int name_width = label->fontMetrics().horizontalAdvance(label->text());
  if (name_width > label->width())
    label->resize(name_width, label->height());
  const int name_end = label->x() + name_width;
  // The name starts at x 10 and the version at x 90. A name 85 pixels wide ends at 95 and gives an
  // indent of 95 + 4 - 90 = 9; one 70 pixels wide gives -6, raised to 0 because QLabel takes a
  // negative indent as a request to choose its own.
  label_ver->setIndent(std::max(0, name_end + kVersionGap - label_ver->x()));
  if (cvgameAppDelegate* app = cvgameAppDelegate::instance())
    connect(app, &cvgameAppDelegate::P2SPInfoUpdated, this,
            &MainFooterWidget::updateP2SPInfo);
  label_ver->setText(QCoreApplication::applicationVersion());
}

MainFooterWidget::~MainFooterWidget() = default;

void MainFooterWidget::setupUi() {
  setObjectName("MainFooterWidget");
  resize(kWidth, kHeight);
  setMinimumSize(kWidth, kHeight);
  setMaximumSize(kWidth, kHeight);
  setFont(FormFont(kDefaultFontPoints));
  setStyleSheet(QString());

  auto make = [this](const char* name, const QRect& geometry, const char* text,
                     const QString& style, int points) {
    auto* made = MakeChild<QLabel>(this, name, geometry, style);
    // 0 points keeps the font inherited from this widget; the two icon labels pass it, as they
    // have no text.
    if (points)
      made->setFont(FormFont(points));
    made->setText(QString::fromUtf8(text));
    return made;
  };
  label = make("label", QRect(10, 8, 81, 20), "Corvina下载器", kWhite, kNamePoints);
  label_ver = make("label_ver", QRect(90, 10, 111, 20), "3.0.0.0", kWhite, kTextPoints);
  label_2 = make("label_2", QRect(651, 8, 55, 20), "目前共有", kWhite, kTextPoints);
  label_task_count =
      make("label_task_count", QRect(705, 9, 31, 20), "0", kOrange, kTextPoints);
  label_task_count->setAlignment(Qt::AlignCenter);
  label_task_count->setWordWrap(false);
  label_3 = make("label_3", QRect(738, 8, 41, 20), "个任务", kWhite, kTextPoints);
  label_8 =
      make("label_8", QRect(800, 9, 18, 18), "",
           QString("border-image: url(%1);").arg(ImagePath("icon_download.png")), 0);
  label_8->setFixedSize(18, 18);
  label_download =
      make("label_download", QRect(820, 8, 71, 20), "0 MB/s", kOrange, kTextPoints);
  label_download->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
  label_6 = make("label_6", QRect(900, 8, 18, 18), "",
                 QString("border-image: url(%1);").arg(ImagePath("icon_upload.png")), 0);
  label_6->setFixedSize(18, 18);
  label_upload =
      make("label_upload", QRect(919, 8, 71, 20), "0 MB/s", kOrange, kTextPoints);
  label_upload->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
}

void MainFooterWidget::updateP2SPInfo() {
  cvgameAppDelegate* app = cvgameAppDelegate::instance();
  p2sp::interface_root* root = app ? app->getRootInterface() : nullptr;
  if (!root)
    return;
  label_task_count->setText(UnfinishedDownloadsText(root));
  // Start at 0 so that the labels get defined values whatever the call writes.
  int download = 0;
  int upload = 0;
  root->get_total_speed(&download, &upload);
  label_download->setText(FooterSpeedText(download));
  label_upload->setText(FooterSpeedText(upload));
}
