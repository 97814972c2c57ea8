/*
 * Turns the wish to play a game into a started program. The token launch and the normal launch
 * both read the game's record, note the game as under way, look at its program from a child
 * process, start it, and clear the note in the callback that ends the attempt. A token launch
 * whose start fails goes on as a normal one. Token requests are counted per application id and a
 * reply uses up one of them, so NoteTokenRequest() has to run before the reply is delivered.
 */
#include "cvgame30/game_launcher.h"

#include <errno.h>

#include <string>
#include <vector>

#include <QDebug>
#include <QFileInfo>

#include "cvgame30/app_delegate.h"
#include "cvgame30/error_texts.h"
#include "cvgame30/message_boxes.h"
#include "cvgame30/path_look.h"
#include "cvgame30/program_starter.h"
#include "cvgame30/system_functions.h"
#include "cvgame30/user_manager.h"
#include "platform/child_process.h"
#include "platform/error_codes.h"
#include "platform/folders.h"

namespace {

// The launch table: game id, account application id (0: started without a
// token) and the title that begins the failure text of its token launch.
struct LaunchRow {
  p2sp::gid game_id;
  int app_id;
  const char* title;
};
// clang-format off
constexpr LaunchRow kLaunchTable[] = {
    {1, 0, "Corvina"},
    {2, 9, "Orlesque"},
    {3, 10, "Corvina国际"},
    {4, 11, "Taldrune"},
    {5, 0, "Brannoch"},
    {6, 13, "Lumavelle"},
    {7, 14, "Pimbrel"},
    {8, 0, "Dremmorok"},
    {9, 0, "梦幻Taldrune"},
    {10, 0, "Halvestra"},
    {11, 19, "Veskaria"},
    {12, 0, "Gravossa"},
    {16, 0, "Fenmarch"},
    {18, 0, "Sarvandel"},
    {21, 0, "Kordavin"},
    {26, 0, "梦幻Ysmerelle"},
    {28, 0, "Astrevon-体验"},
    {33, 0, "Brisdane2"},
    {68, 0, "Mordessa"},
    {301, 0, "Corvina前传-体验"},
    {2801, 0, "Astrevon"},
};
// clang-format on

const char kBoxTitle[] = "提示";
// Both texts end with an open bracket; ShowLaunchFailure() adds the game id and closes it. For
// game 2 the token text reads "Orlesque游戏启动游戏失败：未找到该游戏[2]".
const char kTokenLaunchFailure[] = "游戏启动游戏失败：未找到该游戏[";
const char kNormalLaunchFailure[] = "普通模式启动游戏失败：未找到该游戏[";

// The row belongs to a constant table, so the pointer stays valid for the whole run; null means
// the game has no row.
const LaunchRow* FindRow(p2sp::gid game_id) {
  for (const LaunchRow& row : kLaunchTable) {
    if (row.game_id == game_id)
      return &row;
  }
  return nullptr;
}

// The game record of |game_id| from the application object's root; false
// without a root or when the root does not know the game.
bool ReadGame(p2sp::gid game_id, p2sp::game* game) {
  cvgameAppDelegate* app = cvgameAppDelegate::instance();
  p2sp::interface_root* root = app ? app->getRootInterface() : nullptr;
  return root && root->get_game(game_id, game);
}

// "<head><game id>]", a line feed and the cause with what to do, in the
// program's notice box.
void ShowLaunchFailure(const QString& head, p2sp::gid game_id) {
  cvMessagebox box(nullptr, {});
  box.ShowMessage(head + QString::number(game_id) + "]\n" + GameNotListedText(),
                  QString(kBoxTitle));
}

QString ProgramPath(const p2sp::game& game) {
  return QString::fromStdU16String(game.exe_path_);
}

// The program at |path| did not start, as |start| says: the cause and what
// to do, in the program's notice box. A missing program makes the root look
// at the game again, so that the library offers its download.
void ShowStartFailure(p2sp::gid game_id, const QString& path, const StartResult& start) {
  qDebug() << "GameLauncher: the program did not start:" << path
           << "cause:" << static_cast<int>(start.failure)
           << "errno:" << start.system_error;
  if (start.failure == StartFailure::kFileMissing) {
    if (cvgameAppDelegate* app = cvgameAppDelegate::instance())
      app->RecheckGame(game_id);
  }
  cvMessagebox box(nullptr, {});
  box.ShowMessage(StartFailureText(ProgramRole::kGame, start, path), QString(kBoxTitle));
}

// Puts the look's finding into the form of a failed start, so that ShowStartFailure() handles both
// and asks the root to recheck the game.
StartResult FileMissing() {
  StartResult start;
  start.failure = StartFailure::kFileMissing;
  return start;
}

// No look at the program could be made, as |look| says: the look program
// is missing or damaged, or no process or thread was left.
StartResult NoLook(const PathLookAnswer& look) {
  StartResult start;
  start.failure = look.look_program_failed ? StartFailure::kLookProgramFailed
                                           : StartFailure::kNoResources;
  // No start was tried, so there is no error number to pass on; one that fits the cause is chosen
  // here.
  start.system_error = look.look_program_failed ? ELIBACC : EAGAIN;
  return start;
}

}  // namespace

GameLauncher::GameLauncher(QWidget* parent) : QWidget(parent, Qt::WindowFlags()) {
  // The map has to be filled before a token reply arrives, because the slot turns the application
  // id into a game through it.
  InitGameAppIdMap();
  cvgameAppDelegate* app = cvgameAppDelegate::instance();
  connect(app, &cvgameAppDelegate::sig_login_ontoken, this,
          &GameLauncher::slot_login_ontoken);
  connect(app, &cvgameAppDelegate::sig_login_onbussiness_token, this,
          &GameLauncher::slot_login_onbussiness_token);
}

GameLauncher::~GameLauncher() = default;

// Game ids must stay unique in the table: of two rows with one id the map would keep the later,
// while FindRow() returns the earlier.
void GameLauncher::InitGameAppIdMap() {
  for (const LaunchRow& row : kLaunchTable)
    _gameAppIdMap.insert(row.game_id, row.app_id);
}

// A game without a row and a row with application id 0 both give 0, so the answer does not tell
// them apart.
int GameLauncher::GetAppId(p2sp::gid game_id) const {
  return _gameAppIdMap.value(game_id, 0);
}

p2sp::gid GameLauncher::GetGameId(int app_id) const {
  // QMap iterates by ascending key, which makes the answer the lowest game id; application id 9
  // gives game 2.
  for (auto it = _gameAppIdMap.constBegin(); it != _gameAppIdMap.constEnd(); ++it) {
    if (it.value() == app_id)
      return it.key();
  }
  return 0;
}

void GameLauncher::NoteTokenRequest(int app_id) {
  qDebug() << "GameLauncher::NoteTokenRequest aid:" << app_id;
  // Id 0 needs its own test, since GetGameId(0) finds game 1 and would let it through.
  if (app_id == 0 || GetGameId(app_id) == 0)
    return;
  ++pending_token_requests_[app_id];
}

// A reply already on its way when the counts are cleared finds none for its id and starts nothing.
void GameLauncher::DropTokenRequests() {
  if (!pending_token_requests_.isEmpty())
    qDebug() << "GameLauncher::DropTokenRequests" << pending_token_requests_;
  pending_token_requests_.clear();
}

int GameLauncher::PendingTokenRequests(int app_id) const {
  return pending_token_requests_.value(app_id, 0);
}

bool GameLauncher::TakeTokenRequest(int app_id) {
  // An entry is erased when its count reaches 0, so a key in the map means at least one open
  // request. After two requests for id 9, two replies are taken and a third gets false.
  auto it = pending_token_requests_.find(app_id);
  if (it == pending_token_requests_.end())
    return false;
  if (--it.value() == 0)
    pending_token_requests_.erase(it);
  return true;
}

void GameLauncher::slot_login_ontoken(au::ErrorCode code,
                                      QString name,
                                      int gid,
                                      QString token,
                                      size_t errcode) {
  qDebug() << "GameLauncher::slot_login_ontoken ErrorCode：" << code
           << "username:" << name << "gid:" << gid << "token length:" << token.size()
           << "errcode;" << errcode;
  // Any reply, failed or not, answers one request for its id.
  const bool asked = TakeTokenRequest(gid);
  // The request was taken before this test, so a failed reply leaves no count behind that a later
  // unasked reply could use.
  if (code != au::au_ok)
    return;
  const p2sp::gid game_id = GetGameId(gid);
  if (game_id == 0) {
    qDebug() << "GameLauncher::slot_login_ontoken Unkown game_id:" << 0 << "aid:" << gid;
    return;
  }
  // Application id 0 gets as far as this, being game 1 to GetGameId(), and stops here because
  // NoteTokenRequest() never counts it.
  if (!asked) {
    qDebug() << "GameLauncher::slot_login_ontoken unasked aid:" << gid;
    return;
  }
  LaunchGameWithToken(game_id, token);
}

// Such a reply is logged, with the length of its token, and nothing else: it starts no game and
// leaves the open requests alone.
void GameLauncher::slot_login_onbussiness_token(au::ErrorCode code,
                                                QString name,
                                                int gid,
                                                QString token,
                                                size_t errcode,
                                                int nBussinessID,
                                                QString srtReserved) {
  qDebug() << "GameLauncher::slot_login_onbussiness_token ErrorCode：" << code
           << "username:" << name << "gid:" << gid << "token length:" << token.size()
           << "errcode;" << errcode << "BussinessID:" << nBussinessID << "Reserved"
           << srtReserved;
}

bool GameLauncher::LaunchUnderWay(p2sp::gid game_id) const {
  return launching_.count(game_id) != 0;
}

// The insertion is test and note in one. Once this returned true, each way the attempt can end has
// to call EndLaunch(), or the game could not be launched again while the launcher lives.
bool GameLauncher::BeginLaunch(p2sp::gid game_id) {
  if (!launching_.insert(game_id).second) {
    qDebug() << "GameLauncher: game" << game_id
             << "is still being launched (its program not yet looked at or started)";
    return false;
  }
  return true;
}

void GameLauncher::EndLaunch(p2sp::gid game_id) {
  launching_.erase(game_id);
}

bool GameLauncher::LaunchGameWithToken(p2sp::gid game_id, QString token) {
  const LaunchRow* row = FindRow(game_id);
  if (!row)
    return LaunchNormal(game_id);
  p2sp::game game;
  // The record is read before the login is checked, so an unknown game gets the failure text with
  // its title even when nobody is logged in.
  if (!ReadGame(game_id, &game)) {
    ShowLaunchFailure(QString(row->title) + QString(kTokenLaunchFailure), game_id);
    return false;
  }
  cvgameAppDelegate* app = cvgameAppDelegate::instance();
  UserManager* user = app ? app->getUserManager() : nullptr;
  // This has to come before BeginLaunch(): LaunchNormal() makes its own note, and with one already
  // made it would return true without starting anything.
  if (!user || !user->isLogined())
    return LaunchNormal(game_id);
  if (!BeginLaunch(game_id))
    return true;
  const QString path = ProgramPath(game);
  const QString user_argument = "user:" + user->userName() + "@sso";
  const QString agent_argument = "agent:" + user->agentName();
  // The arguments are built now and copied into the callbacks, so a change of the user record
  // during the look does not alter them.
  const QStringList arguments{user_argument, "pwd:" + token, agent_argument};
  const qsizetype token_size = token.size();
  LookAtProgram(
      path, [this, game_id, path, arguments, token_size](const PathLookAnswer& look) {
        // An answered look that found no file counts as a missing program; a look that could not
        // be made says nothing about the file and gets its own cause.
        if (!look.answered || !look.exists) {
          EndLaunch(game_id);
          ShowStartFailure(game_id, path, look.answered ? FileMissing() : NoLook(look));
          return;
        }
        ShellExecuteGame(path, arguments, FileKindOf(look),
                         [this, game_id, path, arguments, token_size](bool started) {
                           // The note must be gone before the fallback below, whose BeginLaunch()
                           // would otherwise refuse it and leave the game unstarted.
                           EndLaunch(game_id);
                           if (started)
                             return;
                           // The token in arguments[1] is left out on purpose and stands here as
                           // its length. The error is read before the fallback makes its own
                           // attempt.
                           qDebug() << "程序" << path << arguments[0]
                                    << "token length:" << token_size << arguments[2]
                                    << "启动失败 原因：" << platform::GetLastError();
                           // No box has been shown for the failed token start; the normal launch
                           // reads the record and looks at the program afresh, and reports its own
                           // failure.
                           LaunchNormal(game_id);
                         });
      });
  return true;
}

bool GameLauncher::LaunchNormal(p2sp::gid game_id) {
  p2sp::game game;
  if (!ReadGame(game_id, &game)) {
    ShowLaunchFailure(QString(kNormalLaunchFailure), game_id);
    return false;
  }
  if (!BeginLaunch(game_id))
    return true;
  const QFileInfo program(ProgramPath(game));
  // The absolute path keeps the look, the start and the folder derived from it independent of the
  // current directory.
  const QString path = program.absoluteFilePath();
  LookAtProgram(path, [this, game_id, program, path](const PathLookAnswer& look) {
    if (!look.answered) {
      EndLaunch(game_id);
      ShowStartFailure(game_id, path, NoLook(look));
      return;
    }
    if (!look.exists) {
      EndLaunch(game_id);
      // The box for a missing program names the path as the game record has it, not the absolute
      // one.
      ShowStartFailure(game_id, program.filePath(), FileMissing());
      return;
    }
    StartRequest request;
    request.path = path.toStdString();
    request.folder = platform::DirName(request.path);
    StartLookedAtFile(this, request, FileKindOf(look),
                      [this, game_id, path](const StartResult& start) {
                        EndLaunch(game_id);
                        if (!start)
                          ShowStartFailure(game_id, path, start);
                      });
  });
  return true;
}

void GameLauncher::LookAtProgram(const QString& path,
                                 std::function<void(const PathLookAnswer&)> then) {
  PathLookRequest request;
  request.path = path.toStdString();
  // The kind of the file is asked for along with its existence, because both launches hand it to
  // the starter through FileKindOf().
  request.classify = true;
  PathLook::Start(request)->WhenAnswered(this, std::move(then));
}

void GameLauncher::ShellExecuteGame(QString path,
                                    QStringList arguments,
                                    platform::FileKind kind,
                                    std::function<void(bool started)> done) {
  StartRequest request;
  request.path = path.toStdString();
  request.folder = platform::DirName(request.path);
  for (const QString& argument : arguments) {
    // Program arguments are C strings that end at the first NUL: "user:a", a NUL and "b" would
    // arrive as "user:a" alone.
    if (argument.contains(QChar(0))) {
      platform::SetLastError(platform::kErrorInvalidParameter);
      qDebug() << "ShellExecuteEx Failed, return:" << 0
               << "reason:" << platform::GetLastError();
      // On this path |done| runs before ShellExecuteGame() returns, so a caller must have its
      // state ready before the call. The error is set first, as |done| may read it.
      done(false);
      return;
    }
    request.arguments.push_back(argument.toStdString());
  }
  StartLookedAtFile(this, request, kind, [done](const StartResult& start) {
    if (start) {
      done(true);
      return;
    }
    // A file the starter did not try to run counts as no program.
    errno = start.system_error ? start.system_error : ENOEXEC;
    // This reads errno, so nothing that can change errno belongs between the assignment above and
    // this call.
    platform::SetLastErrorFromErrno();
    qDebug() << "ShellExecuteEx Failed, return:" << 0
             << "reason:" << platform::GetLastError();
    done(false);
  });
}
