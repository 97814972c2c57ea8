// quillon_fake_file_manager: owns org.freedesktop.FileManager1 on the session
// bus and appends one line per ShowItems call to $FAKE_FILE_MANAGER_LOG:
//   ShowItems <uri>|<uri>... startup=<id>
// With $FAKE_FILE_MANAGER_REPLY_MS it answers each call that many
// milliseconds after it logged it (a busy file manager). Runs until killed.
#include <stdio.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QFile>
#include <QObject>
#include <QStringList>
#include <QTimer>

class FileManager : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

 public slots:
  void ShowItems(const QStringList& uris, const QString& startup_id) {
    QFile log(qEnvironmentVariable("FAKE_FILE_MANAGER_LOG"));
    if (log.open(QIODevice::Append | QIODevice::Text))
      log.write(
          ("ShowItems " + uris.join('|') + " startup=" + startup_id + "\n").toUtf8());
    const int reply_ms = qEnvironmentVariableIntValue("FAKE_FILE_MANAGER_REPLY_MS");
    if (reply_ms <= 0)
      return;
    setDelayedReply(true);
    const QDBusMessage reply = message().createReply();
    QTimer::singleShot(reply_ms, [reply] { QDBusConnection::sessionBus().send(reply); });
  }
};

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  FileManager manager;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.registerObject("/org/freedesktop/FileManager1", &manager,
                          QDBusConnection::ExportAllSlots) ||
      !bus.registerService("org.freedesktop.FileManager1")) {
    fprintf(stderr, "quillon_fake_file_manager: cannot own the name\n");
    return 1;
  }
  return application.exec();
}

#include "fake_file_manager.moc"
