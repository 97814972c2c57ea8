/*
 * Tells a fresh press of Enter from the repeats of a held key, and keeps those repeats from the
 * widgets of chosen windows. One event filter on the application notes the time of the last Enter
 * release, and a press bearing that same time counts as a repeat, as X11 auto-repeat sends release
 * and press pairs with equal times. The filter must be in place before the release it is to
 * compare with.
 */
#include "cvgame30/held_enter.h"

#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QWidget>

namespace {

class EnterWatch : public QObject {
 public:
  explicit EnterWatch(QObject* parent) : QObject(parent) {}

  ulong released_at() const { return released_at_; }

  void Ignore(QWidget* window) {
    if (ignoring_.contains(window))
      return;
    ignoring_.insert(window);
    // Without this, a new window created at the same address would inherit the entry.
    connect(window, &QObject::destroyed, this,
            [this, window] { ignoring_.remove(window); });
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease)
      return false;
    const auto* key = static_cast<const QKeyEvent*>(event);
    if (!IsEnterKey(key))
      return false;
    if (type == QEvent::KeyRelease) {
      // A release without a time keeps the last known one.
      if (key->timestamp() != 0)
        released_at_ = key->timestamp();
      return false;
    }
    // A press reaches the window system's window first, then the focus
    // widget: it is held back from the widget.
    if (!watched->isWidgetType() || ignoring_.isEmpty())
      return false;
    // Focus is usually on a child, so the press is matched by its enclosing window.
    QWidget* window = static_cast<QWidget*>(watched)->window();
    return ignoring_.contains(window) && IsHeldEnterRepeat(key);
  }

 private:
  ulong released_at_ = 0;
  // Compared as addresses only; each leaves the set as it is destroyed.
  QSet<QWidget*> ignoring_;
};

EnterWatch* Watch() {
  // Turns null when the application object deletes the filter, so a later application gets a new
  // one.
  static QPointer<EnterWatch> watch;
  if (!watch) {
    QCoreApplication* application = QCoreApplication::instance();
    if (!application)
      return nullptr;
    // Goes with the application object.
    watch = new EnterWatch(application);
    application->installEventFilter(watch);
  }
  return watch;
}

}  // namespace

bool IsEnterKey(const QKeyEvent* event) {
  return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
}

void WatchEnterKey() {
  Watch();
}

bool IsHeldEnterRepeat(const QKeyEvent* event) {
  if (event->isAutoRepeat())
    return true;
  const EnterWatch* watch = Watch();
  // After a release at 5000, a press at 5000 is a repeat and one at 5120 is fresh.
  return watch && event->timestamp() != 0 && event->timestamp() == watch->released_at();
}

void IgnoreHeldEnter(QWidget* window) {
  if (EnterWatch* watch = Watch())
    watch->Ignore(window);
}
