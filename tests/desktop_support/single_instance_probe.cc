// single_instance_probe: a program built on SingleApplication, for the tests
// of the single instance. Started as
//   single_instance_probe <key> [poll interval in ms, default 1000]
//                         [nested <file> | handover <program> | quits <file>]
// it writes one line per event to stdout:
//   "running"   another instance holds the block; then "sent" when the
//               message "message from other instance." was left for it, and
//               ends with 0 (1 when the message could not be left);
//   "ordinary"  there is no block (after the toolkit's debug line "Unable to
//               create single instance."); ends with 0;
//   "first"     this is the running instance; it then writes
//               "message: <text>" for each message it gets, and three poll
//               intervals after the first one "messages: <count>", and ends
//               with 0. With "nested <file>", the first message's slot runs
//               an event loop of its own, as a slot that shows a modal
//               dialog does, until <file> exists (the test closes the
//               dialog), and then writes "messages: <count>". With
//               "handover <program>" it opens the quit-request event as
//               Quillon does, starts <program> detached, writes "handed
//               over" and ends with 0. With "quits <file>" it runs the
//               program's release sequence as its quit does
//               (cvgameAppDelegate::releaseServices), writes "released", and
//               goes on until <file> exists, then ends with 0.
#include <stdio.h>
#include <stdlib.h>

#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include "cvgame30/app_delegate.h"
#include "cvgame30/single_application.h"
#include "platform/child_process.h"
#include "platform/named_event.h"

namespace {

const char kOtherInstanceMessage[] = "message from other instance.";

void Say(const QString& line) {
  printf("%s\n", line.toUtf8().constData());
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: single_instance_probe <key> [poll interval in ms]\n");
    return 2;
  }
  const QString key = QString::fromLocal8Bit(argv[1]);
  const int poll_ms = argc > 2 ? atoi(argv[2]) : SingleApplication::kPollIntervalMs;
  SingleApplication application(argc, argv, key, poll_ms);
  if (application.isRunning()) {
    Say("running");
    if (!application.sendMessage(kOtherInstanceMessage))
      return 1;
    Say("sent");
    return 0;
  }
  // The running instance polls with a timer; without one there is no block.
  if (application.findChildren<QTimer*>().isEmpty()) {
    Say("ordinary");
    return 0;
  }
  Say("first");
  if (argc > 4 && QString(argv[3]) == "handover") {
    platform::NamedEvent quit_request;
    if (!quit_request.CreateOrOpen(kQuitRequestEventName))
      return 1;
    if (!platform::StartDetached({argv[4]}, "/"))
      return 1;
    Say("handed over");
    return 0;
  }
  if (argc > 4 && QString(argv[3]) == "quits") {
    cvgameAppDelegate::instance()->releaseServices();
    Say("released");
    const QString ends_when = QString::fromLocal8Bit(argv[4]);
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&ends_when] {
      if (QFile::exists(ends_when))
        QCoreApplication::quit();
    });
    look.start(20);
    const int result = application.exec();
    delete cvgameAppDelegate::instance();
    return result;
  }
  const bool nested = argc > 4 && QString(argv[3]) == "nested";
  const QString closed_when = nested ? QString::fromLocal8Bit(argv[4]) : QString();
  int messages = 0;
  const auto report = [&messages] {
    Say(QString("messages: %1").arg(messages));
    QCoreApplication::quit();
  };
  QObject::connect(
      &application, &SingleApplication::messageAvailable,
      [&messages, poll_ms, nested, closed_when, report](const QString& message) {
        Say("message: " + message);
        if (++messages != 1)
          return;
        if (!nested) {
          QTimer::singleShot(3 * poll_ms, report);
          return;
        }
        QEventLoop loop;
        QTimer look;
        QObject::connect(&look, &QTimer::timeout, [&loop, &closed_when] {
          if (QFile::exists(closed_when))
            loop.quit();
        });
        look.start(20);
        loop.exec();
        report();
      });
  return application.exec();
}
