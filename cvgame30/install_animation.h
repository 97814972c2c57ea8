// The flying icon after a download click: GameInstallAnimatingWidget, the
// game's square icon, flies from the click to the my-games button along an
// arc, spinning and fading out on the way, and hides when the flight ends.
// GameInstallAnimation is the position animation that moves it along the
// arc. The application object makes one per request and deletes the
// previous one: drawn over the main window as a child of it, or, for a click
// in the details window (which lies over the main window, the tab outside
// it), without a parent, over both. As a child a window manager never sees
// it: no frame of its own takes a click meant for the tab it rests over, and
// it needs no compositor to fade out or to show its transparent corners; the
// edges of its window clip it. Without a parent it is a small
// frameless top-level window that bypasses the window manager (its opacity
// is then shown only with a compositor). The points given are global screen
// positions; the top-left corner of the widget follows the path. The icon
// never takes a click or the focus: clicks go to what lies below it.
// GUI thread (timer and animations run on its event loop).
#ifndef CVGAME30_INSTALL_ANIMATION_H_
#define CVGAME30_INSTALL_ANIMATION_H_

#include <QPainterPath>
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
constexpr int kFlyingWindowSide = 120;  // the widget stays this square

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

 private:
  // The arc of the last frame's start and end, made again only when they
  // change (a frame walks it; a flight keeps its ends).
  QPointF arc_start_;
  QPointF arc_end_;
  QPainterPath arc_;
};

class GameInstallAnimatingWidget : public QWidget {
  Q_OBJECT
  // The opacity the icon is drawn with: the window opacity of a top-level
  // widget, painted by the widget itself over a parent.
  Q_PROPERTY(qreal iconOpacity READ iconOpacity WRITE setIconOpacity)

 public:
  // Starts the spin timer at once (it stops when a flight ends and starts
  // again with the next); shows the default icon until a flight.
  // With a |parent| the icon is drawn over it, above its other children;
  // without, it is a top-level window.
  explicit GameInstallAnimatingWidget(QWidget* parent);
  ~GameInstallAnimatingWidget() override;

  // Shows the icon at the global point |from|, fully opaque, and flies the
  // game's icon (the default icon when the game has no picture) to the
  // global point |to|. Over a parent the position animation runs in the
  // parent's coordinates.
  void StartAnimation(p2sp::gid gid, QPoint from, QPoint to);

  int angle() const { return angle_; }
  // The game's icon of the last flight, else the default icon.
  const QPixmap& icon() const;
  qreal iconOpacity() const { return opacity_value_; }
  void setIconOpacity(qreal opacity);
  // Position, size and opacity animations, in this order.
  QParallelAnimationGroup* animationGroup() const { return group_; }

 public slots:
  // One spin step; repaints only a visible icon, and over a parent while
  // the flight runs, only with the flight's next frame.
  void AngleTimer();
  // Hides the icon and stops its spin until the next flight.
  void AnimationFinished();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The turned icon's outline within the widget.
  QPolygon IconOutline() const;
  // A window of its own shows only the icon's outline: without a
  // compositing manager its translucent background would show black.
  void UpdateWindowMask();

  void setupUi();

  QTimer* timer_ = nullptr;
  int angle_ = 0;
  qreal opacity_value_ = 1.0;
  // Null until a flight or a paint asks for it.
  mutable QPixmap icon_;
  QParallelAnimationGroup* group_ = nullptr;
  GameInstallAnimation* position_ = nullptr;
  QPropertyAnimation* size_ = nullptr;
  QPropertyAnimation* opacity_ = nullptr;
};

#endif  // CVGAME30_INSTALL_ANIMATION_H_
