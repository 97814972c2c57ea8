/*
 * Sends the notification as an asynchronous session-bus call and returns at once. A watcher
 * receives the answer in the event loop; title and message are copied into its handler because the
 * caller's strings may be gone by then. Without a bus, or on an error reply, the text is logged.
 */
#include "cvgame30/desktop_notification.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDebug>
#include <QStringList>
#include <QVariantMap>

namespace {

const char kService[] = "org.freedesktop.Notifications";
const char kPath[] = "/org/freedesktop/Notifications";
const char kInterface[] = "org.freedesktop.Notifications";

void LogNotification(const QString& title, const QString& message) {
  qInfo().noquote() << "notification:" << title << message;
}

}  // namespace

void ShowDesktopNotification(const QString& title, const QString& message, int msecs) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    LogNotification(title, message);
    return;
  }
  QDBusMessage call =
      QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
  // Order and types follow Notify's signature: the id is written 0u because an unsigned number is
  // expected there, and 0 replaces no earlier notification.
  call << QCoreApplication::applicationName() << 0u << QString() << title << message
       << QStringList() << QVariantMap() << msecs;
  auto* watcher =
      new QDBusPendingCallWatcher(bus.asyncCall(call), QCoreApplication::instance());
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [title, message](QDBusPendingCallWatcher* finished) {
                     if (finished->isError())
                       LogNotification(title, message);
                     finished->deleteLater();
                   });
}
