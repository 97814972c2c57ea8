// GameInstallThread: the install worker. Takes completed downloads (ids) one
// at a time from its queue, reads each from the P2SP root and installs or
// patches its game: archives are extracted into a folder the user picks,
// installers, the patcher and patch programs are started and waited for. It
// never touches a widget: it reports through queued signals and asks the
// GUI through three request signals, each answered through its setter. The
// end of each install or patch run (sig_GameInstallFinish,
// sig_GamePatchFinish) waits for the user in turn: the next queued download
// is taken only once SetEndRead says the end was read, so that no end is
// replaced by the next install's texts before the user saw it. An
// installer or the patcher that ended installed its package only when the
// game is then found installed at the package's end version (an installed
// game's update too); one that exited 0 without it (it handed over to the
// game's own setup) leaves the package to the user to install by hand, as an
// extracted archive is: the folder is remembered (HandInstallStore;
// HandInstallWatcher re-checks its game), and a new extraction of a game
// drops the game's record first. A non-zero exit or a signal fails the
// install. A patch that exits 0 with the game still below its version is
// left to the user the same way, and ends the patch run; a patch's other
// ends count as its run.
//
// The installer window owns the worker and starts it. Construction, Stop and
// destruction belong to the GUI thread; Enqueue and the setters may be called
// from any thread (also from inside a request signal). Stop ends the worker
// and waits for its thread: a pending request is answered as cancelled, a
// child wait ends with the child left running, a start still waiting for its
// program's exec (its folder does not answer) is given up and the program
// never runs, and the queue is left as it is. The worker reads none of the
// user's folders itself: the look at a chosen folder (whether it takes
// writes, its free space), at the package in the download folder (whether it
// is there; for an archive, its listing, the setup program in it, and the
// plan of the space its extraction needs, which also looks at those of its
// files already in the chosen folder) and at the program it runs (made
// executable first) are PathLooks, made by the look program, which a share
// that does not answer cannot hold: Stop leaves them
// unanswered. Whether a game is found installed once its installer or a
// patch ended is a refresh of the game whose reads of its folder run off
// the worker (RefreshRead): Stop leaves them unanswered, and the install
// then ends as stopped.
#ifndef CVGAME30_INSTALL_WORKER_H_
#define CVGAME30_INSTALL_WORKER_H_

#include <stdint.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include "base/string16.h"
#include "cvgame30/archive/archive_extractor.h"
#include "cvgame30/hand_install.h"
#include "cvgame30/path_look.h"
#include "cvgame30/path_look_program.h"
#include "cvgame30/program_starter.h"
#include "vudoz2iderovuvdelegate/p2sp_records.h"

class QWidget;
class RefreshRead;

namespace p2sp {
class interface_root;
}

// What the worker reaches outside itself; the defaults are the program's.
struct InstallWorkerSettings {
  // The root, or null (the application object's root).
  std::function<p2sp::interface_root*()> root;
  // Greys or restores a game's my-games row (the application object's
  // notifyGameInstallBlockItem). Called on the worker thread.
  std::function<void(p2sp::gid, bool blocked)> block_item;
  // Tells that the install (or patch) of a greyed row's game begins (the
  // application object's notifyGameInstallBeginItem); the rows queued
  // behind it wait. Called on the worker thread; may be null.
  std::function<void(p2sp::gid)> begin_item;
  // Free bytes for the caller on |folder|'s volume; false when the query
  // failed, which counts as 0. Null (the default): the free space that the
  // look at the chosen folder read.
  std::function<bool(const base::string16& folder, uint64_t* free)> free_space;
  // An installer or the patcher must start within start_limit and end within
  // finish_limit after that, else it fails (and is left running).
  std::chrono::milliseconds start_limit{30000};
  std::chrono::milliseconds finish_limit{30000};
  // The wait between two looks at the queue. A download queued after the
  // worker's last look is taken as soon as the worker is free; of those
  // found queued together, each is taken this long after the one before
  // ended.
  std::chrono::milliseconds poll_period{500};
  // Whether game |id| is found installed, checked afresh on disk (the
  // root's local check): asked on the worker thread once the patcher or an
  // installer has ended. Null: the root's refresh of the game (its reads
  // off the worker) and its state.
  std::function<bool(p2sp::gid id)> installed;
  // Keeps where an archive was extracted for the user to install by hand,
  // and drops what was kept of a game before its archive is extracted again
  // (a HandInstallStore). Called on the worker thread; may be null.
  std::function<void(const HandInstall& record)> remember_hand_install;
  std::function<void(p2sp::gid game_id)> forget_hand_install;
};

// The program's settings, bound to the application object. GUI thread.
InstallWorkerSettings DefaultInstallWorkerSettings();

// Whether |package| is one the worker installs: known to |root|'s plan for
// its game, of type full (|full|) or not, not a pre-download package. False
// without a root.
bool PackageQualifies(p2sp::interface_root* root,
                      const p2sp::task_downloading& package,
                      bool full);

// How a first install or a patch run ended.
enum class InstallEnd {
  kDone,
  kCancelled,        // the user chose no folder
  kStopped,          // the extraction or the worker was stopped
  kNotWritable,      // the chosen folder cannot be written
  kNoSpace,          // the chosen folder's volume is full
  kDamaged,          // the archive cannot be read or is damaged
  kPackageMissing,   // the package file is not where the download put it
  kPackageMismatch,  // no package of the download fits the game's version
  kNotInstallable,   // not a file this routine installs (or a refused name)
  kInstallerFailed,  // the installer or the patcher did not end in time
  kNotStarted,       // the installer, the patcher or a patch did not start
  kNotInstalled,     // the installer or the patcher failed (non-zero exit,
                     // signal) without the game
  kNoLookProgram,    // the chosen folder could not be looked at: the
                     // program's look program is missing or damaged
};
Q_DECLARE_METATYPE(InstallEnd)

// The end of an install or a patch run with what the user needs to hear of
// it: for kNotStarted, the program and the starter's answer; for
// kNotInstalled, the program and how it ended.
struct InstallOutcome {
  InstallEnd end = InstallEnd::kDone;
  // A patch run's outcome, else a first install's.
  bool patch_run = false;
  QString program;
  StartResult start;
  // With kNotInstalled: the program's waitpid() status.
  int wait_status = 0;
  // With kDone of an archive left to the user to install by hand: the
  // folder it was extracted into and the setup program found in it
  // (relative to the folder; empty when there is none). With an installer
  // that exited 0 without the game (|installer_ended|): the installer's
  // folder and its file name; with the patcher that did so in an extracted
  // folder whose archive holds no setup (|installer_ended| and
  // |extracted|): that folder and the patcher, relative to it.
  QString folder;
  QString setup;
  bool installer_ended = false;
  // An archive was extracted into |folder|.
  bool extracted = false;
};
Q_DECLARE_METATYPE(InstallOutcome)

// How a game's first install goes, by game id.
enum class InstallRoutine {
  kWithPatcher,  // 28, 2801: extract, then run the patcher with "-register"
  kExtractOnly,  // 33: extract and leave the rest to the user; no installers
  kInstall,      // any other game: extract (twice the size free), or run
};
InstallRoutine InstallRoutineOf(p2sp::gid game_id);

// The folder dialog's caption for an install of |game_name|:
// "请选择解压缩路径" and the name; the caption alone without a name.
QString SavePathCaption(const QString& game_name);

// The notice of a chosen folder whose volume has |free| bytes where the
// install asks for |wanted|: the routine's |notice| and, on the next line,
// the two figures.
QString LowSpaceText(const QString& notice, uint64_t wanted, uint64_t free);

// Whether |file_name| ends in ".zip", ".rar", ".7z" or ".tar" (exact case).
bool IsArchiveFileName(const base::string16& file_name);

class GameInstallThread : public QThread {
  Q_OBJECT

 public:
  // |parent| is not passed on: the worker has no Qt parent.
  explicit GameInstallThread(QWidget* parent);
  GameInstallThread(QWidget* parent, InstallWorkerSettings settings);
  // Stop().
  ~GameInstallThread() override;

  // Appends |download_id| to the queue, wakes an idle worker and greys its
  // game's row at once;
  // false (nothing done) while that download is queued or being installed,
  // so that a second click installs nothing twice.
  bool Enqueue(p2sp::did download_id);

  // The answers to sig_WantSavePath (empty: cancelled), sig_WantMessageBox
  // and sig_WantUnZipFile (how the extraction ended). An answer that matches no pending
  // request is dropped.
  void SetSavePathAnswer(QString path);
  void SetMessageBoxAnswer(int result);
  void SetUnZipAnswer(ExtractResult result);
  // The user has read the last end (its box confirmed or closed); the next
  // queued download is taken from now on. Nothing while no end waits.
  void SetEndRead();

  // Ends the worker's loop and waits for the thread. GUI thread.
  void Stop();

 signals:
  void sig_UpdateUIForInstall(p2sp::did download_id, int sub_idx = -1);
  void sig_UpdateUIForPatch(p2sp::did download_id, int sub_idx = -1);
  void sig_UpdateProgressUI(p2sp::did download_id, int sub_idx = -1);
  void sig_ZipNeedtoOpenFolder(p2sp::gid game_id, QString strFolder);
  // |outcome| says why a failed install or patch run failed. The worker
  // takes no other download until SetEndRead.
  void sig_GameInstallFinish(p2sp::gid game_id, bool bResult, InstallOutcome outcome);
  void sig_GamePatchFinish(p2sp::gid game_id, bool bResult, InstallOutcome outcome);
  // |caption| names the game; so does |gameName| (empty when the root does
  // not know it), for the dialog to show.
  void sig_WantSavePath(QString caption, QString startDir, QString gameName);
  void sig_WantMessageBox(QString text, QString caption);
  void sig_WantUnZipFile(QString archive, QString destDir);

 protected:
  void run() override;

 private:
  enum class Request { kNone, kSavePath, kMessageBox, kUnZip };
  struct RoutineRules;

  bool Dequeue(p2sp::did& download_id);
  // Ends the claim of |download_id| taken by Enqueue and restores its row.
  void Release(p2sp::did download_id);
  void RunGuarded();
  void ProcessQueue();
  // Installs or patches |download_id|; ends its claim before it tells the
  // end.
  void ProcessDownload(p2sp::did download_id);
  // Marks an end as unread, for the next download to wait for; called right
  // before its signal.
  void EndReported();
  // Waits until the user has read the last end; false when the worker was
  // stopped first.
  bool WaitUntilTheEndWasRead();
  InstallOutcome RunInstall(const p2sp::download& download, int index);
  InstallOutcome InstallPackageWithPatcher(const p2sp::download& download, int index);
  InstallOutcome ExtractPackage(const p2sp::download& download, int index);
  InstallOutcome InstallPackage(const p2sp::download& download, int index);
  InstallOutcome InstallWith(const RoutineRules& rules,
                             const p2sp::download& download,
                             int index);
  InstallOutcome InstallFile(const RoutineRules& rules,
                             p2sp::gid game_id,
                             const p2sp::task_downloading& package);
  InstallOutcome ExtractArchive(const RoutineRules& rules,
                                p2sp::gid game_id,
                                const p2sp::task_downloading& package,
                                const QString& archive);
  // Where a game left to the user to install by hand waits: the folder,
  // the setup program relative to it (may be empty), whether that is
  // the program that ran (the installer, or the patcher when the archive
  // holds no setup), and whether an archive was extracted into the folder.
  struct HandInstallPlace {
    QString folder;
    QString setup;
    bool installer_ended = false;
    bool extracted = false;
  };
  // The end of a game left at |place| for the user to install by hand,
  // remembered; the folder (or the installer in it) is shown.
  InstallOutcome LeaveToTheUser(p2sp::gid game_id,
                                const p2sp::task_downloading& package,
                                const HandInstallPlace& place);
  InstallOutcome RunInstaller(p2sp::gid game_id,
                              const p2sp::task_downloading& package,
                              const QString& path);
  // Runs the patcher extracted into |folder|; |setup| is the setup program
  // of the archive (may be empty).
  InstallOutcome RunPatcher(p2sp::gid game_id,
                            const p2sp::task_downloading& package,
                            const QString& setup,
                            const QString& folder);
  // How the run of |program| for |game_id| ends the install: one that
  // ended installs the game only when the game is then found installed;
  // one that exited 0 without it leaves the game to the user at |place|,
  // one that failed (another exit status, a signal) is kNotInstalled.
  InstallOutcome EndOfInstallProgram(p2sp::gid game_id,
                                     const p2sp::task_downloading& package,
                                     const RunResult& run,
                                     const QString& program,
                                     const HandInstallPlace& place);
  // Whether |package| of |game_id| is found installed, the game checked
  // afresh: installed at the package's end version or above (the test's
  // |installed| when set).
  bool FoundInstalled(p2sp::gid game_id, const p2sp::task_downloading& package);
  InstallOutcome RunPatch(const p2sp::download& download, int index);

  // The hand-shake: emits a request, waits for its answer; false when the
  // worker was stopped before or while it waited (the request cancelled).
  bool Ask(Request request, const std::function<void()>& emit_request);
  bool AskSavePath(const QString& caption,
                   const QString& start,
                   const QString& game_name,
                   QString* folder);
  bool AskMessageBox(const QString& text, const QString& caption);
  bool AskUnZip(const QString& archive, const QString& folder, ExtractResult* result);
  bool Stopping();
  // Looks at |request| in a PathLook; none when the worker was stopped
  // before or while it waited.
  std::optional<PathLookAnswer> LookAt(const PathLookRequest& request);
  // LookAt waiting at most |limit| (none: until the answer or a stop).
  std::optional<PathLookAnswer> LookWithin(
      const PathLookRequest& request,
      std::optional<std::chrono::milliseconds> limit);
  // Looks at the program |look| names (a file, or the patcher in a folder:
  // find_patcher) and runs it as |request| says, the look waiting at most
  // the start's limit: a program whose folder does not answer by then
  // counts as started late. Sets |request|'s path to the program looked at.
  RunResult LookAtAndRun(PathLookRequest look, StartRequest* request);

  QList<p2sp::did> _downloadQueue;
  // Guarded by _mutex: every download queued or being installed, with its
  // game (-1 when the root did not know it).
  QMap<p2sp::did, p2sp::gid> _claimed;
  QMutex _mutex;
  QWaitCondition _answerCondition;
  QWaitCondition _loopCondition;
  QString _answerSavePath;
  int _answerMessageBox = 0;
  ExtractResult _answerUnZip = ExtractResult::kDone;
  // Guarded by _mutex: the request waiting for its answer, whether it came,
  // and the stop flag.
  Request _pending = Request::kNone;
  bool _answered = false;
  bool _stopping = false;
  // Guarded by _mutex: the look the worker waits for, cancelled by Stop.
  std::shared_ptr<PathLook> _look;
  // Guarded by _mutex: the refresh's reads the worker waits for, cancelled
  // by Stop.
  std::shared_ptr<RefreshRead> _read;
  // Guarded by _mutex: a download was queued since the worker's last look
  // at the queue.
  bool _queuedSinceLook = false;
  // Guarded by _mutex: an end was reported and the user has not read it
  // yet (SetEndRead).
  bool _endUnread = false;

  const InstallWorkerSettings settings_;
};

#endif  // CVGAME30_INSTALL_WORKER_H_
