// The frameless, translucent bases of every top-level window: QLBaseDialog
// (dialogs) and QLBaseWindow (the main window and the details window). Each
// paints its background in #1C3A5C and is moved by dragging anywhere on its
// surface that no child control takes for itself; neither can be resized
// with the mouse. GUI thread.
#ifndef CVGAME30_BASE_WINDOWS_H_
#define CVGAME30_BASE_WINDOWS_H_

#include <QDialog>
#include <QMainWindow>
#include <QPoint>
#include <QString>

class QMouseEvent;
class QPaintEvent;
class QWidget;

// The drag state both bases share: a left press that reached the window
// records the pointer's offset from the frame; moves while the left button
// is down (by the move event's own buttons) place the frame there.
class WindowDrag {
 public:
  void Press(QWidget* window, QMouseEvent* event);
  void Release(QMouseEvent* event);
  void Move(QWidget* window, QMouseEvent* event);
  void Reset() { held_ = false; }
  bool held() const { return held_; }

 private:
  bool held_ = false;
  QPoint offset_;
};

class QLBaseDialog : public QDialog {
  Q_OBJECT

 public:
  QLBaseDialog(QWidget* parent, Qt::WindowFlags f);
  ~QLBaseDialog() override;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  WindowDrag drag_;
};

class QLBaseWindow : public QMainWindow {
  Q_OBJECT

 public:
  QLBaseWindow(QWidget* parent, Qt::WindowFlags f);
  ~QLBaseWindow() override;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  // An activation change ends a drag.
  void changeEvent(QEvent* event) override;

 private:
  WindowDrag drag_;
};

// The background colour both bases paint.
constexpr QRgb kWindowBackground = 0xff1c3a5c;

// The style sheet rule that gives |selector| (a window's "QDialog#name" or
// "QWidget#name") the background colour: "<selector>\n{\n\tbackground-color:
// #1c3a5c;\n}".
QString WindowBackgroundRule(const QString& selector);

#endif  // CVGAME30_BASE_WINDOWS_H_
