// The flying icon: the arc it follows, its form, the window's path, size and
// stored opacity through a flight driven by time, its end in real time, its
// icon and spin, and the application object's one-window-at-a-time rule.
// The opacity is checked as the stored property: without a compositing
// window manager it is not shown.
#include "cvgame30/install_animation.h"

#include <QApplication>
#include <QEasingCurve>
#include <QElapsedTimer>
#include <QParallelAnimationGroup>
#include <QPointer>
#include <QResource>
#include <QTest>
#include <QTimer>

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
  for (Qt::WindowType flag : {Qt::FramelessWindowHint, Qt::WindowSystemMenuHint, Qt::Tool,
                              Qt::WindowStaysOnTopHint})
    EXPECT_TRUE(flags.testFlag(flag)) << flag;
  EXPECT_TRUE(window.testAttribute(Qt::WA_TranslucentBackground));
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
      {"windowOpacity", 1200, QEasingCurve::InQuint},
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

TEST_F(InstallAnimationTest, FliesTheArcAtSizeAndFadesOut) {
  GameInstallAnimatingWidget window(nullptr);
  const QPoint from(100, 500);
  const QPoint to(700, 100);
  window.StartAnimation(3, from, to);
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(from, window.pos());
  EXPECT_EQ(1.0, window.windowOpacity());
  QParallelAnimationGroup* group = window.animationGroup();
  EXPECT_EQ(QAbstractAnimation::Running, group->state());
  group->pause();

  const QEasingCurve fade(QEasingCurve::InQuint);
  for (int t : {0, 1, 250, 500, 750, 999, 1000, 1100, 1199}) {
    SCOPED_TRACE(t);
    group->setCurrentTime(t);
    const QPointF expected =
        FlightPoint(from, to, qMin(t, kFlightMs), kFlightMs, kLinear);
    EXPECT_EQ(expected.toPoint(), window.pos());
    EXPECT_EQ(QSize(120, 120), window.size());
    EXPECT_NEAR(1.0 - fade.valueForProgress(t / 1200.0), window.windowOpacity(),
                1.0 / 255);
    EXPECT_TRUE(window.isVisible());
  }
  EXPECT_EQ(to, window.pos());

  group->resume();
  group->setCurrentTime(kFadeMs);
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(to, window.pos());
}

TEST_F(InstallAnimationTest, HidesWhenTheFlightEnds) {
  GameInstallAnimatingWidget window(nullptr);
  QElapsedTimer elapsed;
  elapsed.start();
  window.StartAnimation(3, {300, 300}, {300, 300});
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window.isVisible(); }, 5000));
  EXPECT_GE(elapsed.elapsed(), kFadeMs - 20);
  EXPECT_EQ(QPoint(300, 300), window.pos());
  EXPECT_EQ(QSize(120, 120), window.size());
  EXPECT_NEAR(0.0, window.windowOpacity(), 1.0 / 255);
}

TEST_F(InstallAnimationTest, FliesTheGamesIconOrTheDefault) {
  const struct {
    p2sp::gid gid;
    const char* picture;
  } kCases[] = {
      {3, "game_icons_3.png"},
      {1000, "game_icons_1000.png"},
      {77, "game_icons_default.png"},
      {-1, "game_icons_default.png"},
      {2147483647, "game_icons_default.png"},
  };
  GameInstallAnimatingWidget window(nullptr);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.gid);
    window.StartAnimation(c.gid, {10, 10}, {20, 20});
    EXPECT_EQ(SquareIcon(c.picture),
              window.icon().toImage().convertToFormat(QImage::Format_ARGB32));
  }
  EXPECT_NE(SquareIcon("game_icons_3.png"), SquareIcon("game_icons_default.png"));
}

TEST_F(InstallAnimationTest, SpinsTenDegreesATickAlsoWhenHidden) {
  GameInstallAnimatingWidget window(nullptr);
  window.AngleTimer();
  EXPECT_EQ(10, window.angle());
  for (int i = 1; i < 36; ++i)
    window.AngleTimer();
  EXPECT_EQ(0, window.angle());
  // The timer keeps turning the hidden window.
  const int before = window.angle();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.angle() != before; }, 2000));
  EXPECT_FALSE(window.isVisible());
}

// The application object keeps one flying window: a new request deletes the
// one in flight; a null end is the my-games button's position.
TEST(ShowInstallAnimationTest, OneWindowAtATimeEndingAtMyGames) {
  test::AppWithFakes fakes;
  ASSERT_TRUE(fakes.ok());
  ASSERT_TRUE(fakes.Init());
  auto flying = [] {
    std::vector<GameInstallAnimatingWidget*> windows;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (auto* window = qobject_cast<GameInstallAnimatingWidget*>(widget))
        windows.push_back(window);
    }
    return windows;
  };

  fakes.app()->ShowInstallAnimation(3, QPoint(100, 500));
  ASSERT_EQ(1u, flying().size());
  QPointer<GameInstallAnimatingWidget> first = flying()[0];
  auto* position =
      qobject_cast<QPropertyAnimation*>(first->animationGroup()->animationAt(0));
  EXPECT_EQ(QVariant(QPoint(100, 500)), position->startValue());
  EXPECT_EQ(QVariant(fakes.app()->getMainWindow()->mygameButtonGlobalPos()),
            position->endValue());
  EXPECT_EQ(QPoint(100, 500), first->pos());

  fakes.app()->ShowInstallAnimation(4, QPoint(200, 300), QPoint(600, 50));
  EXPECT_TRUE(first.isNull());
  ASSERT_EQ(1u, flying().size());
  GameInstallAnimatingWidget* second = flying()[0];
  EXPECT_TRUE(second->isVisible());
  EXPECT_EQ(QPoint(200, 300), second->pos());
  position = qobject_cast<QPropertyAnimation*>(second->animationGroup()->animationAt(0));
  EXPECT_EQ(QVariant(QPoint(600, 50)), position->endValue());
}

}  // namespace
