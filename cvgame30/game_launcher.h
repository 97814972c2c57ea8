// GameLauncher: starts installed games. A game with an account application
// id is started with a single-sign-on token: the application object asks the
// account server for one (and notes the request here), and the reply starts
// the game's program with the three arguments "user:<name>@sso",
// "pwd:<token>" and "agent:<agent>" in the program's folder. Every other
// launch starts the program without arguments. A reply starts a game only
// for an application id that was asked for and not yet answered; an account
// error forgets every open request. Tokens never reach the debug output,
// only their length.
//
// One object, made by the application object and never shown; it reads the
// game records through the application object's root and the user record
// through its UserManager. GUI thread; the token replies arrive queued from
// the account client's thread.
#ifndef CVGAME30_GAME_LAUNCHER_H_
#define CVGAME30_GAME_LAUNCHER_H_

#include <stddef.h>

#include <functional>
#include <set>

#include <QMap>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "au/client.h"
#include "platform/child_process.h"
#include "vudoz2iderovuvdelegate/p2sp_records.h"

struct PathLookAnswer;

class GameLauncher : public QWidget {
  Q_OBJECT

 public:
  // Connects the application object's token signals to the slots below.
  explicit GameLauncher(QWidget* parent);
  ~GameLauncher() override;

  // The game's account application id; 0 for none.
  int GetAppId(p2sp::gid game_id) const;
  // The first game (ascending id) of |app_id|; 0 when none has it, so
  // application id 0 gives game 1.
  p2sp::gid GetGameId(int app_id) const;

  // The application object asked the account server for a token for
  // |app_id|; one reply for that id may start its game. Ids of no game of
  // the launch table are ignored.
  void NoteTokenRequest(int app_id);
  // Forgets every request not yet answered (the account session ended).
  void DropTokenRequests();
  // Requests for |app_id| not yet answered.
  int PendingTokenRequests(int app_id) const;

  // The game's program may sit on a share that does not answer: both
  // launches below look at it in a child process (PathLook) and go on once
  // the look answers, and a program's start, whose child enters the game's
  // folder, is waited for off the GUI thread; the boxes come once the look
  // or the start answered (never while the share does not answer). Both
  // return false, with the box shown, only for a game the root does not
  // know; true once the launch is under way. A game is launched once at a
  // time: a launch asked for while its look or its start has not answered
  // (a click again on a share that does not answer) adds nothing.
  //
  // Token launch of a game of the launch table (normal launch when nobody is
  // logged in or the start fails); normal launch of any other game. Shows
  // the row's failure box when the root does not know the game, and the
  // cause when its program file is missing.
  bool LaunchGameWithToken(p2sp::gid game_id, QString token);
  // Starts the game's program without arguments in its folder. Shows the
  // normal-mode failure box when the root does not know the game, and a box
  // with the cause and what to do when the program is missing or does not
  // start (no runner for a Windows program, no permission, ...).
  bool LaunchNormal(p2sp::gid game_id);
  // Whether a launch of the game waits for the look at its program or for
  // its start.
  bool LaunchUnderWay(p2sp::gid game_id) const;

 public slots:
  // |gid| carries the account application id the token was issued for.
  void slot_login_ontoken(au::ErrorCode code,
                          QString name,
                          int gid,
                          QString token,
                          size_t errcode);
  void slot_login_onbussiness_token(au::ErrorCode code,
                                    QString name,
                                    int gid,
                                    QString token,
                                    size_t errcode,
                                    int nBussinessID,
                                    QString srtReserved);

 private:
  void InitGameAppIdMap();
  // Takes one open request for |app_id|; false when there was none.
  bool TakeTokenRequest(int app_id);
  // Notes a launch of |game_id| under way; false when one already is.
  bool BeginLaunch(p2sp::gid game_id);
  void EndLaunch(p2sp::gid game_id);
  // Calls |then| on the GUI thread with a look at |path| (with what it is to
  // the starter) once the look answers; never while it does not, nor once
  // the launcher is gone.
  void LookAtProgram(const QString& path,
                     std::function<void(const PathLookAnswer&)> then);
  // Starts |path|, of |kind| as the look found it (a program, or a document
  // through the desktop), with |arguments|, each passed as one argument
  // however it reads, in the path's folder, without waiting for the program;
  // |done| hears on the GUI thread whether it started, with
  // platform::GetLastError() saying why not. An argument holding a NUL
  // character cannot be passed and is refused at once.
  void ShellExecuteGame(QString path,
                        QStringList arguments,
                        platform::FileKind kind,
                        std::function<void(bool started)> done);

  // Game id -> account application id, from the launch table; fixed.
  QMap<int, int> _gameAppIdMap;
  // Application id -> requests not yet answered. Only ids of the launch
  // table are keys, so it holds at most one entry per table row.
  QMap<int, int> pending_token_requests_;
  // The games whose launch waits for its look or its start.
  std::set<p2sp::gid> launching_;
};

#endif  // CVGAME30_GAME_LAUNCHER_H_
