#include "cvgame30/hand_install.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include <QDebug>
#include <QDir>

#include "base/algorithm/json/json_reader.h"
#include "base/algorithm/json/json_writer.h"
#include "base/values.h"
#include "cvgame30/program_folder.h"
#include "platform/replace_file_contents.h"

namespace {

const char kListKey[] = "hand_installs";
const char kGameKey[] = "game";
const char kPackageKey[] = "package";
const char kFolderKey[] = "folder";
const char kSetupKey[] = "setup";
const char* const kSetupNames[] = {"setup", "setup.exe", "install.exe"};
constexpr mode_t kFileMode = 0600;

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool IsSetupName(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name =
      LowerAscii(slash == std::string::npos ? path : path.substr(slash + 1));
  return std::find(std::begin(kSetupNames), std::end(kSetupNames), name) !=
         std::end(kSetupNames);
}

size_t DepthOf(const std::string& path) {
  return static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

// The ends of a read of the records file: read, none there, something
// there that is no records file, a file that could not be read now.
enum class FileRead { kRead, kMissing, kDamaged, kUnreadable };

// Reads the regular file |path| of at most kMaxHandInstallFileBytes into
// |text| without waiting for a writer; kDamaged or kUnreadable with |why|
// for anything else that is there.
FileRead ReadRecordsFile(const std::string& path, std::string* text, std::string* why) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENOENT)
    return FileRead::kMissing;
  if (fd < 0) {
    *why = std::string("cannot be opened: ") + strerror(errno);
    return FileRead::kUnreadable;
  }
  struct stat st;
  FileRead read = FileRead::kRead;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    read = FileRead::kDamaged;
  } else if (static_cast<uint64_t>(st.st_size) > kMaxHandInstallFileBytes) {
    *why = "larger than " + std::to_string(kMaxHandInstallFileBytes) + " bytes";
    read = FileRead::kDamaged;
  }
  char buffer[16384];
  while (read == FileRead::kRead) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      *why = std::string("cannot be read: ") + strerror(errno);
      read = FileRead::kUnreadable;
    } else if (n == 0) {
      break;
    } else if (text->size() + static_cast<size_t>(n) > kMaxHandInstallFileBytes) {
      *why = "larger than " + std::to_string(kMaxHandInstallFileBytes) + " bytes";
      read = FileRead::kDamaged;
    } else {
      text->append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return read;
}

// Renames |path| to the first free one of "<path>.damaged", "<path>.damaged.1"
// to "<path>.damaged.9"; the new name, empty when none was free or the rename
// failed.
std::string SetAside(const std::string& path) {
  for (int n = 0; n < 10; ++n) {
    const std::string aside = path + ".damaged" + (n ? "." + std::to_string(n) : "");
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
      return aside;
    if (errno == EEXIST)
      continue;
    // A file system without the no-replace rename.
    struct stat st;
    if ((errno == EINVAL || errno == ENOSYS) && lstat(aside.c_str(), &st) != 0 &&
        errno == ENOENT && rename(path.c_str(), aside.c_str()) == 0) {
      return aside;
    }
    return std::string();
  }
  return std::string();
}

}  // namespace

std::string SetupProgramOf(const std::vector<std::string>& paths) {
  std::string found;
  for (const std::string& path : paths) {
    if (!IsSetupName(path))
      continue;
    if (found.empty() || DepthOf(path) < DepthOf(found) ||
        (DepthOf(path) == DepthOf(found) && path < found)) {
      found = path;
    }
  }
  return found;
}

std::string FormatHandInstalls(const std::vector<HandInstall>& records) {
  base::DictionaryValue root;
  auto* list = new base::ListValue;
  for (const HandInstall& record : records) {
    auto* entry = new base::DictionaryValue;
    entry->SetInteger(kGameKey, record.game_id);
    entry->SetString(kPackageKey, record.package_md5);
    entry->SetString(kFolderKey, record.folder);
    entry->SetString(kSetupKey, record.setup);
    list->Append(entry);
  }
  root.Set(kListKey, list);
  std::string json;
  base::JsonWriter::Write(&root, true, &json);
  return json;
}

bool ParseHandInstalls(const std::string& text, std::vector<HandInstall>* records) {
  records->clear();
  std::unique_ptr<base::Value> value(base::JsonReader::Read(text, false));
  if (!value || !value->IsType(base::Value::TYPE_DICTIONARY))
    return false;
  base::ListValue* list = nullptr;
  if (!static_cast<base::DictionaryValue*>(value.get())->GetList(kListKey, &list))
    return false;
  for (size_t i = 0; i < list->GetSize(); ++i) {
    base::DictionaryValue* entry = nullptr;
    HandInstall record;
    if (!list->GetDictionary(i, &entry) ||
        !entry->GetInteger(kGameKey, &record.game_id) ||
        !entry->GetString(kPackageKey, &record.package_md5) ||
        !entry->GetString(kFolderKey, &record.folder) || record.package_md5.empty() ||
        record.folder.empty() || record.folder[0] != '/') {
      continue;
    }
    entry->GetString(kSetupKey, &record.setup);
    records->push_back(record);
  }
  return true;
}

bool HandInstallStore::FileState::operator==(const FileState& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified_ns == other.modified_ns && changed_ns == other.changed_ns;
}

HandInstallStore::HandInstallStore(std::string path) : path_(std::move(path)) {
  std::lock_guard<std::mutex> hold(file_mutex_);
  Load();
}

std::shared_ptr<HandInstallStore> HandInstallStore::Shared(const std::string& path) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<HandInstallStore>> stores;
  std::lock_guard<std::mutex> hold(mutex);
  std::weak_ptr<HandInstallStore>& slot = stores[path];
  std::shared_ptr<HandInstallStore> store = slot.lock();
  if (!store) {
    store = std::make_shared<HandInstallStore>(path);
    slot = store;
  }
  return store;
}

std::vector<HandInstall> HandInstallStore::All() const {
  std::lock_guard<std::mutex> hold(records_mutex_);
  return records_;
}

bool HandInstallStore::Find(p2sp::gid game_id, HandInstall* record) const {
  std::lock_guard<std::mutex> hold(records_mutex_);
  for (const HandInstall& known : records_) {
    if (known.game_id == game_id) {
      *record = known;
      return true;
    }
  }
  return false;
}

bool HandInstallStore::Remember(const HandInstall& record) {
  std::lock_guard<std::mutex> hold_file(file_mutex_);
  LoadIfChanged();
  std::vector<HandInstall> records;
  {
    std::lock_guard<std::mutex> hold(records_mutex_);
    records_.erase(std::remove_if(records_.begin(), records_.end(),
                                  [&](const HandInstall& known) {
                                    return known.game_id == record.game_id;
                                  }),
                   records_.end());
    records_.push_back(record);
    records = records_;
  }
  return Write(records);
}

bool HandInstallStore::Forget(p2sp::gid game_id) {
  return Drop(game_id, [](const HandInstall&) { return true; });
}

bool HandInstallStore::ForgetRecord(const HandInstall& record) {
  return Drop(record.game_id, [&](const HandInstall& known) { return known == record; });
}

bool HandInstallStore::Drop(p2sp::gid game_id,
                            const std::function<bool(const HandInstall&)>& drop) {
  std::lock_guard<std::mutex> hold_file(file_mutex_);
  LoadIfChanged();
  std::vector<HandInstall> records;
  {
    std::lock_guard<std::mutex> hold(records_mutex_);
    const auto kept =
        std::remove_if(records_.begin(), records_.end(), [&](const HandInstall& known) {
          return known.game_id == game_id && drop(known);
        });
    if (kept == records_.end())
      return true;
    records_.erase(kept, records_.end());
    records = records_;
  }
  return Write(records);
}

void HandInstallStore::ReloadIfChanged() {
  std::lock_guard<std::mutex> hold_file(file_mutex_);
  LoadIfChanged();
}

void HandInstallStore::LoadIfChanged() {
  if (!(CurrentFileState() == file_state_))
    Load();
}

HandInstallStore::FileState HandInstallStore::CurrentFileState() const {
  struct stat st;
  if (stat(path_.c_str(), &st) != 0)
    return FileState();
  FileState state;
  state.device = st.st_dev;
  state.inode = st.st_ino;
  state.size = static_cast<unsigned long long>(st.st_size);
  state.modified_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  state.changed_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
  return state;
}

void HandInstallStore::Load() {
  std::string text;
  std::string damage;
  // Taken first: a change while the file is read is found at the next look.
  const FileState before = CurrentFileState();
  const FileRead read = ReadRecordsFile(path_, &text, &damage);
  std::vector<HandInstall> records;
  if (read == FileRead::kRead && !ParseHandInstalls(text, &records)) {
    records.clear();
    damage = "no records list";
  }
  held_ = false;
  file_state_ = before;
  if (read == FileRead::kUnreadable) {
    // Perhaps readable at the next look; till then nothing is written over
    // it.
    held_ = true;
    file_state_ = FileState();
    qWarning().noquote() << QString("the hand install records %1 %2: read again later")
                                .arg(QString::fromStdString(path_),
                                     QString::fromStdString(damage));
  } else if (read == FileRead::kDamaged || !damage.empty()) {
    const std::string aside = SetAside(path_);
    held_ = aside.empty();
    const QString line =
        held_ ? QString(
                    "the hand install records %1 (%2) cannot be set aside: "
                    "nothing is written over them")
                    .arg(QString::fromStdString(path_), QString::fromStdString(damage))
              : QString("the hand install records %1 (%2) were set aside as %3")
                    .arg(QString::fromStdString(path_), QString::fromStdString(damage),
                         QString::fromStdString(aside));
    qWarning().noquote() << line;
    file_state_ = CurrentFileState();
  }
  std::lock_guard<std::mutex> hold(records_mutex_);
  records_ = std::move(records);
}

bool HandInstallStore::Write(const std::vector<HandInstall>& records) {
  if (held_)
    return false;
  const size_t slash = path_.rfind('/');
  if (slash != std::string::npos && slash > 0)
    QDir().mkpath(QString::fromStdString(path_.substr(0, slash)));
  const bool written =
      platform::ReplaceFileContents(path_, FormatHandInstalls(records), kFileMode) ==
      platform::kErrorSuccess;
  file_state_ = CurrentFileState();
  return written;
}

QString HandInstallFilePath() {
  return ProgramFolder() + "/config/hand_installs.json";
}

std::shared_ptr<HandInstallStore> ProgramHandInstalls() {
  return HandInstallStore::Shared(HandInstallFilePath().toStdString());
}
