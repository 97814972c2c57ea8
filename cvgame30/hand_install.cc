/*
 * Keeps the hand install records in memory and in a JSON file that others may change too.
 * file_mutex_ covers reading and writing the file, records_mutex_ only the list, so All and Find
 * do not wait for the disk; where both are needed, file_mutex_ is taken first. A change rereads
 * the file if it differs from the last look, alters the list, notes the game in unwritten_ and
 * writes everything. Load merges the file with memory, sets a damaged file aside, and blocks
 * writing through held_ while a file it could not read or move is in the way.
 */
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

// FormatHandInstalls and ParseHandInstalls share these keys; a changed key would make records
// already on disk unreadable.
const char kListKey[] = "hand_installs";
const char kGameKey[] = "game";
const char kPackageKey[] = "package";
const char kFolderKey[] = "folder";
const char kSetupKey[] = "setup";
constexpr mode_t kFileMode = 0600;

// The ends of a read of the records file: read, none there, something
// there that is no records file, a file that could not be read now.
enum class FileRead { kRead, kMissing, kDamaged, kUnreadable };

// Reads the regular file |path| of at most kMaxHandInstallFileBytes into
// |text| without waiting for a writer; kDamaged or kUnreadable with |why|
// for anything else that is there.
FileRead ReadRecordsFile(const std::string& path,
                         const HandInstallStore::Opener& opener,
                         std::string* text,
                         std::string* why) {
  // O_NONBLOCK lets the open of a pipe without a writer return at once, and the regular file test
  // below then rejects it. O_CLOEXEC keeps the descriptor from programs started meanwhile.
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd;
  do {
    fd = opener ? opener(path.c_str(), kFlags) : open(path.c_str(), kFlags);
  } while (fd < 0 && errno == EINTR);
  // Only ENOENT counts as missing. Any other failure, such as a denied permission, must not lead
  // the caller to write a new file over one that exists.
  if (fd < 0 && errno == ENOENT)
    return FileRead::kMissing;
  if (fd < 0) {
    *why = std::string("cannot be opened: ") + strerror(errno);
    return FileRead::kUnreadable;
  }
  struct stat st;
  FileRead read = FileRead::kRead;
  // Asked of the open descriptor, not the path, so the answer is about the very file that is read
  // below.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    read = FileRead::kDamaged;
  } else if (static_cast<uint64_t>(st.st_size) > kMaxHandInstallFileBytes) {
    *why = "larger than " + std::to_string(kMaxHandInstallFileBytes) + " bytes";
    read = FileRead::kDamaged;
  }
  char buffer[16384];
  // The size is checked again while reading, because the file may grow after fstat. The loop is
  // skipped when a check above has already failed.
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

// How many set-aside files a records file may have.
constexpr int kSetAsideNames = 10;

// Renames |path| to the first free one of "<path>.damaged", "<path>.damaged.1"
// to "<path>.damaged.9"; the new name, empty when none was free (|full|
// then says so) or the rename failed.
std::string SetAside(const std::string& path, bool* full) {
  *full = false;
  // n = 0 gives "<path>.damaged" and n = 1 gives "<path>.damaged.1".
  for (int n = 0; n < kSetAsideNames; ++n) {
    const std::string aside = path + ".damaged" + (n ? "." + std::to_string(n) : "");
    // The no-replace rename tests and takes the name in one step, so an earlier set-aside file is
    // never overwritten by it.
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
      return aside;
    if (errno == EEXIST)
      continue;
    if (errno != EINVAL && errno != ENOSYS)
      return std::string();
    // A file system without the no-replace rename.
    struct stat st;
    // lstat also sees a symbolic link whose target is gone, so such a name counts as taken. Only
    // ENOENT shows that a name is free; another error ends the search.
    if (lstat(aside.c_str(), &st) == 0)
      continue;
    if (errno == ENOENT && rename(path.c_str(), aside.c_str()) == 0)
      return aside;
    return std::string();
  }
  *full = true;
  return std::string();
}

}  // namespace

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

// False means the text as a whole is no records file: not JSON, no dictionary at the top, or no
// list under the key. An empty list is true with no records.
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
    // A bad entry is passed over by itself and does not make the file damaged. The folder must be
    // an absolute path, so "games/x" is refused.
    if (!list->GetDictionary(i, &entry) ||
        !entry->GetInteger(kGameKey, &record.game_id) ||
        !entry->GetString(kPackageKey, &record.package_md5) ||
        !entry->GetString(kFolderKey, &record.folder) || record.package_md5.empty() ||
        record.folder.empty() || record.folder[0] != '/') {
      continue;
    }
    // The setup is optional: an entry without it is still accepted, so the result is not checked.
    entry->GetString(kSetupKey, &record.setup);
    records->push_back(record);
  }
  return true;
}

// A file replaced by a rename shows another inode, and an edit in place shows in the size or the
// times, so together they reveal either kind of change without reading the contents.
bool HandInstallStore::FileState::operator==(const FileState& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified_ns == other.modified_ns && changed_ns == other.changed_ns;
}

HandInstallStore::HandInstallStore(std::string path) : path_(std::move(path)) {
  // Load expects its caller to hold file_mutex_, here as elsewhere.
  std::lock_guard<std::mutex> hold(file_mutex_);
  Load();
}

// Gives one store per path, so its users share one list and one pair of locks instead of writing
// over each other. The map holds weak pointers: the store goes with its last user, and the next
// call makes a new one. Paths are compared as text, so two spellings of one file give two stores.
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

// Keeps at most one record per game: an older one is removed and the new one goes to the end.
// False means the file was not written; the record still stands in memory and goes out with a
// later successful write.
bool HandInstallStore::Remember(const HandInstall& record) {
  std::lock_guard<std::mutex> hold_file(file_mutex_);
  // Takes in what others wrote since the last look, which the full rewrite below would otherwise
  // lose.
  LoadIfChanged();
  {
    std::lock_guard<std::mutex> hold(records_mutex_);
    records_.erase(std::remove_if(records_.begin(), records_.end(),
                                  [&](const HandInstall& known) {
                                    return known.game_id == record.game_id;
                                  }),
                   records_.end());
    records_.push_back(record);
  }
  // Noted before the write, so that if it fails, the next Load prefers this record to the older
  // one in the file.
  unwritten_[record.game_id] = record;
  return WriteRecords();
}

bool HandInstallStore::Forget(p2sp::gid game_id) {
  return Drop(game_id, [](const HandInstall&) { return true; });
}

// Drops the record only while it is still equal to |record|; one remembered since for the same
// game with other contents stays.
bool HandInstallStore::ForgetRecord(const HandInstall& record) {
  return Drop(record.game_id, [&](const HandInstall& known) { return known == record; });
}

bool HandInstallStore::Drop(p2sp::gid game_id,
                            const std::function<bool(const HandInstall&)>& drop) {
  std::lock_guard<std::mutex> hold_file(file_mutex_);
  LoadIfChanged();
  {
    std::lock_guard<std::mutex> hold(records_mutex_);
    const auto kept =
        std::remove_if(records_.begin(), records_.end(), [&](const HandInstall& known) {
          return known.game_id == game_id && drop(known);
        });
    // Nothing matched, so the file needs no write and the call counts as done.
    if (kept == records_.end())
      return true;
    records_.erase(kept, records_.end());
  }
  // The empty value stands for a removal. Should the write fail, Load sees the game here and
  // leaves out the file's record, which would otherwise bring it back.
  unwritten_[game_id] = std::nullopt;
  return WriteRecords();
}

void HandInstallStore::ReloadIfChanged() {
  std::lock_guard<std::mutex> hold_file(file_mutex_);
  LoadIfChanged();
}

void HandInstallStore::SetFullNotice(FullNotice notice) {
  std::lock_guard<std::mutex> hold(notice_mutex_);
  full_notice_ = std::move(notice);
}

void HandInstallStore::SetOpenerForTesting(Opener opener) {
  std::lock_guard<std::mutex> hold_file(file_mutex_);
  opener_ = std::move(opener);
}

void HandInstallStore::LoadIfChanged() {
  // read_again_ forces a read even when the file looks the same, since a file that could not be
  // read or moved may become so without a change in its state.
  if (read_again_ || !(CurrentFileState() == file_state_))
    Load();
}

HandInstallStore::FileState HandInstallStore::CurrentFileState() const {
  struct stat st;
  // A file that cannot be looked at gives the default state, so one that stays missing compares
  // equal and is not loaded again at each call.
  if (stat(path_.c_str(), &st) != 0)
    return FileState();
  FileState state;
  state.device = st.st_dev;
  state.inode = st.st_ino;
  state.size = static_cast<unsigned long long>(st.st_size);
  // Seconds and nanoseconds become one number: 5 s and 20 ns give 5000000020. The LL factor keeps
  // the product in 64 bits.
  state.modified_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  state.changed_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
  return state;
}

void HandInstallStore::Complain(const QString& line) {
  // A held file is read again at every look, and without this test the same line would fill the
  // log.
  if (line == complaint_)
    return;
  complaint_ = line;
  qWarning().noquote() << line;
}

// Reads the file and brings it and memory together; file_mutex_ must be held. A good file is
// merged, a missing one is replaced from memory, a damaged one is first renamed, and an unreadable
// one is left alone with writing blocked.
void HandInstallStore::Load() {
  std::string text;
  std::string damage;
  // Taken first: a change while the file is read is found at the next look.
  const FileState before = CurrentFileState();
  FileRead read = ReadRecordsFile(path_, opener_, &text, &damage);
  std::vector<HandInstall> records;
  // An empty file ends up here too, since it holds no JSON dictionary.
  if (read == FileRead::kRead && !ParseHandInstalls(text, &records)) {
    damage = "no records list";
    read = FileRead::kDamaged;
  }
  const QString file = QString::fromStdString(path_);
  held_ = false;
  read_again_ = false;
  file_state_ = before;
  switch (read) {
    case FileRead::kRead: {
      complaint_.clear();
      // The file's records, but for the games this store changed and could
      // not write yet, then those of memory the file lacks.
      const size_t in_file = records.size();
      // Say the file has games 1 and 2, memory has 2 and 3, and unwritten_ holds 1 (removed) and 2
      // (changed). Both file records go, memory adds its 2 and 3, and the result is written. For a
      // game in both places and not in unwritten_, the file's record wins.
      records.erase(std::remove_if(records.begin(), records.end(),
                                   [&](const HandInstall& record) {
                                     return unwritten_.count(record.game_id) > 0;
                                   }),
                    records.end());
      bool same = records.size() == in_file;
      {
        std::lock_guard<std::mutex> hold(records_mutex_);
        for (const HandInstall& kept : records_) {
          if (std::none_of(records.begin(), records.end(),
                           [&](const HandInstall& record) {
                             return record.game_id == kept.game_id;
                           })) {
            records.push_back(kept);
            same = false;
          }
        }
        records_ = std::move(records);
      }
      // Written only when the merge differs from the file, so a plain reread does not cause a
      // write.
      if (!same && !WriteRecords()) {
        qWarning().noquote()
            << QString("the hand install records %1 were not written").arg(file);
      }
      return;
    }
    case FileRead::kMissing:
      complaint_.clear();
      break;
    case FileRead::kUnreadable:
      // Perhaps readable at the next look; till then nothing is written over
      // it.
      held_ = true;
      read_again_ = true;
      Complain(QString("the hand install records %1 %2: the records are kept in memory "
                       "and the file is read again at every look")
                   .arg(file, QString::fromStdString(damage)));
      return;
    case FileRead::kDamaged: {
      bool full = false;
      const std::string aside = SetAside(path_, &full);
      if (aside.empty()) {
        // The damaged file is still at the path, so writing is blocked to preserve it, and the
        // next look tries again to move it.
        held_ = true;
        read_again_ = true;
        // Told once per store, and marked as told only if a notice was set. During the constructor
        // there is none yet, so a later look tells it.
        if (full && !full_told_) {
          std::lock_guard<std::mutex> hold(notice_mutex_);
          if (full_notice_) {
            full_told_ = true;
            // Runs with file_mutex_ and notice_mutex_ held, so the notice must not call back into
            // this store's methods that take them, such as Remember or SetFullNotice: that would
            // deadlock.
            full_notice_(path_);
          }
        }
        Complain(QString("the hand install records %1 (%2) cannot be set aside: "
                         "nothing is written over them")
                     .arg(file, QString::fromStdString(damage)));
        return;
      }
      complaint_.clear();
      qWarning().noquote() << QString(
                                  "the hand install records %1 (%2) were set aside as %3")
                                  .arg(file, QString::fromStdString(damage),
                                       QString::fromStdString(aside));
      // The state taken at the start describes the file just moved away, so it is taken anew for
      // the path.
      file_state_ = CurrentFileState();
      break;
    }
  }
  // No file there now: the records in memory take its place.
  bool empty = false;
  {
    std::lock_guard<std::mutex> hold(records_mutex_);
    empty = records_.empty();
  }
  // With no records in memory no file is created.
  if (!empty && !WriteRecords())
    qWarning().noquote()
        << QString("the hand install records %1 were not written").arg(file);
}

// Writes the whole list; file_mutex_ must be held and records_mutex_ must not, as it is taken
// here.
bool HandInstallStore::WriteRecords() {
  if (held_)
    return false;
  std::vector<HandInstall> records;
  {
    std::lock_guard<std::mutex> hold(records_mutex_);
    // Copied under the lock so that formatting and disk work happen outside it and readers need
    // not wait for them.
    records = records_;
  }
  const size_t slash = path_.rfind('/');
  // A bare file name, or one directly under "/", has no folder to create.
  if (slash != std::string::npos && slash > 0)
    QDir().mkpath(QString::fromStdString(path_.substr(0, slash)));
  const bool written =
      platform::ReplaceFileContents(path_, FormatHandInstalls(records), kFileMode) ==
      platform::kErrorSuccess;
  // Taken again so that the next look does not mistake this store's own write for a change by
  // others.
  file_state_ = CurrentFileState();
  // The write held the full list, so it covers every noted change and removal. After a failure the
  // notes stay for the next Load.
  if (written)
    unwritten_.clear();
  return written;
}

QString HandInstallFilePath() {
  return ProgramFolder() + "/config/hand_installs.json";
}

QString HandInstallsFullText(const QString& path) {
  // The first arg fills both places of %1, the file and its ".damaged" name; the second puts 10
  // for %2, the number of names SetAside tries.
  return QString(
             "等待安装的游戏记录无法保存：记录文件 %1 已损坏，它旁边已有 %2 "
             "个移开的损坏文件（%1.damaged "
             "等）。请删除这些文件，之后程序会重新保存记录。")
      .arg(path)
      .arg(kSetAsideNames);
}

// Callers share one store as long as any of them holds it.
std::shared_ptr<HandInstallStore> ProgramHandInstalls() {
  return HandInstallStore::Shared(HandInstallFilePath().toStdString());
}
