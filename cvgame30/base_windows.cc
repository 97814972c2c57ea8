/*
 * Gives dialogs and main windows one frameless look and one way of being dragged. Both bases set
 * themselves up through SetUpFrameless and forward their mouse events to a WindowDrag of their
 * own. A press there starts the drag, moves place the window and a release ends it; the main
 * window base also ends it when its activation changes.
 */
#include "cvgame30/base_windows.h"

#include <QMouseEvent>
#include <QPainter>

namespace {

constexpr int kMinimumHeight = 100;
constexpr int kMinimumWidth = 150;

void SetUpFrameless(QWidget* window, Qt::WindowFlags flags) {
  window->setMinimumHeight(kMinimumHeight);
  window->setMinimumWidth(kMinimumWidth);
  // Without tracking, moves would arrive only while a button is down, and the arrow cursor branch
  // of WindowDrag::Move would not run.
  window->setMouseTracking(true);
  window->setWindowFlags(flags);
  // Qt paints no background for a translucent window, so both paintEvent overrides have to fill
  // the whole rectangle.
  window->setAttribute(Qt::WA_TranslucentBackground);
}

void PaintBackground(QWidget* window) {
  QPainter painter(window);
  painter.fillRect(window->rect(), QColor::fromRgb(kWindowBackground));
}

}  // namespace

QString WindowBackgroundRule(const QString& selector) {
  return QString("%1\n{\n\tbackground-color: %2;\n}")
      .arg(selector, QColor::fromRgb(kWindowBackground).name());
}

void WindowDrag::Press(QWidget* window, QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    held_ = true;
    // A pointer at (500, 300) on a frame at (400, 250) gives (100, 50); a move to (520, 310) then
    // puts the frame at (420, 260).
    offset_ = event->globalPos() - window->frameGeometry().topLeft();
  }
  event->ignore();
}

void WindowDrag::Release(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton)
    held_ = false;
  event->ignore();
}

void WindowDrag::Move(QWidget* window, QMouseEvent* event) {
  if (!held_) {
    // No resize zone: every edge shows the arrow.
    window->setCursor(Qt::ArrowCursor);
    event->ignore();
    return;
  }
  // The move event's own buttons stand for the system's key state: a release
  // that never reached the window leaves the button up here.
  if (event->buttons() & Qt::LeftButton) {
    window->move(event->globalPos() - offset_);
    event->accept();
    return;
  }
  event->ignore();
}

QLBaseDialog::QLBaseDialog(QWidget* parent, Qt::WindowFlags f) : QDialog(parent, f) {
  SetUpFrameless(this, Qt::FramelessWindowHint);
}

QLBaseDialog::~QLBaseDialog() = default;

void QLBaseDialog::mousePressEvent(QMouseEvent* event) {
  drag_.Press(this, event);
}

void QLBaseDialog::mouseReleaseEvent(QMouseEvent* event) {
  drag_.Release(event);
}

void QLBaseDialog::mouseMoveEvent(QMouseEvent* event) {
  drag_.Move(this, event);
}

void QLBaseDialog::paintEvent(QPaintEvent*) {
  PaintBackground(this);
}

QLBaseWindow::QLBaseWindow(QWidget* parent, Qt::WindowFlags f) : QMainWindow(parent, f) {
  SetUpFrameless(this, Qt::FramelessWindowHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinMaxButtonsHint);
}

QLBaseWindow::~QLBaseWindow() = default;

void QLBaseWindow::mousePressEvent(QMouseEvent* event) {
  drag_.Press(this, event);
}

void QLBaseWindow::mouseReleaseEvent(QMouseEvent* event) {
  drag_.Release(event);
}

void QLBaseWindow::mouseMoveEvent(QMouseEvent* event) {
  drag_.Move(this, event);
}

void QLBaseWindow::paintEvent(QPaintEvent*) {
  PaintBackground(this);
}

void QLBaseWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange)
    drag_.Reset();
  event->ignore();
}
