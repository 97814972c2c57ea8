#include "cvgame30/install_worker.h"

#include <sys/wait.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>

#include "base/plain_file_name.h"
#include "base/utf_string_conversions.h"
#include "crash_dump/crash_dump.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/error_texts.h"
#include "cvgame30/mygame_row_offer.h"
#include "cvgame30/program_starter.h"
#include "cvgame30/refresh_read.h"
#include "cvgame30/system_functions.h"
#include "platform/folders.h"
#include "vudoz2iderovuvdelegate/p2sp_interface.h"
#include "vudoz2iderovuvdelegate/p2sp_xmlgameindex.h"

namespace {

const char kSavePathCaption[] = "请选择解压缩路径";
const char kNoticeCaption[] = "提示";
const char kLowSpaceShortText[] = "当前磁盘控件不足，请选择其他路径";
const char kLowSpaceText[] = "当前磁盘空间不足，请选择其他磁盘分区";
const char kPatcherArgument[] = "-register";
// The argument a patch is run with.
const char kPatchArgument[] = "-autoclose";

QString ToQString(const base::string16& text) {
  return QString::fromStdU16String(text);
}

bool EndsWith(const base::string16& text, const char16_t* suffix) {
  const base::string16 end(suffix);
  return text.size() >= end.size() &&
         text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The package file: the save path, a '/' when it has none at its end, the
// file name.
QString PackagePath(const p2sp::task_downloading& package) {
  QString folder = ToQString(package.save_path_);
  if (!folder.isEmpty() && !folder.endsWith('/'))
    folder += '/';
  return folder + ToQString(package.filename_);
}

bool IsPlainName(const base::string16& name) {
  return base::IsPlainFileName(base::UTF16ToUTF8(name));
}

InstallOutcome Outcome(InstallEnd end) {
  InstallOutcome outcome;
  outcome.end = end;
  return outcome;
}

// How a program run ends an install: one that did not start says why.
InstallOutcome EndOfProgram(const RunResult& run, const QString& program) {
  switch (run.outcome) {
    case RunOutcome::kEnded:
      return Outcome(InstallEnd::kDone);
    case RunOutcome::kNotStarted: {
      InstallOutcome outcome = Outcome(InstallEnd::kNotStarted);
      outcome.program = program;
      outcome.start = run.start;
      return outcome;
    }
    case RunOutcome::kStopped:
      return Outcome(InstallEnd::kStopped);
    case RunOutcome::kStartedLate:
    case RunOutcome::kTimedOut:
      break;
  }
  return Outcome(InstallEnd::kInstallerFailed);
}

// How an extraction that ended with |result| ends the install.
InstallEnd InstallEndOf(ExtractResult result) {
  switch (result) {
    case ExtractResult::kDone:
      return InstallEnd::kDone;
    case ExtractResult::kStopped:
      return InstallEnd::kStopped;
    case ExtractResult::kNoSpace:
      return InstallEnd::kNoSpace;
    case ExtractResult::kNotWritable:
      return InstallEnd::kNotWritable;
    case ExtractResult::kDamaged:
      return InstallEnd::kDamaged;
  }
  return InstallEnd::kDamaged;
}

// The free space an install into a folder asks for, as the look program's
// plan of the extraction there says: the routine's |needed| less what files
// of the archive already there give back (a retry
// after a stop, a reinstall over a copy: they are replaced), and at least
// what the extraction itself will hold at once (each file is written beside
// the one it replaces, Extract refuses to start with less).
// The routines count in package sizes (one, or two for most games), but
// the package size times the factor is not enough for the files a
// compressed package unpacks to (often more than twice its size): such a
// folder would pass the check and the extraction would then end for want
// of space. So the check asks for the unpacked size as well, as the
// archive's headers give it, and a folder without room for it is asked
// about again before anything is written.
uint64_t SpaceWanted(uint64_t needed, const PathLookAnswer& plan) {
  const uint64_t given_back = std::min(plan.replaceable_bytes, needed);
  const uint64_t extraction = plan.extraction_space_known ? plan.extraction_space : 0;
  return std::max(needed - given_back, extraction);
}

}  // namespace

QString LowSpaceText(const QString& notice, uint64_t wanted, uint64_t free) {
  return notice + '\n' +
         QString("安装需要 %1 可用空间，所选目录所在磁盘只有 %2 可用。")
             .arg(QString::fromStdU16String(FormatByteSize(wanted)),
                  QString::fromStdU16String(FormatByteSize(free)));
}

// How a first-install routine treats the package (one row per routine).
struct GameInstallThread::RoutineRules {
  uint64_t space_factor;       // free space needed, in package sizes
  const char* low_space_text;  // the notice when the folder has less
  bool patcher_after_extract;  // else sig_ZipNeedtoOpenFolder
  bool runs_installers;        // a file that is no archive is run
};

InstallWorkerSettings DefaultInstallWorkerSettings() {
  cvgameAppDelegate* app = cvgameAppDelegate::instance();
  InstallWorkerSettings settings;
  settings.root = [app] { return app ? app->getRootInterface() : nullptr; };
  settings.block_item = [app](p2sp::gid game_id, bool blocked) {
    if (app)
      app->notifyGameInstallBlockItem(game_id, blocked);
  };
  settings.begin_item = [app](p2sp::gid game_id) {
    if (app)
      app->notifyGameInstallBeginItem(game_id);
  };
  const std::shared_ptr<HandInstallStore> hand_installs = ProgramHandInstalls();
  settings.remember_hand_install = [hand_installs](const HandInstall& record) {
    if (!hand_installs->Remember(record))
      qDebug() << "the folder of game" << record.game_id << "was not written down";
  };
  settings.forget_hand_install = [hand_installs](p2sp::gid game_id) {
    if (!hand_installs->Forget(game_id))
      qDebug() << "the dropped folder of game" << game_id << "stays in the file";
  };
  return settings;
}

bool PackageQualifies(p2sp::interface_root* root,
                      const p2sp::task_downloading& package,
                      bool full) {
  return root && root->match_game_task(package.gid_, package.md5_) &&
         (package.type_ == p2sp::package_full) == full && !package.pre_;
}

InstallRoutine InstallRoutineOf(p2sp::gid game_id) {
  switch (game_id) {
    case 28:
    case 2801:
      return InstallRoutine::kWithPatcher;
    case 33:
      return InstallRoutine::kExtractOnly;
    default:
      return InstallRoutine::kInstall;
  }
}

QString SavePathCaption(const QString& game_name) {
  if (game_name.isEmpty())
    return QString(kSavePathCaption);
  return QString("%1：《%2》").arg(QString(kSavePathCaption), game_name);
}

bool IsArchiveFileName(const base::string16& file_name) {
  for (const char16_t* extension : {u".zip", u".rar", u".7z", u".tar"}) {
    if (EndsWith(file_name, extension))
      return true;
  }
  return false;
}

GameInstallThread::GameInstallThread(QWidget* parent)
    : GameInstallThread(parent, DefaultInstallWorkerSettings()) {}

GameInstallThread::GameInstallThread(QWidget*, InstallWorkerSettings settings)
    : QThread(nullptr), settings_(std::move(settings)) {
  qRegisterMetaType<p2sp::did>("p2sp::did");
  qRegisterMetaType<p2sp::gid>("p2sp::gid");
  qRegisterMetaType<InstallEnd>("InstallEnd");
  qRegisterMetaType<InstallOutcome>("InstallOutcome");
}

GameInstallThread::~GameInstallThread() {
  Stop();
}

void GameInstallThread::Stop() {
  {
    QMutexLocker lock(&_mutex);
    _stopping = true;
    if (_look)
      _look->Cancel();
    if (_read)
      _read->Cancel();
    _answerCondition.wakeAll();
    _loopCondition.wakeAll();
  }
  quit();
  // The worker itself (a slot it runs) only raises the flag.
  if (QThread::currentThread() != this)
    wait();
}

std::optional<PathLookAnswer> GameInstallThread::LookAt(const PathLookRequest& request) {
  return LookWithin(request, std::nullopt);
}

std::optional<PathLookAnswer> GameInstallThread::LookWithin(
    const PathLookRequest& request,
    std::optional<std::chrono::milliseconds> limit) {
  const std::shared_ptr<PathLook> look = PathLook::Start(request);
  {
    QMutexLocker lock(&_mutex);
    if (_stopping)
      return std::nullopt;
    _look = look;
  }
  const std::optional<PathLookAnswer> answer =
      limit ? look->WaitFor(*limit) : look->Wait();
  QMutexLocker lock(&_mutex);
  _look.reset();
  return answer;
}

RunResult GameInstallThread::LookAtAndRun(PathLookRequest look, StartRequest* request) {
  look.classify = true;
  RunResult run;
  const std::optional<PathLookAnswer> answer = LookWithin(look, settings_.start_limit);
  if (!answer) {
    // Stopped, or the program's folder did not answer within the start's
    // limit (the look is left to end with it, in its own process).
    run.outcome = Stopping() ? RunOutcome::kStopped : RunOutcome::kStartedLate;
    if (look.find_patcher)
      request->path = ExactPatcherPath(look.path);
    return run;
  }
  // A look that was not made names the patcher as it is looked for.
  if (look.find_patcher)
    request->path =
        answer->found_path.empty() ? ExactPatcherPath(look.path) : answer->found_path;
  if (!answer->answered) {
    run.start.failure = StartFailure::kLookProgramFailed;
    return run;
  }
  return RunLookedAtProgram(*request, FileKindOf(*answer), settings_.start_limit,
                            settings_.finish_limit);
}

bool GameInstallThread::Enqueue(p2sp::did download_id) {
  p2sp::interface_root* root = settings_.root();
  p2sp::download download;
  const p2sp::gid game_id =
      root && root->get_download(download_id, &download) ? download.gid_ : -1;
  {
    QMutexLocker lock(&_mutex);
    if (_claimed.contains(download_id))
      return false;
    _claimed.insert(download_id, game_id);
  }
  // The row is greyed before the worker can take the download (and restore
  // the row at its end).
  if (game_id != -1)
    settings_.block_item(game_id, true);
  QMutexLocker lock(&_mutex);
  _downloadQueue.append(download_id);
  // An idle worker takes it at once.
  _queuedSinceLook = true;
  _loopCondition.wakeAll();
  return true;
}

void GameInstallThread::Release(p2sp::did download_id) {
  p2sp::gid game_id = -1;
  {
    QMutexLocker lock(&_mutex);
    game_id = _claimed.take(download_id);
  }
  if (game_id != -1)
    settings_.block_item(game_id, false);
}

void GameInstallThread::SetSavePathAnswer(QString path) {
  QMutexLocker lock(&_mutex);
  if (_pending != Request::kSavePath || _answered)
    return;
  _answerSavePath = path;
  _answered = true;
  _answerCondition.wakeOne();
}

void GameInstallThread::SetMessageBoxAnswer(int result) {
  QMutexLocker lock(&_mutex);
  if (_pending != Request::kMessageBox || _answered)
    return;
  _answerMessageBox = result;
  _answered = true;
  _answerCondition.wakeOne();
}

void GameInstallThread::SetUnZipAnswer(ExtractResult result) {
  QMutexLocker lock(&_mutex);
  if (_pending != Request::kUnZip || _answered)
    return;
  _answerUnZip = result;
  _answered = true;
  _answerCondition.wakeOne();
}

void GameInstallThread::SetEndRead() {
  QMutexLocker lock(&_mutex);
  _endUnread = false;
  _loopCondition.wakeAll();
}

void GameInstallThread::EndReported() {
  QMutexLocker lock(&_mutex);
  _endUnread = true;
}

bool GameInstallThread::WaitUntilTheEndWasRead() {
  QMutexLocker lock(&_mutex);
  while (_endUnread && !_stopping)
    _loopCondition.wait(&_mutex);
  return !_stopping;
}

void GameInstallThread::run() {
  RunGuarded();
}

void GameInstallThread::RunGuarded() {
  run_guarded([this] { ProcessQueue(); });
}

bool GameInstallThread::Dequeue(p2sp::did& download_id) {
  QMutexLocker lock(&_mutex);
  _queuedSinceLook = false;
  if (_downloadQueue.isEmpty()) {
    download_id = static_cast<p2sp::did>(-1);
    return false;
  }
  download_id = _downloadQueue.takeFirst();
  return true;
}

bool GameInstallThread::Stopping() {
  QMutexLocker lock(&_mutex);
  return _stopping;
}

void GameInstallThread::ProcessQueue() {
  for (;;) {
    p2sp::did download_id;
    if (!Stopping() && Dequeue(download_id)) {
      // ProcessDownload gives the game's row back on every way out.
      ProcessDownload(download_id);
      // The next install begins once the user has read this one's end.
      if (!WaitUntilTheEndWasRead())
        return;
    }
    {
      // A download queued since the look (while the worker installed or
      // before its wait began) ends the wait at once; those found queued
      // together are taken a poll period apart.
      QMutexLocker lock(&_mutex);
      QDeadlineTimer poll(settings_.poll_period.count());
      while (!_stopping && !_queuedSinceLook) {
        if (!_loopCondition.wait(&_mutex, poll))
          break;
      }
      if (_stopping)
        return;
    }
  }
}

void GameInstallThread::ProcessDownload(p2sp::did download_id) {
  p2sp::interface_root* root = settings_.root();
  p2sp::download download;
  if (!root || !root->get_download(download_id, &download)) {
    Release(download_id);
    return;
  }
  const p2sp::gid game_id = download.gid_;
  int index = -1;
  const bool full = root->get_install_index(download_id, &index);
  qDebug() << QString("更新或安装游戏，index：") << index;
  // The row is restored before the end is told: the installer window's end
  // (queued to the GUI thread after the row's) finds the row whole, ready
  // for the next click.
  if (index != -1 && (full || root->game_not_installed(game_id))) {
    if (settings_.begin_item)
      settings_.begin_item(game_id);
    emit sig_UpdateUIForInstall(download.did_, -1);
    const InstallOutcome outcome = RunInstall(download, index);
    Release(download_id);
    EndReported();
    emit sig_GameInstallFinish(game_id, outcome.end == InstallEnd::kDone, outcome);
  } else if (index != -1 && root->game_need_upgrade(game_id)) {
    if (settings_.begin_item)
      settings_.begin_item(game_id);
    emit sig_UpdateUIForPatch(download.did_, -1);
    const InstallOutcome outcome = RunPatch(download, index);
    Release(download_id);
    EndReported();
    emit sig_GamePatchFinish(game_id, outcome.end == InstallEnd::kDone, outcome);
  } else {
    Release(download_id);
  }
}

InstallOutcome GameInstallThread::RunInstall(const p2sp::download& download, int index) {
  switch (InstallRoutineOf(download.gid_)) {
    case InstallRoutine::kWithPatcher:
      return InstallPackageWithPatcher(download, index);
    case InstallRoutine::kExtractOnly:
      return ExtractPackage(download, index);
    case InstallRoutine::kInstall:
      return InstallPackage(download, index);
  }
  return Outcome(InstallEnd::kNotInstallable);
}

InstallOutcome GameInstallThread::InstallPackageWithPatcher(
    const p2sp::download& download,
    int index) {
  static const RoutineRules kRules = {1, kLowSpaceShortText, true, true};
  return InstallWith(kRules, download, index);
}

InstallOutcome GameInstallThread::ExtractPackage(const p2sp::download& download,
                                                 int index) {
  static const RoutineRules kRules = {1, kLowSpaceShortText, false, false};
  return InstallWith(kRules, download, index);
}

InstallOutcome GameInstallThread::InstallPackage(const p2sp::download& download,
                                                 int index) {
  static const RoutineRules kRules = {2, kLowSpaceText, false, true};
  return InstallWith(kRules, download, index);
}

InstallOutcome GameInstallThread::InstallWith(const RoutineRules& rules,
                                              const p2sp::download& download,
                                              int index) {
  const auto package = download.packages_.find(index);
  if (package == download.packages_.end())
    return Outcome(InstallEnd::kPackageMismatch);
  emit sig_UpdateUIForInstall(download.did_, index);
  InstallOutcome outcome = Outcome(InstallEnd::kPackageMismatch);
  if (PackageQualifies(settings_.root(), package->second, true))
    outcome = InstallFile(rules, download.gid_, package->second);
  // A failed install leaves the bar where its work stopped: only a package
  // dealt with counts as done.
  if (outcome.end == InstallEnd::kDone)
    emit sig_UpdateProgressUI(download.did_, index);
  return outcome;
}

InstallOutcome GameInstallThread::InstallFile(const RoutineRules& rules,
                                              p2sp::gid game_id,
                                              const p2sp::task_downloading& package) {
  if (!IsPlainName(package.filename_)) {
    qDebug() << "refused package file name" << ToQString(package.filename_);
    return Outcome(InstallEnd::kNotInstallable);
  }
  const QString path = QFileInfo(PackagePath(package)).absoluteFilePath();
  qDebug() << QString("安装游戏id：") << game_id << QString("客户端：") << path;
  // The download folder may sit on a share that does not answer: the
  // package is looked at, and read, by the look program.
  PathLookRequest request;
  request.path = path.toStdString();
  const std::optional<PathLookAnswer> look = LookAt(request);
  if (!look)
    return Outcome(InstallEnd::kStopped);
  // Without the look program an archive's install ends as no folder could
  // be looked at, an installer's as a program that could not start (its own
  // look tells).
  const bool archive = IsArchiveFileName(package.filename_);
  if (look->look_program_failed && archive)
    return Outcome(InstallEnd::kNoLookProgram);
  if (!look->look_program_failed && !look->is_file)
    return Outcome(InstallEnd::kPackageMissing);
  if (archive)
    return ExtractArchive(rules, game_id, package, path);
  if (!rules.runs_installers)
    return Outcome(InstallEnd::kNotInstallable);
  return RunInstaller(game_id, package, path);
}

InstallOutcome GameInstallThread::ExtractArchive(const RoutineRules& rules,
                                                 p2sp::gid game_id,
                                                 const p2sp::task_downloading& package,
                                                 const QString& archive) {
  const uint64_t needed = package.size_ * rules.space_factor;
  p2sp::interface_root* root = settings_.root();
  p2sp::game game;
  const QString name =
      root && root->get_game(game_id, &game) ? ToQString(game.name_) : QString();
  QString folder;
  // The setup program in the archive, as its listing said.
  QString setup;
  for (;;) {
    if (!AskSavePath(SavePathCaption(name), ToQString(package.save_path_), name, &folder))
      return Outcome(InstallEnd::kStopped);
    if (folder.isEmpty())
      return Outcome(InstallEnd::kCancelled);
    // The chosen folder may sit on a share that does not answer: it is
    // looked at where a Stop need not wait for it.
    PathLookRequest request;
    request.path = QDir::cleanPath(QFileInfo(folder).absoluteFilePath()).toStdString();
    request.probe_write = true;
    request.query_space = true;
    const std::optional<PathLookAnswer> look = LookAt(request);
    if (!look)
      return Outcome(InstallEnd::kStopped);
    // No folder can be looked at without the look program: no choice helps.
    if (look->look_program_failed)
      return Outcome(InstallEnd::kNoLookProgram);
    // A folder that refuses writing is no choice whatever its space.
    if (!look->writable) {
      if (!AskMessageBox(FolderNotWritableText(), QString(kNoticeCaption)))
        return Outcome(InstallEnd::kStopped);
      continue;
    }
    uint64_t free = look->space_known ? look->free_for_caller : 0;
    if (settings_.free_space && !settings_.free_space(folder.toStdU16String(), &free))
      free = 0;
    // The archive's headers and the files of it already in the folder are
    // read by the look program too.
    PathLookRequest plan;
    plan.path = archive.toStdString();
    plan.list_setup = true;
    plan.plan_extraction_into = folder.toStdString();
    const std::optional<PathLookAnswer> planned = LookAt(plan);
    if (!planned)
      return Outcome(InstallEnd::kStopped);
    if (planned->look_program_failed)
      return Outcome(InstallEnd::kNoLookProgram);
    setup = QString::fromStdString(planned->setup);
    const uint64_t wanted = SpaceWanted(needed, *planned);
    if (free >= wanted)
      break;
    if (!AskMessageBox(LowSpaceText(QString(rules.low_space_text), wanted, free),
                       QString(kNoticeCaption)))
      return Outcome(InstallEnd::kStopped);
  }
  // The folder extracted before is no longer the game's.
  if (settings_.forget_hand_install)
    settings_.forget_hand_install(game_id);
  ExtractResult extracted = ExtractResult::kStopped;
  if (!AskUnZip(archive, folder, &extracted))
    return Outcome(InstallEnd::kStopped);
  // A package that left the download folder while the folder was chosen
  // cannot be opened: it is missing (and downloaded again), not damaged.
  if (extracted == ExtractResult::kDamaged) {
    PathLookRequest request;
    request.path = archive.toStdString();
    const std::optional<PathLookAnswer> look = LookAt(request);
    if (!look)
      return Outcome(InstallEnd::kStopped);
    if (look->answered && !look->is_file)
      return Outcome(InstallEnd::kPackageMissing);
  }
  if (extracted != ExtractResult::kDone)
    return Outcome(InstallEndOf(extracted));
  if (rules.patcher_after_extract)
    return RunPatcher(game_id, package, setup, folder);
  return LeaveToTheUser(game_id, package, {folder, setup, false, true});
}

InstallOutcome GameInstallThread::LeaveToTheUser(p2sp::gid game_id,
                                                 const p2sp::task_downloading& package,
                                                 const HandInstallPlace& place) {
  HandInstall record;
  record.game_id = game_id;
  record.package_md5 = package.md5_;
  record.folder = QFileInfo(place.folder).absoluteFilePath().toStdString();
  record.setup = place.setup.toStdString();
  if (settings_.remember_hand_install)
    settings_.remember_hand_install(record);
  // An installer is shown selected in its folder, an extracted folder in
  // its parent.
  emit sig_ZipNeedtoOpenFolder(
      game_id, place.installer_ended ? place.folder + '/' + place.setup : place.folder);
  InstallOutcome outcome = Outcome(InstallEnd::kDone);
  outcome.folder = QString::fromStdString(record.folder);
  outcome.setup = place.setup;
  outcome.installer_ended = place.installer_ended;
  outcome.extracted = place.extracted;
  return outcome;
}

InstallOutcome GameInstallThread::RunInstaller(p2sp::gid game_id,
                                               const p2sp::task_downloading& package,
                                               const QString& path) {
  StartRequest request;
  request.path = path.toStdString();
  request.stop = [this] { return Stopping(); };
  // A downloaded file carries no execute bit: the look makes it executable
  // before it looks at it.
  PathLookRequest look;
  look.path = request.path;
  look.make_executable = true;
  const RunResult run = LookAtAndRun(look, &request);
  if (run.outcome == RunOutcome::kNotStarted || run.outcome == RunOutcome::kStartedLate)
    qDebug() << QString("程序") << path << QString("启动失败 原因：")
             << static_cast<int>(run.outcome) << static_cast<int>(run.start.failure);
  const bool result = run.outcome == RunOutcome::kEnded;
  qDebug() << QString("安装游戏客户端") << path << QString("安装结果：") << result;
  const QFileInfo installer(path);
  return EndOfInstallProgram(
      game_id, package, run, path,
      {installer.absolutePath(), installer.fileName(), true, false});
}

InstallOutcome GameInstallThread::RunPatcher(p2sp::gid game_id,
                                             const p2sp::task_downloading& package,
                                             const QString& setup,
                                             const QString& folder) {
  StartRequest request;
  request.arguments = {kPatcherArgument};
  request.stop = [this] { return Stopping(); };
  // The extracted folder is read by the look program: it finds the patcher
  // (PatcherPath) and says what it is.
  PathLookRequest look;
  look.path = folder.toStdString();
  look.find_patcher = true;
  const RunResult run = LookAtAndRun(look, &request);
  const QString patcher = QString::fromStdString(request.path);
  // The game's own setup when the archive holds one; else the patcher that
  // ran is what the user finishes or runs again.
  const HandInstallPlace place =
      setup.isEmpty()
          ? HandInstallPlace{folder, QDir(folder).relativeFilePath(patcher), true, true}
          : HandInstallPlace{folder, setup, false, true};
  return EndOfInstallProgram(game_id, package, run, patcher, place);
}

InstallOutcome GameInstallThread::EndOfInstallProgram(
    p2sp::gid game_id,
    const p2sp::task_downloading& package,
    const RunResult& run,
    const QString& program,
    const HandInstallPlace& place) {
  InstallOutcome outcome = EndOfProgram(run, program);
  if (outcome.end != InstallEnd::kDone || FoundInstalled(game_id, package))
    return outcome;
  if (Stopping()) {
    outcome.end = InstallEnd::kStopped;
    return outcome;
  }
  // Exit 0 without the game: the program handed over to the game's own
  // setup (or left it to the user), which is the user's to run and finish.
  if (WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0) {
    qDebug() << program
             << "ended with 0 and the game is not installed yet: left to the user";
    return LeaveToTheUser(game_id, package, place);
  }
  qDebug() << "the game was not found installed after" << program << "ended with status"
           << run.wait_status;
  outcome.end = InstallEnd::kNotInstalled;
  outcome.program = program;
  outcome.wait_status = run.wait_status;
  return outcome;
}

bool GameInstallThread::FoundInstalled(p2sp::gid game_id,
                                       const p2sp::task_downloading& package) {
  if (settings_.installed)
    return settings_.installed(game_id);
  p2sp::interface_root* root = settings_.root();
  const std::shared_ptr<p2sp::game_refresh> refresh =
      root ? root->begin_refresh_game(game_id) : nullptr;
  if (!refresh)
    return false;
  // The checks read the game's folder off the worker: a share that does not
  // answer holds neither the worker's stop nor the quit.
  const std::shared_ptr<RefreshRead> read = RefreshRead::Start(refresh);
  {
    QMutexLocker lock(&_mutex);
    if (_stopping)
      return false;
    _read = read;
  }
  const bool read_done = read->Wait();
  {
    QMutexLocker lock(&_mutex);
    _read.reset();
  }
  return read_done && !Stopping() && root->end_refresh(refresh.get()) &&
         InstalledAtLeast(root, game_id, package.ever_);
}

InstallOutcome GameInstallThread::RunPatch(const p2sp::download& download, int index) {
  // No qualifying package: nothing of the download fits the game's version.
  InstallOutcome outcome = Outcome(InstallEnd::kPackageMismatch);
  outcome.patch_run = true;
  for (auto package = download.packages_.lower_bound(index);
       package != download.packages_.end(); ++package) {
    if (Stopping()) {
      outcome.end = InstallEnd::kStopped;
      return outcome;
    }
    const int number = package->first;
    emit sig_UpdateUIForPatch(download.did_, number);
    if (PackageQualifies(settings_.root(), package->second, false)) {
      if (!IsPlainName(package->second.filename_)) {
        qDebug() << "refused patch file name" << ToQString(package->second.filename_);
        outcome.end = InstallEnd::kNotInstallable;
        return outcome;
      }
      const QString path = PackagePath(package->second);
      qDebug() << QString("即将开始安装游戏 id:") << download.gid_ << QString("》补丁包")
               << path;
      // The download folder may sit on a share that does not answer: the
      // patch is made executable and looked at by the look program.
      PathLookRequest look;
      look.path = path.toStdString();
      look.make_executable = true;
      look.classify = true;
      const std::optional<PathLookAnswer> answer = LookAt(look);
      if (!answer) {
        outcome.end = InstallEnd::kStopped;
        return outcome;
      }
      if (answer->look_program_failed) {
        outcome.end = InstallEnd::kNotStarted;
        outcome.program = path;
        outcome.start.failure = StartFailure::kLookProgramFailed;
        return outcome;
      }
      // A patch that left the download folder is downloaded again (by the
      // window), not reported as a program that cannot start.
      if (!answer->is_file) {
        outcome.end = InstallEnd::kPackageMissing;
        return outcome;
      }
      StartRequest request;
      request.path = look.path;
      request.folder = platform::DirName(request.path);
      request.arguments = {kPatchArgument};
      request.target = StartTarget::kProgramOnly;
      request.wait = StartWait::kUntilEnded;
      request.stop = [this] { return Stopping(); };
      const StartResult start = StartFileOfKind(request, FileKindOf(*answer));
      const bool result = start.started();
      // A start given up at the stop (its folder did not answer) ran nothing.
      if (!result && Stopping()) {
        outcome.end = InstallEnd::kStopped;
        return outcome;
      }
      qDebug() << QString("补丁包安装完成 游戏id:") << download.gid_
               << QString("》补丁包") << path << QString("安装结果：") << result;
      if (!result && start.failure == StartFailure::kFileMissing) {
        outcome.end = InstallEnd::kPackageMissing;
        return outcome;
      }
      if (!result) {
        outcome.end = InstallEnd::kNotStarted;
        outcome.program = path;
        outcome.start = start;
        return outcome;
      }
      if (Stopping()) {
        outcome.end = InstallEnd::kStopped;
        return outcome;
      }
      // Exit 0 with the game still below the patch's version: the patch
      // handed over to a setup of its own (or left it to the user), which is
      // the user's to run and finish; the run ends there.
      if (start.wait_status && WIFEXITED(*start.wait_status) &&
          WEXITSTATUS(*start.wait_status) == 0 &&
          !FoundInstalled(download.gid_, package->second) && !Stopping()) {
        qDebug() << path
                 << "ended with 0 and the game is not updated yet: left to the user";
        const QFileInfo patch(path);
        InstallOutcome left =
            LeaveToTheUser(download.gid_, package->second,
                           {patch.absolutePath(), patch.fileName(), true});
        left.patch_run = true;
        emit sig_UpdateProgressUI(download.did_, number);
        return left;
      }
      outcome.end = InstallEnd::kDone;
    }
    emit sig_UpdateProgressUI(download.did_, number);
  }
  return outcome;
}

bool GameInstallThread::Ask(Request request, const std::function<void()>& emit_request) {
  {
    QMutexLocker lock(&_mutex);
    if (_stopping)
      return false;
    _pending = request;
    _answered = false;
  }
  emit_request();
  QMutexLocker lock(&_mutex);
  while (!_answered && !_stopping)
    _answerCondition.wait(&_mutex);
  _pending = Request::kNone;
  return _answered && !_stopping;
}

bool GameInstallThread::AskSavePath(const QString& caption,
                                    const QString& start,
                                    const QString& game_name,
                                    QString* folder) {
  if (!Ask(Request::kSavePath, [&] { emit sig_WantSavePath(caption, start, game_name); }))
    return false;
  QMutexLocker lock(&_mutex);
  *folder = _answerSavePath;
  return true;
}

bool GameInstallThread::AskMessageBox(const QString& text, const QString& caption) {
  return Ask(Request::kMessageBox, [&] { emit sig_WantMessageBox(text, caption); });
}

bool GameInstallThread::AskUnZip(const QString& archive,
                                 const QString& folder,
                                 ExtractResult* result) {
  if (!Ask(Request::kUnZip, [&] { emit sig_WantUnZipFile(archive, folder); }))
    return false;
  QMutexLocker lock(&_mutex);
  *result = _answerUnZip;
  return true;
}
