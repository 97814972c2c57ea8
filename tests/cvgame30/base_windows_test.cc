/*
 * Checks the two frameless base windows: dragging by the background, the cursor, the window flags
 * and the painted background. The mouse helpers send made-up events straight to one widget, so a
 * test decides which buttons an event reports, even where that contradicts the presses before it.
 * Tests that loop over kBases make a new window for each base, because a drag is state kept
 * between events. Positions are compared with kStart plus the way the pointer went.
 */
#include "cvgame30/base_windows.h"

#include <functional>
#include <memory>
#include <string>

#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>

#include "gtest/gtest.h"

namespace {

const QPoint kStart(100, 120);

// Sends a mouse event to |target| at |local| (the global position follows).
void SendMouse(QWidget* target,
               QEvent::Type type,
               const QPoint& local,
               Qt::MouseButton button,
               Qt::MouseButtons buttons) {
  // The global position depends on where the target stands now: in a window at (100, 120) the
  // local point (150, 150) is global (250, 270), and another point once the window has moved.
  QMouseEvent event(type, local, target->mapToGlobal(local), button, buttons,
                    Qt::NoModifier);
  QApplication::sendEvent(target, &event);
}

void Press(QWidget* target,
           const QPoint& local,
           Qt::MouseButton button = Qt::LeftButton) {
  SendMouse(target, QEvent::MouseButtonPress, local, button, button);
}

void Release(QWidget* target,
             const QPoint& local,
             Qt::MouseButton button = Qt::LeftButton) {
  // Qt leaves the button that was just released out of the held buttons, hence Qt::NoButton.
  SendMouse(target, QEvent::MouseButtonRelease, local, button, Qt::NoButton);
}

void Move(QWidget* target, const QPoint& local, Qt::MouseButtons buttons) {
  SendMouse(target, QEvent::MouseMove, local, Qt::NoButton, buttons);
}

// Both bases, each with a push button and a label inside.
struct Base {
  const char* name;
  // A factory and not a finished window: this table is built before main runs, when no
  // QApplication exists for a widget.
  std::function<std::unique_ptr<QWidget>()> make;
};

const Base kBases[] = {
    {"QLBaseDialog",
     [] { return std::make_unique<QLBaseDialog>(nullptr, Qt::WindowFlags()); }},
    {"QLBaseWindow",
     [] { return std::make_unique<QLBaseWindow>(nullptr, Qt::WindowFlags()); }},
};

class ShownWindow {
 public:
  explicit ShownWindow(const Base& base) : window_(base.make()) {
    window_->resize(300, 200);
    button_ = new QPushButton("OK", window_.get());
    button_->setGeometry(10, 10, 60, 24);
    label_ = new QLabel("text", window_.get());
    label_->setGeometry(10, 50, 80, 24);
    window_->move(kStart);
    window_->show();
  }
  QWidget* get() const { return window_.get(); }
  QPushButton* button() const { return button_; }
  QLabel* label() const { return label_; }

 private:
  std::unique_ptr<QWidget> window_;
  // The window is the parent of the button and the label and deletes them, so both pointers are
  // valid just as long as window_.
  QPushButton* button_;
  QLabel* label_;
};

TEST(BaseWindowsTest, ADragOnTheBackgroundMovesTheWindowByThePointersWay) {
  for (const Base& base : kBases) {
    SCOPED_TRACE(base.name);
    ShownWindow window(base);
    // The expectations below are offsets from kStart, so a window placed elsewhere ends the test
    // here.
    ASSERT_EQ(kStart, window.get()->pos());
    Press(window.get(), QPoint(150, 150));
    Move(window.get(), QPoint(180, 170), Qt::LeftButton);
    EXPECT_EQ(kStart + QPoint(30, 20), window.get()->pos());
    // The window moved under the pointer: the next move is measured from the
    // new place and keeps the pointer on the same spot of the window.
    Move(window.get(), QPoint(150, 150) + QPoint(5, -10), Qt::LeftButton);
    // The window stood at (130, 140), so local (155, 140) was global (285, 280). Less the grabbed
    // spot (150, 150) that gives (135, 130), which is kStart + (35, 10).
    EXPECT_EQ(kStart + QPoint(35, 10), window.get()->pos());
    Release(window.get(), QPoint(150, 150));
    // This move still reports the left button as held, so only the release can have ended the
    // drag.
    Move(window.get(), QPoint(100, 100), Qt::LeftButton);
    EXPECT_EQ(kStart + QPoint(35, 10), window.get()->pos());
  }
}

TEST(BaseWindowsTest, APressOnAPushButtonStartsNoDragAndOneOnALabelDoes) {
  for (const Base& base : kBases) {
    SCOPED_TRACE(base.name);
    ShownWindow window(base);
    Press(window.button(), QPoint(5, 5));
    // The push button keeps the press for itself, so the window has no drag to continue although
    // this move reports the left button.
    Move(window.get(), QPoint(60, 60), Qt::LeftButton);
    EXPECT_EQ(kStart, window.get()->pos());
    Release(window.button(), QPoint(5, 5));

    // A label leaves the press to its window.
    Press(window.label(), QPoint(5, 5));
    // The label's corner is at (10, 50), so its point (5, 5) is (15, 55) in the window, and the
    // drag is measured from there.
    Move(window.get(), QPoint(15 + 30, 55 + 20), Qt::LeftButton);
    EXPECT_EQ(kStart + QPoint(30, 20), window.get()->pos());
  }
}

TEST(BaseWindowsTest, RightAndMiddleButtonsNeitherStartNorEndADrag) {
  for (const Base& base : kBases) {
    for (Qt::MouseButton other : {Qt::RightButton, Qt::MiddleButton}) {
      SCOPED_TRACE(std::string(base.name) +
                   (other == Qt::RightButton ? " right" : " middle"));
      ShownWindow window(base);
      Press(window.get(), QPoint(150, 150), other);
      Move(window.get(), QPoint(180, 170), other);
      // A left button that merely shows up as held in a move must not start a drag without a press
      // of its own.
      Move(window.get(), QPoint(180, 170), other | Qt::LeftButton);
      EXPECT_EQ(kStart, window.get()->pos());

      Press(window.get(), QPoint(150, 150));
      // The left button is still down here, so the drag must outlive the release of the other one.
      Release(window.get(), QPoint(150, 150), other);
      Move(window.get(), QPoint(180, 170), Qt::LeftButton);
      EXPECT_EQ(kStart + QPoint(30, 20), window.get()->pos());
    }
  }
}

TEST(BaseWindowsTest, AfterAMissedReleaseMovesWithTheButtonUpDoNotMove) {
  for (const Base& base : kBases) {
    SCOPED_TRACE(base.name);
    ShownWindow window(base);
    Press(window.get(), QPoint(150, 150));
    // The release went elsewhere: the button is up in every later move.
    Move(window.get(), QPoint(200, 190), Qt::NoButton);
    Move(window.get(), QPoint(10, 10), Qt::NoButton);
    EXPECT_EQ(kStart, window.get()->pos());

    // The next press starts afresh from its own offset.
    Press(window.get(), QPoint(40, 60));
    // With the spot of the first press, (150, 150), the window would jump to (-20, 40); measured
    // from (40, 60) it goes to (90, 130).
    Move(window.get(), QPoint(30, 70), Qt::LeftButton);
    EXPECT_EQ(kStart + QPoint(-10, 10), window.get()->pos());
  }
}

TEST(BaseWindowsTest, MovesWithoutADragShowTheArrowOnEdgesAndCorners) {
  for (const Base& base : kBases) {
    SCOPED_TRACE(base.name);
    ShownWindow window(base);
    for (const QPoint& edge :
         {QPoint(0, 0), QPoint(299, 100), QPoint(150, 199), QPoint(299, 199)}) {
      // A resize cursor is set before each move, so the arrow has to come from the move and not
      // from the default.
      window.get()->setCursor(Qt::SizeFDiagCursor);
      Move(window.get(), edge, Qt::NoButton);
      EXPECT_EQ(Qt::ArrowCursor, window.get()->cursor().shape());
    }
    // Dragging an edge moves the window; its size stays.
    Press(window.get(), QPoint(299, 199));
    Move(window.get(), QPoint(329, 219), Qt::LeftButton);
    EXPECT_EQ(kStart + QPoint(30, 20), window.get()->pos());
    EXPECT_EQ(QSize(300, 200), window.get()->size());
  }
}

TEST(BaseWindowsTest, AnActivationChangeEndsTheMainWindowsDrag) {
  QLBaseWindow window(nullptr, Qt::WindowFlags());
  window.resize(300, 200);
  window.move(kStart);
  window.show();
  Press(&window, QPoint(150, 150));
  // The event is sent by hand, so the test needs no window manager to change the active window.
  QEvent change(QEvent::ActivationChange);
  QApplication::sendEvent(&window, &change);
  Move(&window, QPoint(180, 170), Qt::LeftButton);
  EXPECT_EQ(kStart, window.pos());
}

TEST(BaseWindowsTest, TheFlagsOfTheCallerDoNotSurvive) {
  const QLBaseDialog tool_dialog(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint);
  // The mask takes out the window type, which is compared separately below; of the hints only the
  // frameless one may be left.
  EXPECT_EQ(Qt::FramelessWindowHint, tool_dialog.windowFlags() & ~Qt::WindowType_Mask);
  EXPECT_NE(Qt::Tool, tool_dialog.windowType());

  const QLBaseWindow tool_window(nullptr, Qt::Tool);
  EXPECT_EQ(
      Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint,
      tool_window.windowFlags() & ~Qt::WindowType_Mask);
  EXPECT_NE(Qt::Tool, tool_window.windowType());
}

TEST(BaseWindowsTest, BothBasesAreTranslucentTrackTheMouseAndHaveTheirMinimumSize) {
  for (const Base& base : kBases) {
    SCOPED_TRACE(base.name);
    const std::unique_ptr<QWidget> window = base.make();
    EXPECT_TRUE(window->testAttribute(Qt::WA_TranslucentBackground));
    // Without tracking, Qt delivers moves only while a button is held, and the arrow on the edges
    // depends on moves with none.
    EXPECT_TRUE(window->hasMouseTracking());
    EXPECT_EQ(QSize(150, 100), window->minimumSize());
  }
}

TEST(BaseWindowsTest, TheBackgroundIsPaintedInTheWindowColour) {
  for (const Base& base : kBases) {
    SCOPED_TRACE(base.name);
    const std::unique_ptr<QWidget> window = base.make();
    window->resize(200, 120);
    // grab() renders a widget that was never shown, so no screen content gets into the picture.
    const QImage image = window->grab().toImage();
    ASSERT_FALSE(image.isNull());
    for (const QPoint& at : {QPoint(0, 0), QPoint(100, 60), QPoint(199, 119)}) {
      // The window is translucent, so an alpha of 0xff at two opposite corners and the middle
      // shows that painting fills it opaquely up to its edges.
      EXPECT_EQ(qRgba(0x1c, 0x3a, 0x5c, 0xff), image.pixel(at));
    }
    // qRgb sets the alpha to 0xff, so the constant equals the painted pixel in full.
    EXPECT_EQ(qRgb(0x1c, 0x3a, 0x5c), kWindowBackground);
  }
}

}  // namespace
