/*
 * Answers modal widgets from timer callbacks, which keep firing inside the event loop that a modal
 * exec() runs. Each queued action holds a find closure that looks at the modal widget and returns
 * either a deed to run or an empty function. Poll() asks only the front action, removes it once it
 * has a deed, arms the next one and then runs the deed. ModalDeadline works apart from that queue,
 * with a repeating timer of its own.
 */
#include "tests/desktop_support/modal_driver.h"

#include <utility>

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWindow>
#include <QtTest/QTest>

#include "gtest/gtest.h"

namespace test {

constexpr std::chrono::milliseconds ModalDriver::kPollInterval;
constexpr std::chrono::milliseconds ModalDriver::kDefaultTimeout;

ModalDriver::~ModalDriver() {
  for (const Action& action : actions_)
    ADD_FAILURE() << "no modal widget came for: " << action.description;
}

void ModalDriver::ClickWhenModal(const QString& button_name,
                                 std::chrono::milliseconds timeout) {
  Queue({"click " + button_name.toStdString(),
         [button_name](QWidget* modal) -> std::function<void()> {
           QPointer<QAbstractButton> button =
               modal->findChild<QAbstractButton*>(button_name);
           // An empty result leaves the action at the front, so a button created late is still
           // found by a later poll before the deadline.
           if (!button)
             return nullptr;
           return [button] {
             if (button)
               button->click();
           };
         },
         timeout});
}

void ModalDriver::KeyWhenModal(Qt::Key key, std::chrono::milliseconds timeout) {
  Queue({"key " + QString::number(key, 16).toStdString(),
         [key](QWidget* modal) -> std::function<void()> {
           QPointer<QWidget> target = modal->focusWidget() ? modal->focusWidget() : modal;
           return [target, key] {
             if (target)
               QTest::keyClick(target.data(), key);
           };
         },
         timeout});
}

void ModalDriver::CloseWhenModal(std::chrono::milliseconds timeout) {
  Queue({"close",
         [](QWidget* modal) -> std::function<void()> {
           QPointer<QWidget> target = modal;
           return [target] {
             if (!target)
               return;
             QCloseEvent event;
             // The event goes to the native window, so it takes Qt's path for a close from
             // outside; a widget without a window handle gets a plain close().
             if (QWindow* window = target->windowHandle())
               QApplication::sendEvent(window, &event);
             else
               target->close();
           };
         },
         timeout});
}

void ModalDriver::RunWhenModal(std::function<void(QWidget*)> action,
                               std::chrono::milliseconds timeout) {
  Queue({"run an action",
         [action = std::move(action)](QWidget* modal) -> std::function<void()> {
           QPointer<QWidget> target = modal;
           return [action, target] {
             if (target)
               action(target.data());
           };
         },
         timeout});
}

void ModalDriver::Queue(Action action) {
  actions_.push_back(std::move(action));
  // Only an action entering an empty queue starts here. Later ones are started by Poll(), so their
  // timeout counts from their turn: with two actions of 5000 ms, the second gets its full time
  // after the first is done.
  if (actions_.size() == 1)
    StartFront(QApplication::activeModalWidget());
}

void ModalDriver::StartFront(QWidget* previous) {
  previous_ = previous;
  deadline_ = std::chrono::steady_clock::now() + actions_.front().timeout;
  SchedulePoll();
}

void ModalDriver::SchedulePoll() {
  // At most one poll is outstanding, however often actions are queued or started.
  if (poll_scheduled_)
    return;
  poll_scheduled_ = true;
  // A fresh single-shot timer each time: one still running its action (a
  // click that opens a nested modal) does not keep the next poll from firing.
  QTimer::singleShot(static_cast<int>(kPollInterval.count()), &context_,
                     [this] { Poll(); });
}

void ModalDriver::Poll() {
  // Cleared before anything else, so that StartFront() below can arm a new poll before the deed
  // runs.
  poll_scheduled_ = false;
  if (actions_.empty())
    return;
  QWidget* modal = QApplication::activeModalWidget();
  // Only the last widget acted on is barred. If a click on dialog A opens B and the next action
  // closes B, the action after that may take A again.
  if (modal && modal != previous_.data()) {
    // The deed is a separate function with its own captures, so it survives pop_front() destroying
    // the action that made it.
    std::function<void()> deed = actions_.front().find(modal);
    if (deed) {
      // The next action polls already while the deed runs: a deed may start
      // a nested modal run.
      actions_.pop_front();
      if (!actions_.empty())
        StartFront(modal);
      deed();
      return;
    }
  }
  if (std::chrono::steady_clock::now() >= deadline_) {
    ADD_FAILURE() << "nothing to act on in time for: " << actions_.front().description;
    actions_.pop_front();
    if (modal) {
      if (auto* dialog = qobject_cast<QDialog*>(modal))
        dialog->reject();
      else
        modal->close();
    }
    // The active widget is read again after the rejection, since the top modal widget may have
    // changed.
    if (!actions_.empty())
      StartFront(QApplication::activeModalWidget());
    return;
  }
  SchedulePoll();
}

void WhenModal(std::function<void(QWidget*)> action) {
  // Call it before exec(): the zero timer then fires inside the modal loop.
  QTimer::singleShot(0, [action] { action(QApplication::activeModalWidget()); });
}

bool ClickButton(QWidget* dialog, const char* name) {
  QPushButton* button = dialog ? dialog->findChild<QPushButton*>(name) : nullptr;
  if (!button)
    return false;
  QTest::mouseClick(button, Qt::LeftButton);
  return true;
}

void PressKey(QWidget* dialog, int key) {
  if (!dialog)
    return;
  QWidget* target = dialog->focusWidget() ? dialog->focusWidget() : dialog;
  QTest::keyClick(target, static_cast<Qt::Key>(key));
}

// The qint64 factor makes the product 64 bits wide, so a large number of seconds cannot overflow
// int.
ModalDeadline::ModalDeadline(int seconds) : limit_ms_(seconds * qint64{1000}) {
  // Looks often enough to time a run to a fraction of a second; a look
  // delayed by a busy machine only lengthens the allowance.
  timer_.setInterval(100);
  QObject::connect(&timer_, &QTimer::timeout, [this] {
    QWidget* const run = QApplication::activeModalWidget();
    // Any change of the top modal widget restarts the clock, also a change to none. An outer
    // dialog is therefore timed afresh when a nested one closes.
    if (run != run_) {
      run_ = run;
      open_since_.start();
      return;
    }
    if (!run || open_since_.elapsed() < limit_ms_)
      return;
    ADD_FAILURE() << "a modal run was still open: " << run->objectName().toStdString();
    // Forgetting the run gives a widget that stays open a new full allowance, instead of a failure
    // every 100 ms.
    run_ = nullptr;
    if (auto* dialog = qobject_cast<QDialog*>(run))
      dialog->done(QDialog::Rejected);
    else
      run->close();
  });
  timer_.start();
}

ModalDeadline::~ModalDeadline() = default;

void ModalDeadline::Restart() {
  open_since_.start();
}

// This only queues the reading, so |shown| must outlive the modal run. A label that is missing
// leaves its field as it was.
void ReadNextBox(ModalDriver* driver, ShownBox* shown) {
  driver->RunWhenModal([shown](QWidget* box) {
    shown->name = box->objectName().toStdString();
    if (auto* title = box->findChild<QLabel*>("label_title"))
      shown->title = title->text().toStdString();
    if (auto* content = box->findChild<QLabel*>("label_content"))
      shown->text = content->text().toStdString();
    box->close();
  });
}

void ChooseInFolderDialog(QWidget* widget, const QString& name) {
  auto* dialog = qobject_cast<QFileDialog*>(widget);
  ASSERT_NE(nullptr, dialog);
  auto* field = dialog->findChild<QLineEdit*>("fileNameEdit");
  ASSERT_NE(nullptr, field);
  // The name is typed before the button is looked at, because the dialog enables its accept button
  // according to the text. The child names belong to Qt's own dialog, not a native one.
  QTest::keyClicks(field, name);
  auto* buttons = dialog->findChild<QDialogButtonBox*>("buttonBox");
  ASSERT_NE(nullptr, buttons);
  QPushButton* accept = buttons->button(QDialogButtonBox::Open);
  ASSERT_NE(nullptr, accept);
  ASSERT_TRUE(accept->isEnabled());
  accept->click();
}

}  // namespace test
