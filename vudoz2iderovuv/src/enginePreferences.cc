/*
 * Turns the host's start record and a few facts about the machine into dictionary entries, then
 * answers typed getters and builds file paths and URLs from them. The object itself holds only a
 * dictionary pointer and a category; the values live in the shared dictionary. init() does the
 * filling and goes through the same setters that callers use. Folder lookups depend on it too: a
 * cache folder it stores moves the cache, seed, bbm and task folders, while getSeedUrl() needs the
 * URL prefix it stores.
 */
#include "enginePreferences.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "base/base_paths.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/string_number_conversions.h"
#include "base/time.h"
#include "base/utf_string_conversions.h"
#include "base/win/registry.h"
#include "base/win/windows_version.h"
#include "engineDictionary.h"
#include "engineHelper.h"
#include "engineVersion.h"
#include "engineWinSockHelper.h"

namespace Engine {

const char Preferences::kCategory[] = "settings";
const char Preferences::kKeyPrefix[] = "Engine::Preferences::";
const char Preferences::kCacheDirectoryKey[] = "CACHE_DIRECTORY";
const base::char16 Preferences::kNetTypeRegistryKey[] = u"SOFTWARE\\CRVN\\Quillon.exe";
const base::char16 Preferences::kNetTypeRegistryValue[] = u"Net-Type";
const char Preferences::kDataFolderName[] = "quillon";

namespace {

const char kGameIdPairValue[] = "setting/gameid";
const char kSeedSaveDirPairValue[] = "setting/seed_save_dir";
// The three fallbacks below stand in when the machine gives no answer, so the matching preference
// holds a fixed text rather than an empty one.
const char kNoLocalIp[] = "0.0.0.0";
const char kNoNetcardMac[] = "1234567890";
const char kNoNetType[] = "0";

// One row per kind. The kind is an int rather than a DirKind so that the closing row can hold -1,
// which no DirKind uses. The extension is null for the cache root, so code that appends it must
// rule that row out first.
struct DirEntry {
  int kind;
  const base::char16* folder;
  const base::char16* extension;
};

// Closed by a row of kind -1.
const DirEntry kDirTable[] = {
    {Preferences::DIR_CACHE, u"cvd", nullptr},
    {Preferences::DIR_SEED, u"seed", u".xml"},
    {Preferences::DIR_BBM, u"bbm", u".bbm"},
    {Preferences::DIR_TASK, u"task", u".xml"},
    {Preferences::DIR_LOG, u"log", u".log"},
    {Preferences::DIR_DUMP, u"dump", u".dmp"},
    {-1, nullptr, nullptr},
};

// Linear search up to the closing row; null for a kind without a row, -1 included.
const DirEntry* FindDirEntry(int kind) {
  for (const DirEntry* entry = kDirTable; entry->kind != -1; ++entry) {
    if (entry->kind == kind)
      return entry;
  }
  return nullptr;
}

// Building a std::string from a null pointer is undefined, so null is turned into empty text here.
std::string Text(const char* text) {
  return text ? std::string(text) : std::string();
}

Preferences::ServerList CopyServers(const P2SPServerParam* servers, int32_t count) {
  return Preferences::AddressedServers(servers, count);
}

// The clock value of a new session identifier: Time::Now, which counts whole
// milliseconds, moved on by a microsecond when an earlier session of this
// process already took that value, so that every start gets its own.
int64 SessionClock() {
  // Shared by the whole process, so it outlives any one Preferences object. Relaxed order is
  // enough because no other data is published through this counter.
  static std::atomic<int64> last_value(0);
  const int64 now = base::Time::Now().ToInternalValue();
  int64 last = last_value.load(std::memory_order_relaxed);
  int64 value;
  do {
    // With last at 5000000, a start that reads 5000000 again gets 5000001; a clock set back to
    // 4000000 also gets 5000001, so values keep rising. When another thread stores first, or the
    // weak exchange fails by chance, last is reloaded and the maximum is taken again.
    value = std::max(now, last + 1);
  } while (!last_value.compare_exchange_weak(last, value, std::memory_order_relaxed));
  return value;
}

}  // namespace

// static
Preferences::ServerList Preferences::AddressedServers(const P2SPServerParam* servers,
                                                      int32_t count) {
  ServerList list;
  // A null pointer or a count of 0 or less ends the loop before anything is read. The kept servers
  // stay in their order, duplicates included.
  for (int32_t i = 0; servers && i < count; ++i) {
    if (servers[i].ip != 0)
      list.push_back(servers[i]);
  }
  return list;
}

Preferences::Preferences(const std::string& category)
    : dictionary_(SettingsDictionary::acquire()), category_(category) {}

Preferences::~Preferences() {
  DCHECK(dictionary_);
  // Gives back the hold taken in the constructor. The accessors all go through this pointer, so
  // none may run during or after this.
  SettingsDictionary::release(dictionary_);
  dictionary_ = nullptr;
}

void Preferences::init(const EngineParams* params) {
  DCHECK(params);
  if (!params)
    return;

  int game_id = -1;
  // Set again on failure, so that whatever the call may have left in the variable is not stored.
  if (!getPairValueInt(kGameIdPairValue, &game_id))
    game_id = -1;
  set_game_id(game_id);

  set_listen_port(params->listen_port);
  set_max_download_speed(params->max_download_speed);
  set_max_upload_speed(params->max_upload_speed);
  set_start_p2p_throttler(params->start_p2p_throttler);
  set_max_downloading_task(params->max_downloading_task);
  set_task_http_connections(params->task_http_connections);

  set_seed_url_prefix(Text(params->seed_url_prefix));
  set_save_path_utf8(Text(params->save_path_utf8));

  // Stored in the empty category, where getDirectory() looks for it. When the pair value is absent
  // nothing is written, so an override from an earlier run stays in force.
  std::string seed_save_dir;
  if (_engineGetPairValueString(kSeedSaveDirPairValue, &seed_save_dir))
    setCategoryString(std::string(), kCacheDirectoryKey, seed_save_dir);

  set_log_file_url(Text(params->log_file_url));
  set_log_file_part_name(Text(params->log_file_part_name));
  set_minidump_file_url(Text(params->minidump_file_url));
  set_minidump_file_part_name(Text(params->minidump_file_part_name));

  // These two are fixed here and do not come from the start record; a later init() puts them back
  // to these values.
  set_max_piece_retrys(10);
  set_need_use_p2p(1);

  set_cis_list(CopyServers(params->cis_list, params->cis_count));
  set_tunnel_list(CopyServers(params->tunnel_list, params->tunnel_count));

  // The address comes first because the MAC lookup takes it as its argument; with no address
  // found, the lookup is made with the fallback text.
  std::string local_ip = WinSockHelper::getLocalIp();
  if (local_ip.empty())
    local_ip = kNoLocalIp;
  std::string netcard_mac = WinSockHelper::getMacAddress(local_ip);
  if (netcard_mac.empty())
    netcard_mac = kNoNetcardMac;
  const std::string client_id = engineGetClientIdString();
  set_netcard_mac(netcard_mac);
  set_local_ip(local_ip);
  set_client_id(client_id);

  // The client identifier followed by the clock value in decimal: "AB" and 5000001 give
  // "AB5000001".
  set_sid(client_id + base::Int64ToString(SessionClock()));

  std::unique_ptr<FileVersionInfo> version(
      FileVersionInfo::CreateFileVersionInfoForCurrentModule());
  set_moudle_version(moduleVersionOf(version.get()));

  set_win_version(base::IntToString(base::win::GetWindowsVersion()));

  set_net_type(readNetType());
}

// Typed preferences ------------------------------------------------------------

template <typename T>
bool Preferences::getPreference(const char* name, T* value) {
  // For the category "settings" and the name "game_id", this reads the key
  // "Engine::Preferences::game_id".
  return dictionary_->getValue(category_, std::string(kKeyPrefix) + name, value);
}

template <typename T>
void Preferences::setPreference(const char* name, const T& value) {
  dictionary_->setValue(category_, std::string(kKeyPrefix) + name, value);
}

// The method name is also the stored key, through #name. Renaming an accessor therefore changes
// the key, and code that spells out the old key no longer finds the value.
#define ENGINE_PREFERENCE(Type, name)               \
  bool Preferences::name(Type* value) {             \
    return getPreference(#name, value);             \
  }                                                 \
  void Preferences::set_##name(const Type& value) { \
    setPreference(#name, value);                    \
  }

// Each type must match the declaration in the class. Getter and setter share it, which matters
// because a getter fails on an entry of another type.
ENGINE_PREFERENCE(int, game_id)
ENGINE_PREFERENCE(unsigned short, listen_port)
ENGINE_PREFERENCE(unsigned int, max_download_speed)
ENGINE_PREFERENCE(unsigned int, max_upload_speed)
ENGINE_PREFERENCE(unsigned int, start_p2p_throttler)
ENGINE_PREFERENCE(unsigned int, max_downloading_task)
ENGINE_PREFERENCE(unsigned int, task_http_connections)
ENGINE_PREFERENCE(std::string, seed_url_prefix)
ENGINE_PREFERENCE(std::string, save_path_utf8)
ENGINE_PREFERENCE(std::string, log_file_url)
ENGINE_PREFERENCE(std::string, log_file_part_name)
ENGINE_PREFERENCE(std::string, minidump_file_url)
ENGINE_PREFERENCE(std::string, minidump_file_part_name)
ENGINE_PREFERENCE(int, max_piece_retrys)
ENGINE_PREFERENCE(int, need_use_p2p)
ENGINE_PREFERENCE(std::string, local_ip)
ENGINE_PREFERENCE(std::string, netcard_mac)
ENGINE_PREFERENCE(std::string, client_id)
ENGINE_PREFERENCE(std::string, sid)
ENGINE_PREFERENCE(std::string, moudle_version)
ENGINE_PREFERENCE(std::string, win_version)
ENGINE_PREFERENCE(std::string, net_type)

#undef ENGINE_PREFERENCE

bool Preferences::getServerList(const char* name, ServerList* value) {
  boost::any held;
  if (!value ||
      !dictionary_->getBoostAnyPtr(category_, std::string(kKeyPrefix) + name, &held))
    return false;
  // The pointer form of any_cast gives null for a wrong type where the reference form would throw.
  // The output is assigned only after this check.
  const ServerList* list = boost::any_cast<ServerList>(&held);
  if (!list) {
    // Only a host storing a pair value under this key can put anything else
    // here; that is refused rather than thrown into the engine's threads.
    DCHECK(list) << kKeyPrefix << name << " holds no server list";
    return false;
  }
  *value = *list;
  return true;
}

void Preferences::setServerList(const char* name, const ServerList& value) {
  const boost::any held(value);
  dictionary_->setBoostAnyPtr(category_, std::string(kKeyPrefix) + name, &held);
}

bool Preferences::cis_list(ServerList* value) {
  // The name is written out in both accessors of a list and must be the same in each, since no
  // macro ties them together.
  return getServerList("cis_list", value);
}

void Preferences::set_cis_list(const ServerList& value) {
  setServerList("cis_list", value);
}

bool Preferences::tunnel_list(ServerList* value) {
  return getServerList("tunnel_list", value);
}

void Preferences::set_tunnel_list(const ServerList& value) {
  setServerList("tunnel_list", value);
}

// Generic entries ----------------------------------------------------------------

bool Preferences::getCategoryString(const std::string& category,
                                    std::string key,
                                    std::string* out) {
  // The key is passed on without kKeyPrefix, here and in the generic entries below. To reach a
  // typed preference this way, a caller needs its category and its full prefixed key.
  return dictionary_->getValue(category, key, out);
}

void Preferences::setCategoryString(const std::string& category,
                                    std::string key,
                                    const std::string& value) {
  dictionary_->setValue(category, key, value);
}

bool Preferences::getValue(const std::string& category,
                           const std::string& key,
                           int* value) {
  return dictionary_->getValue(category, key, value);
}

void Preferences::setValue(const std::string& category,
                           const std::string& key,
                           int value) {
  dictionary_->setValue(category, key, value);
}

bool Preferences::getValue(const std::string& category,
                           const std::string& key,
                           void** value) {
  return dictionary_->getValue(category, key, value);
}

void Preferences::setValue(const std::string& category,
                           const std::string& key,
                           void* value) {
  dictionary_->setValue(category, key, value);
}

bool Preferences::getBoostAnyPtr(const std::string& category,
                                 const std::string& key,
                                 boost::any* value) {
  return dictionary_->getBoostAnyPtr(category, key, value);
}

void Preferences::setBoostAnyPtr(const std::string& category,
                                 const std::string& key,
                                 const boost::any* value) {
  dictionary_->setBoostAnyPtr(category, key, value);
}

// Folders ------------------------------------------------------------------------

base::FilePath Preferences::dataDirectory() {
  base::FilePath base_folder;
  bool ok = base::PathService::Get(base::DIR_COMMON_APPDATA, &base_folder);
  // The module folder gets no "quillon" level: the result ends in "quillon/cvd" in the first case
  // and in just "cvd" in the second.
  if (ok)
    base_folder = base_folder.AppendASCII(kDataFolderName);
  else
    ok = base::PathService::Get(base::DIR_MODULE, &base_folder);
  DCHECK(ok);
  return base_folder.Append(FindDirEntry(DIR_CACHE)->folder);
}

base::FilePath Preferences::getDirectory(DirKind kind) {
  const DirEntry* entry = FindDirEntry(kind);
  if (!entry)
    return base::FilePath();
  // With the override "/data/q", DIR_SEED gives "/data/q/0/seed", while DIR_LOG stays at
  // dataDirectory() + "log". The recursion is one level deep, as the DIR_CACHE case does not call
  // back.
  switch (kind) {
    case DIR_CACHE: {
      std::string override_folder;
      if (getCategoryString(std::string(), kCacheDirectoryKey, &override_folder))
        return base::FilePath(base::UTF8ToWide(override_folder));
      return dataDirectory();
    }
    case DIR_SEED:
    case DIR_BBM:
    case DIR_TASK:
      return getDirectory(DIR_CACHE)
          .AppendASCII(base::IntToString(0))
          .Append(entry->folder);
    case DIR_LOG:
    case DIR_DUMP:
      return dataDirectory().Append(entry->folder);
  }
  return base::FilePath();
}

base::FilePath Preferences::getFilePath(DirKind kind, const std::string& name) {
  // The cache row has a null extension, which must not reach the string addition at the end.
  if (kind == DIR_CACHE) {
    NOTREACHED();
    return base::FilePath();
  }
  const DirEntry* entry = FindDirEntry(kind);
  // The explicit length 2 keeps the zero byte in the search set; without it the string would end
  // at that byte and only '/' would be looked for.
  if (!entry || name.find_first_of(std::string("/\0", 2)) != std::string::npos)
    return base::FilePath();
  return getDirectory(kind).Append(base::UTF8ToWide(name) + entry->extension);
}

std::string Preferences::getSeedUrl(const std::string& name) {
  std::string url;
  // A prefix must have been stored before, as init() does. It has to bring its own final slash,
  // since none is added: "p/" and "ab" give "p/0/ab.xml".
  const bool ok = seed_url_prefix(&url);
  DCHECK(ok);
  url += base::IntToString(0);
  url += "/";
  url += name;
  url += ".xml";
  return url;
}

// Identity values ------------------------------------------------------------------

// static
std::string Preferences::moduleVersionOf(FileVersionInfo* info) {
  // init() passes the result of the version lookup straight in, so null is accepted here. The
  // record stays the caller's to delete.
  if (!info)
    return std::string();
  return base::WideToUTF8(info->file_version());
}

// static
std::string Preferences::readNetType() {
  base::win::RegistryKey key(HKEY_CURRENT_USER, kNetTypeRegistryKey, KEY_READ);
  base::string16 text;
  // A return of 0 means success. Text is tried first; empty text falls through to the integer read
  // and, if that fails, to "0".
  if (key.ReadValue(kNetTypeRegistryValue, &text) == 0 && !text.empty())
    return base::WideToUTF8(text);
  DWORD number = 0;
  if (key.ReadValueDW(kNetTypeRegistryValue, &number) == 0)
    return base::IntToString(static_cast<int>(number));
  // The cast above makes large values negative: 0xFFFFFFFF is reported as "-1".
  return kNoNetType;
}

}  // namespace Engine
