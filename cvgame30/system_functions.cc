/*
 * Starts files, shows them in the file manager, words byte counts and picks the root with the most
 * free space, turning the callers' UTF-16 paths into UTF-8 for the calls below. Both start
 * functions go through StartFile. Showing a file takes two asynchronous steps, a PathLook and then
 * ShowItemInFileManager, and either may fall back to OpenFolder. The one lasting state is the
 * roots source, which SetDownloadRootsSource replaces and GetMostFreeDrive reads without a lock,
 * so the two must not overlap on different threads.
 */
#include "cvgame30/system_functions.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>

#include "base/utf_string_conversions.h"
#include "base/win/windows_version.h"
#include "cvgame30/path_look.h"
#include "cvgame30/program_starter.h"
#include "platform/folders.h"
#include "platform/volumes.h"

namespace {

// statfs type numbers of the FAT family (vfat is mounted as msdos).
constexpr int64_t kMsdosSuperMagic = 0x4d44;
constexpr int64_t kExfatSuperMagic = 0x2011BAB0;

// How long the file manager may take to answer ShowItems.
constexpr int kFileManagerTimeoutMs = 2000;

// stat follows symbolic links, so a link to nothing counts as missing, as does a path the user may
// not reach.
bool PathExists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

bool OpenFolder(const std::string& folder) {
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder)));
}

// Asks the file manager to show |path| selected, without waiting; |done|
// hears whether it did, else the folder is opened first. A call that got
// no answer in time was delivered all the same: the file manager may still
// show the file, so nothing else is opened then.
void ShowItemInFileManager(const std::string& path,
                           const std::string& folder,
                           std::function<void(bool)> done) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    OpenFolder(folder);
    if (done)
      done(false);
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems");
  call << QStringList{QUrl::fromLocalFile(QString::fromStdString(path)).toString()}
       << QString();
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kFileManagerTimeoutMs));
  // The function has returned by the time this runs, so |folder| and |done| are held by value. The
  // watcher has no parent and deletes itself here.
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                   [watcher, folder, done = std::move(done)] {
                     watcher->deleteLater();
                     // Three outcomes: an answer gives true; no reply within 2000 ms also gives
                     // true and opens nothing; another error, such as no file manager on the bus,
                     // opens the folder and gives false.
                     const bool error = watcher->isError();
                     const bool late =
                         error && watcher->error().type() == QDBusError::NoReply;
                     if (error && !late)
                       OpenFolder(folder);
                     if (done)
                       done(!error || late);
                   });
}

// Truncates |bytes| / |unit| to |decimals| places, in integer arithmetic.
std::string TruncatedQuotient(uint64_t bytes, unsigned __int128 unit, int decimals) {
  unsigned __int128 scale = 1;
  for (int i = 0; i < decimals; ++i)
    scale *= 10;
  // Scaling before the division keeps the decimals: 1536 bytes in KB to two places is 153600 /
  // 1024 = 150, which becomes "1.50". The 128-bit type is needed because a large byte count times
  // 100 does not fit in 64 bits.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(bytes) * scale / unit;
  std::string text = std::to_string(static_cast<uint64_t>(scaled / scale));
  if (decimals > 0) {
    std::string fraction = std::to_string(static_cast<uint64_t>(scaled % scale));
    // The zeros lost in the integer remainder are put back: 1077 bytes give 105, so the fraction
    // is 5 and must read "1.05", not "1.5".
    text += "." + std::string(decimals - fraction.size(), '0') + fraction;
  }
  return text;
}

}  // namespace

bool IsLeftButtonDown() {
  return QGuiApplication::mouseButtons() & Qt::LeftButton;
}

bool IsVistaOrLater() {
  return base::win::GetWindowsVersion() >= base::win::WINDOWS_VISTA;
}

const char* ShellVerb(const base::string16& path, bool elevate, bool vista_or_later) {
  const base::string16 kExe = u".exe";
  const size_t slash = path.find_last_of(u"/\\");
  const size_t dot = path.rfind(u'.');
  // The text from the last dot on must be exactly ".exe": "a/setup.exe" passes, "a/setup.exe.txt"
  // and "a/SETUP.EXE" do not.
  const bool is_exe = dot != base::string16::npos &&
                      (slash == base::string16::npos || dot > slash) &&
                      path.compare(dot, base::string16::npos, kExe) == 0;
  return is_exe && vista_or_later && elevate ? "runas" : "open";
}

bool ShellExecuteFile(const base::string16& path, bool elevate, StartResult* result) {
  const std::string file = base::UTF16ToUTF8(path);
  StartResult started;
  if (!PathExists(file)) {
    started.failure = StartFailure::kFileMissing;
  } else {
    StartRequest request;
    request.path = file;
    request.folder = platform::DirName(file);
    started = StartFile(request);
  }
  if (result)
    *result = started;
  return started.started();
}

bool ShellExecuteAndWait(const base::string16& path,
                         bool autoClose,
                         bool elevate,
                         const std::function<bool()>& stop,
                         StartResult* result) {
  // Unlike ShellExecuteFile, this makes no check for the file beforehand; the cause of a failure
  // comes from StartFile.
  const std::string file = base::UTF16ToUTF8(path);
  StartRequest request;
  request.path = file;
  request.folder = platform::DirName(file);
  if (autoClose)
    request.arguments = {"-autoclose"};
  request.target = StartTarget::kProgramOnly;
  request.wait = StartWait::kUntilEnded;
  request.stop = stop;
  const StartResult started = StartFile(request);
  if (result)
    *result = started;
  return started.started();
}

void OpenFolderSelectFile(const base::string16& path, std::function<void(bool)> done) {
  const std::string file = base::UTF16ToUTF8(path);
  const std::string folder = platform::DirName(file);
  PathLookRequest request;
  request.path = file;
  // The file may sit on a share that does not answer: it is looked at off
  // this thread, and shown once the look answers.
  std::shared_ptr<PathLook> look = PathLook::Start(request);
  look->WhenAnswered(QCoreApplication::instance(), [file, folder, done = std::move(done)](
                                                       const PathLookAnswer& answer) {
    if (!answer.exists) {
      OpenFolder(folder);
      if (done)
        done(false);
      return;
    }
    ShowItemInFileManager(file, folder, std::move(done));
  });
}

base::string16 FormatByteSize(uint64_t bytes) {
  if (bytes < 1024)
    return base::UTF8ToUTF16(std::to_string(bytes) + " 字节");
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  unsigned __int128 unit = 1024;
  size_t index = 0;
  // The unit grows only while the next one still gives at least 1: 1048576 bytes become "1.00 MB",
  // while 1048575 stay in KB and read "1023 KB". The index test ends the loop at EB, the last name
  // in the table.
  while (index + 1 < sizeof(kUnits) / sizeof(kUnits[0]) && bytes / (unit * 1024) >= 1) {
    unit *= 1024;
    ++index;
  }
  const uint64_t whole = static_cast<uint64_t>(bytes / unit);
  // The whole part is truncated like the printed text, so the two agree at the borders: 10239
  // bytes give "9.99 KB" and 10240 give "10.0 KB".
  const int decimals = whole < 10 ? 2 : whole < 100 ? 1 : 0;
  return base::UTF8ToUTF16(TruncatedQuotient(bytes, unit, decimals) + " " +
                           kUnits[index]);
}

bool QueryDiskFreeSpace(const base::string16& folder,
                        uint64_t* freeForCaller,
                        uint64_t* total,
                        uint64_t* totalFree) {
  platform::DiskSpace space;
  if (!platform::QueryDiskSpace(base::UTF16ToUTF8(folder), &space))
    return false;
  // A caller may pass null for a figure it does not need. After a failed query none of the three
  // is written.
  if (freeForCaller)
    *freeForCaller = space.free_for_caller;
  if (total)
    *total = space.total;
  if (totalFree)
    *totalFree = space.total_free;
  return true;
}

std::string ChooseMostFreeRoot(const std::vector<std::string>& roots,
                               const FreeSpaceQuery& query) {
  std::string best;
  uint64_t best_free = 0;
  for (const std::string& root : roots) {
    uint64_t free = 0;
    if (!query(root, &free))
      continue;
    // Free bytes of 5, 7 and 7 choose the third root. A plain > would choose the second, and would
    // leave |best| empty when each root has 0 free.
    if (free >= best_free) {
      best = root;
      best_free = free;
    }
  }
  return best;
}

DownloadRootsSource& RootsSource() {
  // Never deleted, so a call made while the process exits still finds it.
  static DownloadRootsSource* source = new DownloadRootsSource();
  return *source;
}

void SetDownloadRootsSource(DownloadRootsSource source) {
  RootsSource() = std::move(source);
}

void GetMostFreeDrive(base::string16* out, int driveType) {
  out->clear();
  if (driveType != DRIVE_FIXED)
    return;
  const DownloadRootsSource& source = RootsSource();
  const std::string root = ChooseMostFreeRoot(
      source ? source() : platform::SystemDownloadRoots(),
      [](const std::string& root, uint64_t* free) {
        // Roots are ranked by the bytes free for the caller, which can be fewer than the disk's
        // total free bytes.
        return QueryDiskFreeSpace(base::UTF8ToUTF16(root), free, nullptr, nullptr);
      });
  *out = base::UTF8ToUTF16(root);
}

bool IsNtfsFileSystemType(int64_t type) {
  return type != kMsdosSuperMagic && type != kExfatSuperMagic;
}

bool IsNtfsVolume(const base::string16& path) {
  // The query's success is tested first, because the 0 left here after a failure would pass
  // IsNtfsFileSystemType.
  int64_t type = 0;
  return platform::FileSystemTypeOf(base::UTF16ToUTF8(path), &type) &&
         IsNtfsFileSystemType(type);
}
