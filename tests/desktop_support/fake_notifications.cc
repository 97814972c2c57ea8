// quillon_fake_notifications: owns org.freedesktop.Notifications on the
// session bus and appends one line per Notify call to
// $FAKE_NOTIFICATIONS_LOG:
//   Notify <app name>|<summary>|<body>|<expire timeout>
// Runs until killed.
#include <stdio.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QFile>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

// Answers desktop notification calls without showing anything. main() exports the object and
// claims the bus name, then the event loop delivers each Notify call, which becomes a log line and
// gets a new id in return.
class Notifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public slots:
  // Qt derives the D-Bus signature, susssasa{sv}i, from these parameter types, so the unused ones
  // must stay for callers to match.
  uint Notify(const QString& app_name,
              uint,
              const QString&,
              const QString& summary,
              const QString& body,
              const QStringList&,
              const QVariantMap&,
              int expire_timeout) {
    // Opened anew for each call and closed on return, so finished lines survive the process being
    // killed. If opening fails, the caller still gets an id.
    QFile log(qEnvironmentVariable("FAKE_NOTIFICATIONS_LOG"));
    if (log.open(QIODevice::Append | QIODevice::Text))
      log.write(("Notify " + app_name + "|" + summary + "|" + body + "|" +
                 QString::number(expire_timeout) + "\n")
                    .toUtf8());
    // Incremented first, so ids start at 1; the notification protocol does not allow 0.
    return ++last_id_;
  }

 private:
  uint last_id_ = 0;
};

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  Notifications notifications;
  QDBusConnection bus = QDBusConnection::sessionBus();
  // The object is registered before the name, so a client that sees the name finds the object in
  // place.
  if (!bus.registerObject("/org/freedesktop/Notifications", &notifications,
                          QDBusConnection::ExportAllSlots) ||
      !bus.registerService("org.freedesktop.Notifications")) {
    fprintf(stderr, "quillon_fake_notifications: cannot own the name\n");
    return 1;
  }
  return application.exec();
}

#include "fake_notifications.moc"
