// Driving a dialog's modal run (exec) from inside its own event loop: an
// action queued before exec runs on the active modal widget once the loop
// turns, clicks its buttons or presses keys on it. A deadline ends every
// modal run still open after some seconds with a test failure, so a box that
// does not close fails its test instead of hanging it. GUI thread.
#ifndef TESTS_DESKTOP_SUPPORT_MODAL_DRIVER_H_
#define TESTS_DESKTOP_SUPPORT_MODAL_DRIVER_H_

#include <functional>

#include <QTimer>

class QWidget;

namespace test {

// Runs |action| with QApplication::activeModalWidget() (null when none) at
// the next turn of the event loop.
void WhenModal(std::function<void(QWidget*)> action);

// Clicks the push button named |name| inside |dialog|; false when there is
// none.
bool ClickButton(QWidget* dialog, const char* name);

// Presses and releases |key| on |dialog|'s focus widget, or on |dialog|.
void PressKey(QWidget* dialog, int key);

// While it lives: a modal run still open after |seconds| is rejected and the
// test fails.
class ModalDeadline {
 public:
  explicit ModalDeadline(int seconds = 10);
  ~ModalDeadline();

 private:
  QTimer timer_;
};

}  // namespace test

#endif  // TESTS_DESKTOP_SUPPORT_MODAL_DRIVER_H_
