#include "cvgame30/hand_install.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include <QDir>

#include "base/algorithm/json/json_reader.h"
#include "base/algorithm/json/json_writer.h"
#include "base/values.h"
#include "cvgame30/program_folder.h"
#include "platform/read_whole_file.h"
#include "platform/replace_file_contents.h"

namespace {

const char kListKey[] = "hand_installs";
const char kGameKey[] = "game";
const char kPackageKey[] = "package";
const char kFolderKey[] = "folder";
const char kSetupKey[] = "setup";
const char* const kSetupNames[] = {"setup", "setup.exe", "install.exe"};
constexpr mode_t kFileMode = 0600;

// Serialises the read-modify-write of every store of the process.
std::mutex& ChangeMutex() {
  static std::mutex mutex;
  return mutex;
}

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

HandInstallStore::HandInstallStore(std::string path) : path_(std::move(path)) {}

std::vector<HandInstall> HandInstallStore::All() const {
  std::string text;
  std::vector<HandInstall> records;
  if (!platform::ReadWholeFile(path_, &text) || !ParseHandInstalls(text, &records)) {
    records.clear();
  }
  return records;
}

bool HandInstallStore::Find(p2sp::gid game_id, HandInstall* record) const {
  for (const HandInstall& known : All()) {
    if (known.game_id == game_id) {
      *record = known;
      return true;
    }
  }
  return false;
}

bool HandInstallStore::Remember(const HandInstall& record) {
  std::lock_guard<std::mutex> hold(ChangeMutex());
  std::vector<HandInstall> records = All();
  records.erase(std::remove_if(records.begin(), records.end(),
                               [&](const HandInstall& known) {
                                 return known.game_id == record.game_id;
                               }),
                records.end());
  records.push_back(record);
  return Write(records);
}

bool HandInstallStore::Forget(p2sp::gid game_id) {
  std::lock_guard<std::mutex> hold(ChangeMutex());
  std::vector<HandInstall> records = All();
  const auto kept =
      std::remove_if(records.begin(), records.end(),
                     [&](const HandInstall& known) { return known.game_id == game_id; });
  if (kept == records.end())
    return true;
  records.erase(kept, records.end());
  return Write(records);
}

bool HandInstallStore::Write(const std::vector<HandInstall>& records) {
  const size_t slash = path_.rfind('/');
  if (slash != std::string::npos && slash > 0)
    QDir().mkpath(QString::fromStdString(path_.substr(0, slash)));
  return platform::ReplaceFileContents(path_, FormatHandInstalls(records), kFileMode) ==
         platform::kErrorSuccess;
}

QString HandInstallFilePath() {
  return ProgramFolder() + "/config/hand_installs.json";
}
