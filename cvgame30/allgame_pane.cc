/*
 * Switches one area between two views and keeps a shared set of controls in step with the one
 * showing. No separate mode variable exists: click handlers ask the cover flow whether it is
 * visible, pass the step to it or to the library, then call AdjustPageButtons, which reads the
 * views back into the buttons and slider. Moves that begin inside a view arrive through its
 * signals and end in the same method. The constructor must run setupUi before connecting, since
 * the connections use the controls made there.
 */
#include "cvgame30/allgame_pane.h"

#include <initializer_list>

#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QSlider>
#include <QTimer>

#include "cvgame30/cover_flow.h"
#include "cvgame30/form_style.h"
#include "cvgame30/game_library.h"

namespace {

const int kPaneWidth = 1000;
const int kPaneHeight = 542;
const char kBlinkPicture[] = "changeviewAnimation.png";

QString ToLibraryTip() {
  return QString::fromUtf8("点击切换到书架模式");
}
QString ToCardsTip() {
  return QString::fromUtf8("点击切换到卡牌模式");
}

// The switch button offers the library while not flat and the cover flow
// while flat.
QString ChangeViewStyle() {
  // The button's flat property serves as the mode flag for its style. Rewriting the selector
  // limits this second set of pictures to the flat state, so showCardFlow and showLibrary change
  // pictures with setFlat alone.
  QString flat =
      PictureButtonStyle("button_library_card.png", "button_library_card_h.png",
                         "button_card_library_h.png", "button_library_card.png");
  flat.replace("QPushButton", "QPushButton:flat");
  return PictureButtonStyle("button_card_library.png", "button_card_library_h.png",
                            "button_library_card_h.png", "button_card_library.png") +
         flat;
}

QString PageButtonStyle(const QString& base) {
  return PictureButtonStyle(base + "_n.png", base + "_h.png", base + "_n.png",
                            base + "_d.png");
}

QString SliderStyle() {
  const QString bar = ImagePath("allgame_scrollbar_horz.png");
  // One arg call fills both %1 markers, because QString::arg replaces every occurrence of the
  // lowest-numbered marker.
  return QString(
             "QSlider\n{\n\tbackground-image: url(%1);\n\theight: 16px;\n}\n"
             "QSlider::groove:horizontal\n{\n\tbackground-image: url(%1);\n\theight: "
             "6px;\n}\n"
             "QSlider::handle:horizontal\n{\n\tbackground: #86ffff;\n\twidth: 100px;\n}\n"
             "QSlider::handle:horizontal:hover\n{\n\tbackground: #86ffff;\n\twidth: "
             "100px;\n}\n")
      .arg(bar);
}

QPushButton* MakeButton(QWidget* parent,
                        const char* name,
                        const QRect& geometry,
                        bool flat,
                        const QString& tip,
                        const QString& style) {
  auto* button = MakeChild<QPushButton>(parent, name, geometry, style);
  button->setFlat(flat);
  button->setToolTip(tip);
  return button;
}

void DefaultSingleShot(int msecs, QObject* context, std::function<void()> fire) {
  // Passing the context ties the call to that object's life: the callbacks capture a bare this,
  // and Qt drops the shot if the pane is destroyed first.
  QTimer::singleShot(msecs, context, std::move(fire));
}

}  // namespace

// Before C++17, a static constexpr member needs a definition like this one if it is bound to a
// reference; from C++17 on the line is redundant but allowed.
constexpr int MainAllgameWidget::kBlinkIntervalMs;
constexpr int MainAllgameWidget::kBlinkLifetimeMs;
constexpr int MainAllgameWidget::kBlinkEndAfterSwitchMs;

MainAllgameWidget::MainAllgameWidget(QWidget* parent, PaneSingleShot single_shot)
    : QWidget(parent),
      cover_flow_(new GameCoverFlowWidget(this)),
      library_(new GameLibraryWidget(this)),
      blink_timer_(new QTimer(this)),
      single_shot_(single_shot ? std::move(single_shot)
                               : PaneSingleShot(DefaultSingleShot)) {
  setupUi();

  cover_flow_->hide();
  library_->hide();
  // height() is already the pane's final 542 here because setupUi has fixed the size.
  cover_flow_->setGeometry(0, 0, kPaneWidth, height());
  library_->setGeometry(0, 0, kPaneWidth, height());

  connect(pushButton_Prev, &QPushButton::clicked, this,
          &MainAllgameWidget::ClickPrevButton);
  connect(pushButton_Next, &QPushButton::clicked, this,
          &MainAllgameWidget::ClickNextButton);
  connect(pushButton_changeView, &QPushButton::clicked, this,
          &MainAllgameWidget::ClickChangeView);
  connect(horizontalGameSlider, &QSlider::valueChanged, this,
          &MainAllgameWidget::SliderValueChanged);
  connect(library_, &GameLibraryWidget::gameLibFilterChanged, this,
          &MainAllgameWidget::AdjustPageButtons);
  connect(library_, &GameLibraryWidget::gameLibPageChanged, this,
          &MainAllgameWidget::AdjustPageButtons);
  // The slider and cover flow drive each other. The echo dies out because QSlider emits
  // valueChanged only when its value really changes, so setting the card it already shows sends
  // nothing back.
  connect(cover_flow_, &GameCoverFlowWidget::SelectdCardChange, horizontalGameSlider,
          &QSlider::setValue);
  connect(cover_flow_, &GameCoverFlowWidget::SelectdCardChange, this,
          &MainAllgameWidget::AdjustPageButtons);

  label_button_animation->setPixmap(QPixmap(ImagePath(kBlinkPicture)));

  connect(blink_timer_, &QTimer::timeout, this, &MainAllgameWidget::TimerAnimator);
  blink_timer_->start(kBlinkIntervalMs);
  single_shot_(kBlinkLifetimeMs, this, [this] { TimerAnimatorCancel(); });

  showCardFlow();
}

MainAllgameWidget::~MainAllgameWidget() = default;

void MainAllgameWidget::setupUi() {
  setObjectName("MainAllgameWidget");
  resize(kPaneWidth, kPaneHeight);
  setMinimumSize(kPaneWidth, kPaneHeight);
  setMaximumSize(kPaneWidth, kPaneHeight);
  setWindowTitle(QString::fromUtf8("所有游戏"));
  setWindowIcon(QIcon(kWindowIconPath));
  setStyleSheet(QString());

  pushButton_changeView = MakeButton(this, "pushButton_changeView", QRect(937, 4, 60, 60),
                                     false, ToLibraryTip(), ChangeViewStyle());
  pushButton_Next =
      MakeButton(this, "pushButton_Next", QRect(940, 230, 48, 68), true,
                 QString::fromUtf8("下一页"), PageButtonStyle("allgame_button_right"));
  pushButton_Prev =
      MakeButton(this, "pushButton_Prev", QRect(20, 230, 48, 68), true,
                 QString::fromUtf8("上一页"), PageButtonStyle("allgame_button_left"));

  horizontalGameSlider = new QSlider(Qt::Horizontal, this);
  horizontalGameSlider->setObjectName("horizontalGameSlider");
  horizontalGameSlider->setGeometry(0, 440, kPaneWidth, 16);
  horizontalGameSlider->setValue(0);
  horizontalGameSlider->setTickPosition(QSlider::NoTicks);
  horizontalGameSlider->setStyleSheet(SliderStyle());

  label_button_animation =
      MakeChild<QLabel>(this, "label_button_animation", QRect(937, 4, 60, 60));
  label_button_animation->setText(QString());

  // Bottom to top; the views, made before the form, lie under all five.
  const std::initializer_list<QWidget*> controls = {
      label_button_animation, pushButton_changeView, pushButton_Next, pushButton_Prev,
      horizontalGameSlider};
  // Raising each control in turn puts the last on top. The blink label comes first because it
  // shares the switch button's rectangle and must stay beneath it to leave the button clickable.
  for (QWidget* control : controls) {
    control->raise();
    control->setFont(ScaledFont(control->font()));
  }
}

void MainAllgameWidget::paintEvent(QPaintEvent*) {}

void MainAllgameWidget::showCardFlow() {
  cover_flow_->show();
  library_->hide();
  horizontalGameSlider->show();
  pushButton_changeView->setToolTip(ToLibraryTip());
  pushButton_changeView->setFlat(false);
}

void MainAllgameWidget::showLibrary() {
  cover_flow_->hide();
  library_->show();
  horizontalGameSlider->hide();
  pushButton_changeView->setToolTip(ToCardsTip());
  pushButton_changeView->setFlat(true);
}

void MainAllgameWidget::ClickChangeView() {
  // isVisible is read before the switch and AdjustPageButtons runs after it, so the buttons are
  // set for the view just revealed.
  if (cover_flow_->isVisible())
    showLibrary();
  else
    showCardFlow();
  AdjustPageButtons();
  // Every click arms another shot, and the one-minute shot stays armed too. That is harmless,
  // since cancelling again only clears an empty label and stops a stopped timer.
  single_shot_(kBlinkEndAfterSwitchMs, this, [this] { TimerAnimatorCancel(); });
}

void MainAllgameWidget::ClickPrevButton() {
  if (cover_flow_->isVisible())
    cover_flow_->ShowPrev();
  else
    library_->ShowPrevPage();
  AdjustPageButtons();
}

void MainAllgameWidget::ClickNextButton() {
  if (cover_flow_->isVisible())
    cover_flow_->ShowNext();
  else
    library_->ShowNextPage();
  AdjustPageButtons();
}

void MainAllgameWidget::SliderValueChanged(int val) {
  // AdjustPageButtons also moves the slider while the library is showing; this check keeps such
  // changes from moving the hidden cover flow. It also holds while the whole pane is hidden, as
  // isVisible is then false for its children.
  if (!cover_flow_->isVisible())
    return;
  cover_flow_->setIndex(val);
  AdjustPageButtons();
}

void MainAllgameWidget::AdjustPageButtons() {
  if (!cover_flow_->isVisible() && library_->isVisible()) {
    pushButton_Prev->setEnabled(library_->HasPrevPage());
    pushButton_Next->setEnabled(library_->HasNextPage());
  } else {
    pushButton_Prev->setEnabled(cover_flow_->HasPrev());
    pushButton_Next->setEnabled(cover_flow_->HasNext());
  }
  // The index is read once, so signals sent by the slider calls below cannot change the value
  // finally set.
  const int index = static_cast<int>(cover_flow_->index());
  // Set both before and after the range, since QSlider clamps to its current range. Growing from
  // 10 to 20 cards with index 15, this call stops at 9 and the last one reaches 15. Shrinking from
  // 200 to 50 with index 10, this call brings the value inside the new range first. With no cards
  // the range 0 to -1 becomes just 0.
  horizontalGameSlider->setValue(index);
  horizontalGameSlider->setRange(0, cover_flow_->CardCount() - 1);
  horizontalGameSlider->setPageStep(1);
  horizontalGameSlider->setValue(index);
}

void MainAllgameWidget::TimerAnimator() {
  // Counts 1 to 30 and wraps to 1; odd shows the picture, even clears it. As 30 is even, the
  // alternation survives the wrap. The constructor already shows the picture and the first tick
  // shows it again, so the first blank comes at the second tick, about 600 ms in.
  blink_counter_ = blink_counter_ % 30 + 1;
  label_button_animation->setPixmap(
      blink_counter_ % 2 == 1 ? QPixmap(ImagePath(kBlinkPicture)) : QPixmap());
}

void MainAllgameWidget::TimerAnimatorCancel() {
  label_button_animation->setPixmap(QPixmap());
  blink_timer_->stop();
}
