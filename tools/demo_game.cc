// The demo game: a small window that names the game and how it was started,
// and one line per start in a log. The game's name is its program's file name
// with a capital ("astrevon" -> "Astrevon"). A start with a token carries
// "user:NAME@sso pwd:TOKEN agent:AGENT" (as separate arguments or as one);
// the window and the log give the user, the agent and the token's length,
// never the token. The log is $QUILLON_DEMO_GAME_LOG, else "demo_game.log"
// beside the program; the window closes itself after
// $QUILLON_DEMO_GAME_SECONDS seconds when that is set (0: once shown).
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QStringList>
#include <QTimer>

namespace {

struct Start {
  QString game;
  QString mode = "normal";
  QString user;
  QString agent;
  int token_length = 0;
};

Start ReadStart(const QStringList& arguments, const QString& program) {
  Start start;
  const QString base = QFileInfo(program).completeBaseName();
  start.game = base.left(1).toUpper() + base.mid(1);
  QStringList words;
  for (const QString& argument : arguments)
    words += argument.split(' ', Qt::SkipEmptyParts);
  for (const QString& word : words) {
    if (word.startsWith("user:")) {
      start.user = word.mid(5);
      if (start.user.endsWith("@sso"))
        start.user.chop(4);
    } else if (word.startsWith("pwd:")) {
      start.mode = "token";
      start.token_length = word.size() - 4;
    } else if (word.startsWith("agent:")) {
      start.agent = word.mid(6);
    }
  }
  return start;
}

QString Describe(const Start& start) {
  QString text = QString("%1 started (%2 mode)").arg(start.game, start.mode);
  if (start.mode == "token") {
    text += QString(": user %1, agent %2, token of %3 characters")
                .arg(start.user, start.agent)
                .arg(start.token_length);
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QString program = QFileInfo("/proc/self/exe").symLinkTarget();
  const Start start = ReadStart(app.arguments().mid(1), program);
  const QString description = Describe(start);

  const QByteArray log_name = qgetenv("QUILLON_DEMO_GAME_LOG");
  QFile log(log_name.isEmpty() ? QFileInfo(program).dir().filePath("demo_game.log")
                               : QString::fromLocal8Bit(log_name));
  if (log.open(QIODevice::WriteOnly | QIODevice::Append)) {
    log.write(QString("%1 pid %2 folder %3: %4\n")
                  .arg(QDateTime::currentDateTime().toString(Qt::ISODate))
                  .arg(getpid())
                  .arg(QDir::currentPath(), description)
                  .toUtf8());
    log.close();
  }

  QLabel window;
  window.setWindowTitle(start.game + " (demo game)");
  window.setAlignment(Qt::AlignCenter);
  window.setWordWrap(true);
  window.setMargin(24);
  window.setStyleSheet("QLabel { background: #1C3A5C; color: white; font-size: 16px; }");
  window.setText(QString("<h2>%1</h2><p>%2</p><p>%3</p>")
                     .arg(start.game.toHtmlEscaped(), description.toHtmlEscaped(),
                          program.toHtmlEscaped()));
  window.resize(560, 220);
  window.show();
  if (qEnvironmentVariableIsSet("QUILLON_DEMO_GAME_SECONDS")) {
    const int seconds = qEnvironmentVariableIntValue("QUILLON_DEMO_GAME_SECONDS");
    QTimer::singleShot(qBound(0, seconds, 86400) * 1000, &app, &QApplication::quit);
  }
  return app.exec();
}
