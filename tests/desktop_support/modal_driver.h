// test::ModalDriver: acts on the next modal widget of a test, so that a test
// can run a modal exec() on the GUI thread and still answer it. Queue the
// actions before the exec(); each waits, polling
// QApplication::activeModalWidget() every kPollInterval, for a modal widget
// other than the one the previous action went to (for the first action of the
// queue: other than the one modal when it was queued), acts on it, and hands
// over to the next action. An action that does not find its widget within its
// timeout is a test failure and rejects (or closes) the top modal widget, so
// the test cannot hang. Actions still queued when the driver is destroyed are
// test failures. GUI thread only.
#ifndef TESTS_DESKTOP_SUPPORT_MODAL_DRIVER_H_
#define TESTS_DESKTOP_SUPPORT_MODAL_DRIVER_H_

#include <stddef.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

namespace test {

class ModalDriver {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{5};
  static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

  ModalDriver() = default;
  ~ModalDriver();
  ModalDriver(const ModalDriver&) = delete;
  ModalDriver& operator=(const ModalDriver&) = delete;

  // Clicks the QAbstractButton child with that object name (waiting also for
  // the button to appear).
  void ClickWhenModal(const QString& button_name,
                      std::chrono::milliseconds timeout = kDefaultTimeout);
  // Presses and releases |key| at the widget's focus widget (or the widget).
  void KeyWhenModal(Qt::Key key, std::chrono::milliseconds timeout = kDefaultTimeout);
  // Sends the window a close event as the window system does for Alt+F4.
  void CloseWhenModal(std::chrono::milliseconds timeout = kDefaultTimeout);
  // Runs |action| with the modal widget.
  void RunWhenModal(std::function<void(QWidget*)> action,
                    std::chrono::milliseconds timeout = kDefaultTimeout);

  // Actions not yet done.
  size_t pending() const { return actions_.size(); }

 private:
  struct Action {
    std::string description;
    // The deed to do on the modal widget, or an empty function to be asked
    // again at the next poll.
    std::function<std::function<void()>(QWidget*)> find;
    std::chrono::milliseconds timeout;
  };

  void Queue(Action action);
  void StartFront(QWidget* previous);
  void SchedulePoll();
  void Poll();

  QObject context_;  // Owns the poll timers: none fires after the driver.
  std::deque<Action> actions_;
  QPointer<QWidget> previous_;  // The widget the front action must not take.
  std::chrono::steady_clock::time_point deadline_;
  bool poll_scheduled_ = false;
};

// Immediate forms, for a test that answers a modal run itself.
// Runs |action| with QApplication::activeModalWidget() (null when none) at
// the next turn of the event loop.
void WhenModal(std::function<void(QWidget*)> action);

// Clicks the push button named |name| inside |dialog|; false when there is
// none.
bool ClickButton(QWidget* dialog, const char* name);

// Presses and releases |key| on |dialog|'s focus widget, or on |dialog|.
void PressKey(QWidget* dialog, int key);

// What a message box showed: its object name, title and text.
struct ShownBox {
  std::string name, title, text;
};

// Reads the next modal box into |shown| and closes it.
void ReadNextBox(ModalDriver* driver, ShownBox* shown);

// While it lives: a modal run (the application's active modal widget) still
// open |seconds| after it opened is rejected and the test fails. A guard
// against a run that never ends, not a measure of speed: each run is timed
// from its own start, and a window only shown (a dialog left visible for a
// look or a screenshot) is no run, however long the test takes on a busy
// machine.
class ModalDeadline {
 public:
  explicit ModalDeadline(int seconds = 60);
  ~ModalDeadline();

  // Counts the seconds of the run open now again from now.
  void Restart();

 private:
  QTimer timer_;
  const qint64 limit_ms_;
  // The modal run being timed, and since when.
  QPointer<QWidget> run_;
  QElapsedTimer open_since_;
};

// Types |name| into the name field of the program's folder dialog |widget|
// (a QFileDialog) and clicks its accept button, which must be enabled: the
// dialog takes the folder |name| in the folder it shows. A test failure when
// the widget is no such dialog.
void ChooseInFolderDialog(QWidget* widget, const QString& name);

}  // namespace test

#endif  // TESTS_DESKTOP_SUPPORT_MODAL_DRIVER_H_
