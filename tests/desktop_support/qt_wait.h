// Waiting on the GUI thread until the widgets stand still: no animation
// (QAbstractAnimation) and no time line (QTimeLine) runs in them any more.
// The events are processed meanwhile, up to a deadline that only bounds a
// broken run. Any other condition is waited for with QTest::qWaitFor(...,
// test::kWaitMs).
#ifndef TESTS_DESKTOP_SUPPORT_QT_WAIT_H_
#define TESTS_DESKTOP_SUPPORT_QT_WAIT_H_

#include <QAbstractAnimation>
#include <QList>
#include <QObject>
#include <QTest>
#include <QTimeLine>

namespace test {

// The deadline of a wait for something that takes milliseconds in a sound
// run.
constexpr int kWaitMs = 20000;

// True while an animation or a time line runs in |object| or below it.
inline bool Animating(const QObject* object) {
  for (const QAbstractAnimation* animation :
       object->findChildren<QAbstractAnimation*>()) {
    if (animation->state() != QAbstractAnimation::Stopped)
      return true;
  }
  for (const QTimeLine* line : object->findChildren<QTimeLine*>()) {
    if (line->state() != QTimeLine::NotRunning)
      return true;
  }
  return false;
}

// True while one runs in any of |objects| (e.g. the cards of a scene, which
// are not the view's children).
template <typename T>
bool Animating(const QList<T*>& objects) {
  for (const T* object : objects) {
    if (Animating(object))
      return true;
  }
  return false;
}

// True once nothing runs in |objects| (an object or a list of them); false
// when |timeout_ms| passed first.
template <typename Objects>
bool WaitUntilStill(const Objects& objects, int timeout_ms = kWaitMs) {
  return QTest::qWaitFor([&objects] { return !Animating(objects); }, timeout_ms);
}

}  // namespace test

#endif  // TESTS_DESKTOP_SUPPORT_QT_WAIT_H_
