// The flying icon after a download click: GameInstallAnimatingWidget, a small
// frameless top-level window with the game's square icon, flies from the
// click to the my-games button along an arc, spinning and fading out on the
// way, and hides when the flight ends. GameInstallAnimation is the position
// animation that moves it along the arc. The application object makes one
// window per request and deletes the previous one. All points are global
// screen positions; the window's top-left corner follows the path. Without a
// compositing window manager the window's opacity is stored but not shown.
// The window never takes a click or the focus: clicks go to the windows
// below it.
// GUI thread (timer and animations run on its event loop).
#ifndef CVGAME30_INSTALL_ANIMATION_H_
#define CVGAME30_INSTALL_ANIMATION_H_

#include <QPixmap>
#include <QPointF>
#include <QPropertyAnimation>
#include <QWidget>

#include "vudoz2iderovuvdelegate/p2sp_records.h"

class QEasingCurve;
class QParallelAnimationGroup;
class QTimer;

// The flight's figures.
constexpr int kFlightMs = 1000;         // the move along the arc
constexpr int kFadeMs = 1200;           // size and opacity; the whole flight
constexpr int kSpinIntervalMs = 20;     // the spin timer
constexpr int kSpinStepDegrees = 10;    // per spin tick
constexpr int kArcRise = 400;           // the second control point above the end
constexpr int kFlyingWindowSide = 120;  // the window stays this square

// The point of the arc from |start| to |end| at |current_ms| of
// |duration_ms|: a cubic Bézier with control points |start| and the centre of
// the two points raised to kArcRise above |end|, walked by arc length at the
// |easing| value of the progress.
QPointF FlightPoint(const QPointF& start,
                    const QPointF& end,
                    int current_ms,
                    int duration_ms,
                    const QEasingCurve& easing);

// A position animation that follows FlightPoint between its start and end
// values instead of a straight line.
class GameInstallAnimation : public QPropertyAnimation {
  Q_OBJECT

 public:
  GameInstallAnimation(QObject* target, const QByteArray& property, QObject* parent);
  ~GameInstallAnimation() override;

 protected:
  void updateCurrentTime(int currentTime) override;
};

class GameInstallAnimatingWidget : public QWidget {
  Q_OBJECT

 public:
  // Starts the spin timer at once; holds the default icon until a flight.
  explicit GameInstallAnimatingWidget(QWidget* parent);
  ~GameInstallAnimatingWidget() override;

  // Shows the window at |from|, fully opaque, and flies the game's icon (the
  // default icon when the game has no picture) to |to|.
  void StartAnimation(p2sp::gid gid, QPoint from, QPoint to);

  int angle() const { return angle_; }
  const QPixmap& icon() const { return icon_; }
  // Position, size and opacity animations, in this order.
  QParallelAnimationGroup* animationGroup() const { return group_; }

 public slots:
  // One spin step; repaints only a visible window.
  void AngleTimer();
  // Hides the window.
  void AnimationFinished();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void setupUi();
  // The square icon of the game picture at |path|; false when it does not

  QTimer* timer_ = nullptr;
  int angle_ = 0;
  QPixmap icon_;
  QParallelAnimationGroup* group_ = nullptr;
  GameInstallAnimation* position_ = nullptr;
  QPropertyAnimation* size_ = nullptr;
  QPropertyAnimation* opacity_ = nullptr;
};

#endif  // CVGAME30_INSTALL_ANIMATION_H_
