// Waiting on the GUI thread for a condition that queued calls, timers or
// animations bring about: the events are processed meanwhile, up to a
// deadline that only bounds a broken run.
#ifndef TESTS_DESKTOP_SUPPORT_QT_WAIT_H_
#define TESTS_DESKTOP_SUPPORT_QT_WAIT_H_

#include <functional>

#include <QCoreApplication>
#include <QDeadlineTimer>

namespace test {

// True once |done| holds; false when |timeout_ms| passed first.
inline bool PumpUntil(const std::function<bool()>& done, int timeout_ms = 20000) {
  QDeadlineTimer deadline(timeout_ms);
  while (!done()) {
    if (deadline.hasExpired())
      return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

}  // namespace test

#endif  // TESTS_DESKTOP_SUPPORT_QT_WAIT_H_
