#include "cvgame30/install_animation.h"

#include "cvgame30/game_picture.h"

#include <QEasingCurve>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QParallelAnimationGroup>
#include <QPolygon>
#include <QRectF>
#include <QRegion>
#include <QTimer>
#include <QTransform>

#include "cvgame30/form_style.h"

namespace {

// No game: the default picture.
constexpr p2sp::gid kNoGame = -1;
// The square icon of a game picture.
const QRect kIconRect(245, 0, 180, 180);
// The icon is drawn this far inside each edge of the window.
constexpr int kIconInset = 30;

constexpr int kMaximumSide = 200;
constexpr int kFormSide = 100;

QPainterPath FlightArc(const QPointF& start, const QPointF& end) {
  QPointF control = QRectF(start, end).center();
  control.setY(end.y() - kArcRise);
  QPainterPath path(start);
  path.cubicTo(start, control, end);
  return path;
}

QPointF PointOnArc(const QPainterPath& arc,
                   int current_ms,
                   int duration_ms,
                   const QEasingCurve& easing) {
  // t = 0 gives 0 and t = d gives 1 (truncating remainder).
  const qreal progress =
      duration_ms == 0 ? 1.0 : qreal((current_ms - 1) % duration_ms + 1) / duration_ms;
  qreal eased = easing.valueForProgress(progress);
  if (eased > 1)
    eased -= 1;
  else if (eased < 0)
    eased += 1;
  return arc.pointAtPercent(eased);
}

}  // namespace

QPointF FlightPoint(const QPointF& start,
                    const QPointF& end,
                    int current_ms,
                    int duration_ms,
                    const QEasingCurve& easing) {
  return PointOnArc(FlightArc(start, end), current_ms, duration_ms, easing);
}

GameInstallAnimation::GameInstallAnimation(QObject* target,
                                           const QByteArray& property,
                                           QObject* parent)
    : QPropertyAnimation(target, property, parent) {}

GameInstallAnimation::~GameInstallAnimation() = default;

void GameInstallAnimation::updateCurrentTime(int currentTime) {
  const QPointF start = startValue().toPointF();
  const QPointF end = endValue().toPointF();
  if (arc_.isEmpty() || start != arc_start_ || end != arc_end_) {
    arc_ = FlightArc(start, end);
    arc_start_ = start;
    arc_end_ = end;
  }
  const QPointF point = PointOnArc(arc_, currentTime, duration(), easingCurve());
  updateCurrentValue(point);
  emit valueChanged(point);
}

GameInstallAnimatingWidget::GameInstallAnimatingWidget(QWidget* parent)
    : QWidget(parent), timer_(new QTimer(this)) {
  setMaximumSize(kMaximumSide, kMaximumSide);
  setMinimumSize(kFlyingWindowSide, kFlyingWindowSide);
  resize(0, 0);
  if (!parent) {
    // A window of its own, which no window manager frames (a frame would
    // take the clicks that the icon passes on) and which never takes the
    // focus.
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::Tool |
                   Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint |
                   Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
  }
  // The icon passes every click on to what lies below it (it ends its
  // flight over the my-games tab the user is about to click).
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  setupUi();

  group_ = new QParallelAnimationGroup(this);
  position_ = new GameInstallAnimation(this, "pos", group_);
  position_->setDuration(kFlightMs);
  position_->setEasingCurve(QEasingCurve::Linear);
  position_->setStartValue(QPoint(0, 0));
  position_->setEndValue(QPoint(0, 0));
  size_ = new QPropertyAnimation(this, "size", group_);
  size_->setDuration(kFadeMs);
  size_->setEasingCurve(QEasingCurve::InQuint);
  size_->setStartValue(QSize(0, 0));
  size_->setEndValue(QSize(0, 0));
  opacity_ = new QPropertyAnimation(this, "iconOpacity", group_);
  opacity_->setDuration(kFadeMs);
  opacity_->setEasingCurve(QEasingCurve::InQuint);
  opacity_->setStartValue(1.0);
  opacity_->setEndValue(0.0);
  group_->addAnimation(position_);
  group_->addAnimation(size_);
  group_->addAnimation(opacity_);

  connect(group_, &QAbstractAnimation::finished, this,
          &GameInstallAnimatingWidget::AnimationFinished);
  connect(timer_, &QTimer::timeout, this, &GameInstallAnimatingWidget::AngleTimer);
  timer_->start(kSpinIntervalMs);
}

GameInstallAnimatingWidget::~GameInstallAnimatingWidget() = default;

void GameInstallAnimatingWidget::setupUi() {
  setObjectName("GameInstallAnimatingWidget");
  resize(kFormSide, kFormSide);
  setMaximumSize(kFormSide, kFormSide);
  // Over a parent no window of its own shows an icon: none is read.
  if (isWindow())
    setWindowIcon(QIcon(kWindowIconPath));
  setWindowTitle(QString::fromUtf8("安装游戏"));
}

void GameInstallAnimatingWidget::StartAnimation(p2sp::gid gid, QPoint from, QPoint to) {
  // The default square is decoded once and kept (a game without a picture
  // of its own shows it).
  icon_ = GameIconPart(gid, kIconRect);
  // The arc is the same wherever its origin lies.
  if (QWidget* over = parentWidget()) {
    from = over->mapFromGlobal(from);
    to = over->mapFromGlobal(to);
  }
  position_->setStartValue(from);
  position_->setEndValue(to);
  size_->setStartValue(QSize(kMaximumSide, kMaximumSide));
  size_->setEndValue(QSize(kFlyingWindowSide, kFlyingWindowSide));
  opacity_->setStartValue(1.0);
  opacity_->setEndValue(0.0);

  move(from);
  resize(kFormSide, kFormSide);
  setIconOpacity(1.0);
  raise();
  show();
  if (!timer_->isActive())
    timer_->start(kSpinIntervalMs);
  group_->start(QAbstractAnimation::KeepWhenStopped);
}

const QPixmap& GameInstallAnimatingWidget::icon() const {
  // The default square until a flight names its game, decoded only when it
  // is asked for: a game with a picture of its own never needs it.
  if (icon_.isNull())
    icon_ = GameIconPart(kNoGame, kIconRect);
  return icon_;
}

void GameInstallAnimatingWidget::setIconOpacity(qreal opacity) {
  opacity_value_ = qBound<qreal>(0.0, opacity, 1.0);
  if (isWindow())
    setWindowOpacity(opacity_value_);
  else
    update();
}

void GameInstallAnimatingWidget::AngleTimer() {
  angle_ = (angle_ + kSpinStepDegrees) % 360;
  UpdateWindowMask();
  // Over a parent a running flight repaints the icon at each of its frames
  // (it moves and fades), the new angle with it: a repaint of its own would
  // draw what lies below the icon once more between two frames.
  const bool flight_repaints =
      !isWindow() && group_->state() == QAbstractAnimation::Running;
  if (isVisible() && !flight_repaints)
    update();
}

QPolygon GameInstallAnimatingWidget::IconOutline() const {
  const QRect target = rect().adjusted(kIconInset, kIconInset, -kIconInset, -kIconInset);
  const QPointF centre(width() / 2, height() / 2);
  QTransform turn;
  turn.translate(centre.x(), centre.y());
  turn.rotate(-angle_);
  turn.translate(-centre.x(), -centre.y());
  return turn.mapToPolygon(target);
}

void GameInstallAnimatingWidget::UpdateWindowMask() {
  if (isWindow())
    setMask(QRegion(IconOutline()));
}

void GameInstallAnimatingWidget::AnimationFinished() {
  hide();
  // A hidden icon does not spin: no tick until the next flight.
  timer_->stop();
}

void GameInstallAnimatingWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // A window fades through its window opacity.
  if (!isWindow())
    painter.setOpacity(opacity_value_);
  const QRect target = rect().adjusted(kIconInset, kIconInset, -kIconInset, -kIconInset);
  const QPoint centre(width() / 2, height() / 2);
  painter.save();
  painter.translate(centre);
  painter.rotate(-angle_);
  painter.translate(-centre);
  painter.drawPixmap(target, icon());
  painter.restore();
}

void GameInstallAnimatingWidget::resizeEvent(QResizeEvent*) {
  UpdateWindowMask();
  update();
}
