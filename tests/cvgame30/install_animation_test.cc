// The flying icon: the arc it follows, its form as a window and over a
// parent, its path, size and opacity through a flight driven by time, how it
// is drawn over a parent, its end in real time, its icon and spin, and the
// application object's one-at-a-time rule over the main window. A window's
// opacity is checked as the stored property: without a compositing window
// manager it is not shown.
#include "cvgame30/install_animation.h"

#include <vector>

#include <QApplication>
#include <QEasingCurve>
#include <QElapsedTimer>
#include <QImage>
#include <QPalette>
#include <QParallelAnimationGroup>
#include <QPointer>
#include <QResource>
#include <QTest>
#include <QTimer>
#include <QVariantAnimation>

#include "cvgame30/app_delegate.h"
#include "cvgame30/main_window.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/program_folder_copy.h"

namespace {

const QEasingCurve kLinear(QEasingCurve::Linear);

QImage SquareIcon(const char* picture) {
  return QImage(QString(":/game_icons/Resources/img/game_icons/%1").arg(picture))
      .copy(245, 0, 180, 180)
      .convertToFormat(QImage::Format_ARGB32);
}

TEST(FlightPointTest, RunsFromStartToEndOverTheDuration) {
  const struct {
    QPointF start, end;
    int t, duration;
    QPointF expected;
  } kCases[] = {
      {{100, 500}, {700, 100}, 0, 1000, {100, 500}},
      {{100, 500}, {700, 100}, 1000, 1000, {700, 100}},
      {{700, 100}, {100, 500}, 0, 1000, {700, 100}},
      {{700, 100}, {100, 500}, 1000, 1000, {100, 500}},
      // No duration: the end at once.
      {{100, 500}, {700, 100}, 0, 0, {700, 100}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.t << "/" << c.duration);
    const QPointF point = FlightPoint(c.start, c.end, c.t, c.duration, kLinear);
    EXPECT_NEAR(c.expected.x(), point.x(), 0.01);
    EXPECT_NEAR(c.expected.y(), point.y(), 0.01);
  }
}

TEST(FlightPointTest, StartEqualToEndRisesStraightUpAndBack) {
  const QPointF spot(300, 300);
  qreal lowest_y = 300;
  for (int t = 0; t <= kFlightMs; ++t) {
    const QPointF point = FlightPoint(spot, spot, t, kFlightMs, kLinear);
    EXPECT_NEAR(300, point.x(), 1e-6) << t;
    lowest_y = qMin(lowest_y, point.y());
  }
  // 300 - 4/9 * 400.
  EXPECT_NEAR(122.2, lowest_y, 1.0);
  EXPECT_NEAR(300, FlightPoint(spot, spot, kFlightMs, kFlightMs, kLinear).y(), 0.01);
}

TEST(FlightPointTest, AnUpwardFlightBulgesAboveItsEnd) {
  qreal lowest_y = 500;
  for (int t = 0; t <= kFlightMs; t += 10)
    lowest_y =
        qMin(lowest_y, FlightPoint({100, 500}, {700, 100}, t, kFlightMs, kLinear).y());
  EXPECT_LT(lowest_y, 100);
}

class InstallAnimationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(copy_.ok());
    resource_ = QString::fromStdString(copy_.path() + "/resource.rcc");
    ASSERT_TRUE(QResource::registerResource(resource_));
  }
  void TearDown() override { QResource::unregisterResource(resource_); }

  test::ProgramFolderCopy copy_;
  QString resource_;
};

TEST_F(InstallAnimationTest, BuildsAHiddenSpinningWindowOf120) {
  GameInstallAnimatingWidget window(nullptr);
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(QSize(120, 120), window.size());
  EXPECT_EQ("GameInstallAnimatingWidget", window.objectName());
  EXPECT_EQ(QString::fromUtf8("安装游戏"), window.windowTitle());
  const Qt::WindowFlags flags = window.windowFlags();
  for (Qt::WindowType flag :
       {Qt::FramelessWindowHint, Qt::WindowSystemMenuHint, Qt::Tool,
        Qt::WindowStaysOnTopHint, Qt::X11BypassWindowManagerHint,
        Qt::WindowTransparentForInput, Qt::WindowDoesNotAcceptFocus})
    EXPECT_TRUE(flags.testFlag(flag)) << flag;
  EXPECT_TRUE(window.testAttribute(Qt::WA_TranslucentBackground));
  EXPECT_TRUE(window.testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_EQ(0, window.angle());
  EXPECT_EQ(SquareIcon("game_icons_default.png"),
            window.icon().toImage().convertToFormat(QImage::Format_ARGB32));

  QTimer* spin = window.findChild<QTimer*>();
  ASSERT_NE(nullptr, spin);
  EXPECT_TRUE(spin->isActive());
  EXPECT_EQ(20, spin->interval());

  QParallelAnimationGroup* group = window.animationGroup();
  ASSERT_EQ(3, group->animationCount());
  const struct {
    const char* property;
    int duration;
    QEasingCurve::Type easing;
  } kAnimations[] = {
      {"pos", 1000, QEasingCurve::Linear},
      {"size", 1200, QEasingCurve::InQuint},
      {"iconOpacity", 1200, QEasingCurve::InQuint},
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(kAnimations[i].property);
    auto* animation = qobject_cast<QPropertyAnimation*>(group->animationAt(i));
    ASSERT_NE(nullptr, animation);
    EXPECT_EQ(&window, animation->targetObject());
    EXPECT_EQ(kAnimations[i].property, animation->propertyName());
    EXPECT_EQ(kAnimations[i].duration, animation->duration());
    EXPECT_EQ(kAnimations[i].easing, animation->easingCurve().type());
  }
  EXPECT_NE(nullptr, qobject_cast<GameInstallAnimation*>(group->animationAt(0)));
}

// As a window and over a parent: the same arc, in the parent's coordinates
// there.
TEST_F(InstallAnimationTest, FliesTheArcAtSizeAndFadesOut) {
  QWidget parent;
  parent.setGeometry(50, 40, 1000, 660);
  for (QWidget* over : {static_cast<QWidget*>(nullptr), &parent}) {
    SCOPED_TRACE(over ? "over a parent" : "a window");
    GameInstallAnimatingWidget window(over);
    const QPoint origin = over ? over->mapToGlobal(QPoint(0, 0)) : QPoint(0, 0);
    EXPECT_EQ(!over, window.isWindow());
    const QPoint from(100, 500);
    const QPoint to(700, 100);
    window.StartAnimation(3, from, to);
    EXPECT_FALSE(window.isHidden());
    EXPECT_EQ(from - origin, window.pos());
    EXPECT_EQ(1.0, window.iconOpacity());
    QParallelAnimationGroup* group = window.animationGroup();
    EXPECT_EQ(QAbstractAnimation::Running, group->state());
    group->pause();

    const QEasingCurve fade(QEasingCurve::InQuint);
    for (int t : {0, 1, 250, 500, 750, 999, 1000, 1100, 1199}) {
      SCOPED_TRACE(t);
      group->setCurrentTime(t);
      const QPointF expected =
          FlightPoint(from, to, qMin(t, kFlightMs), kFlightMs, kLinear);
      EXPECT_EQ(expected.toPoint() - origin, window.pos());
      EXPECT_EQ(QSize(120, 120), window.size());
      EXPECT_NEAR(1.0 - fade.valueForProgress(t / 1200.0), window.iconOpacity(),
                  1.0 / 255);
      if (!over) {
        EXPECT_NEAR(window.iconOpacity(), window.windowOpacity(), 1.0 / 255);
      }
      EXPECT_FALSE(window.isHidden());
    }
    EXPECT_EQ(to - origin, window.pos());

    group->resume();
    group->setCurrentTime(kFadeMs);
    EXPECT_TRUE(window.isHidden());
    EXPECT_EQ(to - origin, window.pos());
  }
}

// Over a parent the icon is drawn above the parent's other children, turned
// and faded, and its corners show what lies below: no square of its own.
TEST_F(InstallAnimationTest, OverAParentTheIconAloneIsDrawnAboveTheOthers) {
  QWidget parent;
  parent.setGeometry(50, 40, 400, 300);
  parent.setAutoFillBackground(true);
  QPalette palette = parent.palette();
  palette.setColor(QPalette::Window, QColor(0x1c, 0x3a, 0x5c));
  parent.setPalette(palette);
  GameInstallAnimatingWidget icon(&parent);
  // A sibling made after the icon, which a flight must not hide behind.
  QWidget sibling(&parent);
  sibling.setGeometry(0, 0, 400, 300);
  EXPECT_FALSE(icon.isWindow());
  EXPECT_TRUE(icon.testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_EQ(Qt::NoFocus, icon.focusPolicy());

  const QPoint at = parent.mapToGlobal(QPoint(100, 80));
  icon.StartAnimation(3, at, at);
  icon.animationGroup()->pause();
  EXPECT_EQ(&icon, parent.children().last());
  const QColor below(0x1c, 0x3a, 0x5c);
  const QRect square(100, 80, 120, 120);
  const QPoint middle(160, 140);

  std::vector<QImage> turns;
  for (int turn : {0, 4}) {
    SCOPED_TRACE(turn);
    while (icon.angle() != turn * kSpinStepDegrees)
      icon.AngleTimer();
    icon.setIconOpacity(1.0);
    const QImage full = parent.grab().toImage();
    icon.setIconOpacity(0.5);
    const QImage half = parent.grab().toImage();
    for (const QImage& shot : {full, half}) {
      // The corners of the icon's square are the parent's.
      for (const QPoint corner : {square.topLeft(), square.topRight(),
                                  square.bottomLeft(), square.bottomRight()})
        EXPECT_EQ(below.rgb(), shot.pixelColor(corner).rgb())
            << corner.x() << "," << corner.y();
    }
    // The icon is drawn in the middle, and half faded it is half what lies
    // below.
    const QColor drawn = full.pixelColor(middle);
    EXPECT_NE(below.rgb(), drawn.rgb());
    const QColor faded = half.pixelColor(middle);
    EXPECT_NEAR((drawn.red() + below.red()) / 2.0, faded.red(), 3);
    EXPECT_NEAR((drawn.green() + below.green()) / 2.0, faded.green(), 3);
    EXPECT_NEAR((drawn.blue() + below.blue()) / 2.0, faded.blue(), 3);
    turns.push_back(full.copy(square));
  }
  // It turns.
  EXPECT_NE(turns[0], turns[1]);
}

// Counts the paint events of the object it filters.
class PaintCounter : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint)
      ++paints;
    return QObject::eventFilter(watched, event);
  }
  int paints = 0;
};

// Over a parent, in real time: the icon spins through the flight, drawn at
// the flight's frames (each frame moves and fades it) and not between them;
// its spin stops when the flight ends and starts again with the next.
TEST_F(InstallAnimationTest, OverAParentSpinsWithTheFlightsFramesAndRestsAfter) {
  QWidget parent;
  parent.setGeometry(50, 40, 600, 400);
  parent.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
  GameInstallAnimatingWidget icon(&parent);
  QTimer* spin = icon.findChild<QTimer*>();
  ASSERT_NE(nullptr, spin);
  PaintCounter counter;
  icon.installEventFilter(&counter);
  // The opacity animation lasts the whole flight: one value a frame.
  int frames = 0;
  QObject::connect(
      qobject_cast<QVariantAnimation*>(icon.animationGroup()->animationAt(2)),
      &QVariantAnimation::valueChanged, [&frames] { ++frames; });
  std::vector<int> angles;
  QObject::connect(spin, &QTimer::timeout, [&] { angles.push_back(icon.angle()); });

  for (int flight = 0; flight < 2; ++flight) {
    SCOPED_TRACE(flight);
    counter.paints = 0;
    frames = 0;
    angles.clear();
    icon.StartAnimation(3, parent.mapToGlobal(QPoint(100, 300)),
                        parent.mapToGlobal(QPoint(400, 50)));
    EXPECT_TRUE(spin->isActive());
    ASSERT_TRUE(QTest::qWaitFor([&] { return icon.isHidden(); }, 30000));
    EXPECT_FALSE(spin->isActive());
    // It turned on the way, and was drawn: once a frame at most, the first
    // (shown at the start) and the one after the last value besides.
    ASSERT_GE(angles.size(), 2u);
    EXPECT_NE(angles.front(), angles.back());
    EXPECT_GT(counter.paints, 0);
    EXPECT_LE(counter.paints, frames + 2) << frames << " frames";
  }
  // The icon flown is the game's square, the default one for a game without
  // a picture of its own, the same at every flight.
  const struct {
    p2sp::gid game;
    const char* picture;
  } kIcons[] = {{10, "game_icons_10.png"},
                {999999, "game_icons_default.png"},
                {10, "game_icons_10.png"},
                {999999, "game_icons_default.png"}};
  for (const auto& c : kIcons) {
    SCOPED_TRACE(c.picture);
    icon.StartAnimation(c.game, parent.mapToGlobal(QPoint(100, 300)),
                        parent.mapToGlobal(QPoint(400, 50)));
    EXPECT_EQ(SquareIcon(c.picture),
              icon.icon().toImage().convertToFormat(QImage::Format_ARGB32));
  }
}

// The application object keeps one flying icon, drawn over the main window:
// a new request deletes the one in flight; a null end is the my-games
// button's position.
TEST(ShowInstallAnimationTest, OneIconAtATimeOverTheMainWindowEndingAtMyGames) {
  test::AppWithFakes fakes;
  ASSERT_TRUE(fakes.ok());
  ASSERT_TRUE(fakes.Init());
  cvgame30* main_window = fakes.app()->getMainWindow();
  ASSERT_NE(nullptr, main_window);
  main_window->move(30, 20);
  auto flying = [] {
    std::vector<GameInstallAnimatingWidget*> icons;
    for (QWidget* widget : QApplication::allWidgets()) {
      if (auto* icon = qobject_cast<GameInstallAnimatingWidget*>(widget))
        icons.push_back(icon);
    }
    return icons;
  };
  const QPoint origin = main_window->mapToGlobal(QPoint(0, 0));

  fakes.app()->ShowInstallAnimation(3, QPoint(100, 500));
  ASSERT_EQ(1u, flying().size());
  QPointer<GameInstallAnimatingWidget> first = flying()[0];
  EXPECT_EQ(main_window, first->parentWidget());
  EXPECT_FALSE(first->isWindow());
  auto* position =
      qobject_cast<QPropertyAnimation*>(first->animationGroup()->animationAt(0));
  EXPECT_EQ(QVariant(QPoint(100, 500) - origin), position->startValue());
  EXPECT_EQ(QVariant(main_window->mygameButtonGlobalPos() - origin),
            position->endValue());
  EXPECT_EQ(QPoint(100, 500), first->mapToGlobal(QPoint(0, 0)));

  fakes.app()->ShowInstallAnimation(4, QPoint(200, 300), QPoint(600, 50));
  EXPECT_TRUE(first.isNull());
  ASSERT_EQ(1u, flying().size());
  GameInstallAnimatingWidget* second = flying()[0];
  EXPECT_FALSE(second->isHidden());
  EXPECT_EQ(QPoint(200, 300), second->mapToGlobal(QPoint(0, 0)));
  position = qobject_cast<QPropertyAnimation*>(second->animationGroup()->animationAt(0));
  EXPECT_EQ(QVariant(QPoint(600, 50) - origin), position->endValue());
}

}  // namespace
