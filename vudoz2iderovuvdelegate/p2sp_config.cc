/*
 * Holds the configuration and the per-game values as text in one process-wide map, and turns them
 * into settings and start_params records and back. The map starts with built-in values, which the
 * setters overwrite; numbers are parsed only on loading. The ping, cis and tunnel lists are kept
 * as JSON text and written through store_config_value, because set_config_value asserts that an id
 * is not list-valued. First use of the map also runs the crash-dump set-up, and a new dump folder
 * is passed on to a hook. Two locks are involved, and neither is held while a hook runs.
 */
#include "vudoz2iderovuvdelegate/p2sp_config.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/algorithm/json/json_reader.h"
#include "base/algorithm/json/json_writer.h"
#include "base/logging.h"
#include "base/synchronization/lock.h"
#include "base/values.h"
#include "platform/folders.h"
#include "vudoz2iderovuvdelegate/p2sp_utils.h"

namespace p2sp {

namespace {

// The paths appended to this below begin with a slash, so the address needs none at its end.
const char kServer[] = QUILLON_P2SP_SERVER_URL;

// The built-in value of configuration |id|.
std::string DefaultValue(int id) {
  // Runs inside the Store constructor, so nothing here may read the store: its static object is
  // still being made.
  const std::string server = kServer;
  switch (id) {
    case k_config_client_guid:
      return "5C2D8E41-a7B3-4F06-9d1E-2B7C4A90e3F8";
    case k_config_product_name:
      return "Corvina游戏";
    case k_config_window_handle_prop_name:
      return "__CVGAME_WINDOW_HANDLE_PORP_NAME__";
    case k_config_global_value_name_prefix:
      return "__CVGAME_GLOBAL_VALUE_NAME_PREFIX__";
    case k_config_dump_prefix_filename:
      return "__CVGAME_DUMP_PREFIX_FILENAME__";
    case k_config_dump_saved_path:
      return "__CVGAME_DUMP_SAVED_PATH__";
    case k_config_bugreport_name:
      return "__CVGAME_BUGREPORT_NAME__";
    case k_config_dump_upload_url_name:
      return "__CVGAME_DUMP_UPLOAD_URL__";
    case k_config_dump_name_separator:
      return "_";
    case k_config_dump_extension:
      return ".dmp";
    case k_config_url_argument:
      return "url";
    case k_config_path_argument:
      return "path";
    case k_config_bugreport_exe:
      return "CvgameBugreport";
    case k_config_engine_dll:
      return "libzarnith3.so";
    case k_config_registry_root:
      return "2147483649";
    case k_config_registry_path:
      return "Software\\Corvina Platform Client\\Quillon";
    case k_config_clientid_value:
      return "clientid";
    case k_config_config_dir:
      return "./config";
    case k_config_minidump_dir:
      return "./minidump";
    case k_config_partial_extension:
      return ".ql";
    case k_config_bbm_extension:
      return ".bbm";
    case k_config_p2sp_xml_url:
      return server + "/p2sp_n/p2sp.xml";
    case k_config_p2sp_xml_name:
      return "p2sp.xml";
    case k_config_game_list_name:
      return "p2sp_game_list.xml";
    case k_config_index_xml_name:
      return "index.xml";
    case k_config_update_engine_dll_url:
      return server + "/p2sp_file/update_p2spclient/";
    case k_config_base_seed_url:
      return server + "/p2sp_n/";
    case k_config_upload_file_log_url:
      return server + "/upload_file_log.php";
    case k_config_upload_file_minidump:
    case k_config_bugreport_upload_url:
      return server + "/upload_file_minidump.php";
    case k_config_listen_port:
      return "9000";
    case k_config_default_save_path:
      // Worked out once, when the store is made; a later change of the data folder does not reach
      // it.
      return platform::DataHome() + "/crvn";
    case k_config_max_download_speed:
      // LoadSettingsInto repeats the numeric defaults as fallbacks for text that is no number, so
      // a change here belongs there too.
      return "5242880";
    case k_config_max_download_task_num:
      return "10";
    case k_config_max_upload_speed:
      return "1048576";
    case k_config_min_use_p2p_size:
      return "209715200";
    case k_config_game_list_url:
      return server + "/p2sp_n/p2sp_game_list.xml";
    case k_config_game_task_list_url:
      return server + "/p2sp_n/";
    case k_config_beacon_url:
      return server + "/__qls.gif";
    case k_config_download_list_file:
      return "config/m0.xml";
    case k_config_reserved_49:
      return "5";
    case k_config_task_http_connections:
      return "5";
    case k_config_log_file_part_name:
      return "log_file";
    case k_config_minidump_file_part_name:
      return "minidump_file";
    case k_config_max_active_downloads:
      return "3";
    case k_config_updater_exe_url:
      return server + "/p2sp_file/update_p2spclient/update_client/cvgame_update";
    case k_config_updater_xml_url:
      return server + "/p2sp_file/update_p2spclient/update_client/cvgame_update.xml";
    default:
      return std::string();  // 1, 26 to 31, and the lists 33, 34, 47
  }
}

// The crash-dump set-up and whether the store already exists, guarded by
// g_setup_mutex (constant-initialised, so usable from any static context).
std::mutex g_setup_mutex;
// Both hooks may be null, which means there is nothing to call.
crash_dump_setup_function g_crash_dump_setup = nullptr;
crash_dump_folder_function g_crash_dump_folder = nullptr;
// Set at the first use of the store and never cleared; set_crash_dump_setup reads it to tell
// whether that moment has passed.
bool g_store_created = false;

// The map, its lock and the list-valued ids.
class Store {
 public:
  Store() : list_ids_{k_config_cis, k_config_tunnel, k_config_ping} {
    // Every id below k_config_count gets an entry, even if its text is empty. A lookup of such an
    // id therefore succeeds, and callers that need content must test for empty text as well.
    for (int id = 0; id < k_config_count; ++id)
      values_[ConfigKey(id)] = DefaultValue(id);
  }

  // Configuration 19 is kept as "config/19" and value 29 of game 8 as "game/8/29"; the prefixes
  // keep the two kinds apart in one map.
  static std::string ConfigKey(int id) {
    return "config/" + string_conversions::toString(id);
  }
  static std::string GameKey(int gid, int id) {
    return "game/" + string_conversions::toString(gid) + "/" +
           string_conversions::toString(id);
  }

  void Set(const std::string& key, const std::string& value) {
    base::AutoLock hold(lock_);
    values_[key] = value;
  }

  // Copies the text out under the lock, so no reference into the map escapes. When the key is
  // missing, |value| keeps what it held.
  bool Get(const std::string& key, std::string* value) {
    base::AutoLock hold(lock_);
    auto it = values_.find(key);
    if (it == values_.end())
      return false;
    *value = it->second;
    return true;
  }

  bool IsListValued(int id) {
    base::AutoLock hold(lock_);
    for (int list_id : list_ids_) {
      if (list_id == id)
        return true;
    }
    return false;
  }

  // Copies the whole map at one moment. The order is that of the keys as text, so "config/10"
  // comes before "config/2".
  void GetAll(std::vector<std::pair<std::string, std::string>>* values) {
    base::AutoLock hold(lock_);
    values->assign(values_.begin(), values_.end());
  }

 private:
  base::Lock lock_;
  std::map<std::string, std::string> values_;
  // Fixed at construction: the ids whose text is a JSON document rather than a plain value.
  const std::vector<int> list_ids_;
};

// Runs the crash-dump set-up once, the first time the store is used. It
// runs after the store exists, so the set-up may read the store.
void RunCrashDumpSetupOnce() {
  crash_dump_setup_function setup;
  {
    std::lock_guard<std::mutex> hold(g_setup_mutex);
    if (g_store_created)
      return;
    // Set before the set-up is called: the set-up may use the store, which leads back here, and
    // must then find the work done.
    g_store_created = true;
    setup = g_crash_dump_setup;
  }
  // Called after the mutex is released. A set-up that reads the store would otherwise lock the
  // same non-recursive mutex again and hang.
  if (setup)
    setup();
}

Store& TheStore() {
  // Made on first use and never deleted, so code running during process exit can still use it. The
  // set-up is run by the next line and not by the constructor, since it may call TheStore itself.
  static Store* store = new Store;
  RunCrashDumpSetupOnce();
  return *store;
}

// Tells the crash-dump hand-off a new dump folder (configuration 19).
void NotifyDumpFolder(int id, const std::string& value) {
  if (id != k_config_minidump_dir)
    return;
  // The pointer is copied under the mutex and called outside it, so the hook may use the store or
  // replace itself.
  crash_dump_folder_function notify;
  {
    std::lock_guard<std::mutex> hold(g_setup_mutex);
    notify = g_crash_dump_folder;
  }
  if (notify)
    notify(value);
}

// A missing value reads as empty text, which StoredInt then turns into its fallback.
std::string StoredText(int id) {
  std::string value;
  get_config_value(id, &value);
  return value;
}

int StoredInt(int id, int fallback) {
  return string_conversions::parseInt(StoredText(id), fallback);
}

void LoadText(int id, std::string* field) {
  get_config_value(id, field);
}

// Stores |value| as configuration |id| unless the store holds one already.
void StoreIfAbsent(int id, const std::string& value) {
  // The built-in values count as present, so for an id below k_config_count this changes nothing;
  // an empty stored text counts as well.
  std::string existing;
  if (!get_config_value(id, &existing))
    set_config_value(id, value);
}

// Written as a template because settings and start_params both have these fields; a field renamed
// in one of them must be renamed in the other.
template <typename Record>
void LoadSettingsInto(Record* r) {
  LoadText(k_config_update_engine_dll_url, &r->update_engine_dll_url_);
  LoadText(k_config_base_seed_url, &r->base_seed_url_);
  LoadText(k_config_upload_file_log_url, &r->upload_file_log_url_);
  LoadText(k_config_upload_file_minidump, &r->upload_file_minidump_);
  r->listen_port_ = static_cast<int16_t>(StoredInt(k_config_listen_port, 9000));
  LoadText(k_config_default_save_path, &r->default_save_path_);
  r->max_download_speed_ = StoredInt(k_config_max_download_speed, 5242880);
  r->max_download_task_num_ = StoredInt(k_config_max_download_task_num, 10);
  r->max_upload_speed_ = StoredInt(k_config_max_upload_speed, 1048576);
  r->min_use_p2p_size_ = StoredInt(k_config_min_use_p2p_size, 209715200);
  LoadText(k_config_game_list_url, &r->game_list_);
  LoadText(k_config_game_task_list_url, &r->game_task_list_url_);
  LoadText(k_config_beacon_url, &r->url_);
  // The three list loaders add to what the record holds and do not clear it. Loading twice into
  // one record would double its servers, so start with a fresh one.
  load_ping_map(&r->ping_);
  load_cis_list(&r->cis_);
  load_tunnel_list(&r->tunnel_);
}

void LoadServerList(int id, server_list* servers) {
  std::string json;
  // Empty text is the built-in state of a list and means no servers, so it is not handed to the
  // parser.
  if (get_config_value(id, &json) && !json.empty())
    server_list_from_json(json, servers);
}

}  // namespace

// The common path for plain and list-valued ids, without the check that set_config_value makes.
// The hook is told after the value is stored, so it already sees the new folder if it reads the
// store.
void store_config_value(int id, const std::string& value) {
  TheStore().Set(Store::ConfigKey(id), value);
  NotifyDumpFolder(id, value);
}

void store_game_value(int gid, int id, const std::string& value) {
  TheStore().Set(Store::GameKey(gid, id), value);
}

// For plain values only. Lists go through their save functions, which write JSON that the loaders
// can parse.
void set_config_value(int id, const std::string& value) {
  DCHECK(!TheStore().IsListValued(id));
  store_config_value(id, value);
}

// True means that the key exists, not that its text is non-empty.
bool get_config_value(int id, std::string* value) {
  return TheStore().Get(Store::ConfigKey(id), value);
}

void set_game_value(int gid, int id, const std::string& value) {
  // The list ids are barred for games too, although game values have keys of their own.
  DCHECK(!TheStore().IsListValued(id));
  store_game_value(gid, id, value);
}

bool get_game_value(int gid, int id, std::string* value) {
  return TheStore().Get(Store::GameKey(gid, id), value);
}

void get_all_values(std::vector<std::pair<std::string, std::string>>* values) {
  TheStore().GetAll(values);
}

// Writes a record back in two ways: the URLs, the port and the lists replace what is stored, while
// the save path, the speed limits, the task number and the P2P size are stored only when absent.
void save_settings(const settings& r) {
  set_config_value(k_config_update_engine_dll_url, r.update_engine_dll_url_);
  set_config_value(k_config_base_seed_url, r.base_seed_url_);
  set_config_value(k_config_upload_file_log_url, r.upload_file_log_url_);
  set_config_value(k_config_upload_file_minidump, r.upload_file_minidump_);
  set_config_value(k_config_listen_port, string_conversions::toString(r.listen_port_));
  // The user's choices (and the built-in values) win over the server's.
  StoreIfAbsent(k_config_default_save_path, r.default_save_path_);
  StoreIfAbsent(k_config_max_download_speed,
                string_conversions::toString(r.max_download_speed_));
  StoreIfAbsent(k_config_max_download_task_num,
                string_conversions::toString(r.max_download_task_num_));
  StoreIfAbsent(k_config_max_upload_speed,
                string_conversions::toString(r.max_upload_speed_));
  StoreIfAbsent(k_config_min_use_p2p_size,
                string_conversions::toString(r.min_use_p2p_size_));
  set_config_value(k_config_game_list_url, r.game_list_);
  set_config_value(k_config_game_task_list_url, r.game_task_list_url_);
  set_config_value(k_config_beacon_url, r.url_);
  save_ping_map(r.ping_);
  save_cis_list(r.cis_);
  save_tunnel_list(r.tunnel_);
}

void load_settings(settings* record) {
  LoadSettingsInto(record);
}

void load_start_params(start_params* record) {
  LoadSettingsInto(record);
  // These four are read for start_params alone; the plain settings record does not receive them.
  record->reserved_49_ = StoredInt(k_config_reserved_49, 5);
  record->task_http_connections_ = StoredInt(k_config_task_http_connections, k_default_task_http_connections);
  LoadText(k_config_log_file_part_name, &record->log_file_part_name_);
  LoadText(k_config_minidump_file_part_name, &record->minidump_file_part_name_);
}

void save_ping_map(const ping_map& ping) {
  base::DictionaryValue dictionary;
  for (const auto& entry : ping) {
    // Each dot of a name nests one dictionary deeper; a name nesting deeper
    // than the reader goes would make the whole stored map unreadable.
    const size_t depth = 2 + std::count(entry.first.begin(), entry.first.end(), '.');
    if (depth > static_cast<size_t>(base::JsonReader::kStackLimit)) {
      LOG(WARNING) << "A ping setting named with " << depth - 2 << " dots is not stored";
      continue;
    }
    // SetString treats dots as a path: "a.b" becomes a dictionary "a" holding "b". With the root
    // and the value that is a depth of 3, as computed above.
    dictionary.SetString(entry.first, entry.second);
  }
  std::string json;
  base::JsonWriter::Write(&dictionary, true, &json);
  store_config_value(k_config_ping, json);
}

// Leaves |ping| as it is when nothing is stored or the text is not a JSON dictionary.
void load_ping_map(ping_map* ping) {
  std::string json;
  if (!get_config_value(k_config_ping, &json) || json.empty())
    return;
  std::unique_ptr<base::Value> root(base::JsonReader::Read(json, false));
  if (!root || root->GetType() != base::Value::TYPE_DICTIONARY)
    return;
  const auto* dictionary = static_cast<const base::DictionaryValue*>(root.get());
  for (auto key = dictionary->begin_keys(); key != dictionary->end_keys(); ++key) {
    std::string value;
    dictionary->GetStringWithoutPathExpansion(*key, &value);
    // insert does not overwrite, so an entry already in the caller's map wins over the stored one.
    ping->insert(std::make_pair(*key, value));
  }
}

std::string server_list_to_json(const server_list& servers) {
  base::ListValue list;
  for (size_t i = 0; i < servers.size(); ++i) {
    auto* entry = new base::DictionaryValue;
    entry->SetInteger("id", servers[i].id);
    // The dictionary holds signed 32-bit integers, so an address in the upper half is stored as a
    // negative number: 4294967295 becomes -1. server_list_from_json casts it back to the same
    // bits.
    entry->SetInteger("ip", static_cast<int32_t>(servers[i].ip));
    entry->SetInteger("port", servers[i].port);
    entry->SetInteger("isp", servers[i].isp);
    // The list takes ownership of the entry, which is why nothing deletes it here.
    list.Set(i, entry);
  }
  std::string json;
  base::JsonWriter::Write(&list, true, &json);
  return json;
}

// Appends to |servers|. Text that is not a JSON list adds nothing, and elements that are not
// dictionaries are skipped without losing the others.
void server_list_from_json(const std::string& json, server_list* servers) {
  std::unique_ptr<base::Value> root(base::JsonReader::Read(json, false));
  if (!root || root->GetType() != base::Value::TYPE_LIST)
    return;
  for (base::Value* element : *static_cast<const base::ListValue*>(root.get())) {
    if (element->GetType() != base::Value::TYPE_DICTIONARY)
      continue;
    const auto* entry = static_cast<const base::DictionaryValue*>(element);
    // A member that is missing or not an integer leaves its zero, so an incomplete entry is still
    // added.
    int id = 0, ip = 0, port = 0, isp = 0;
    entry->GetInteger("id", &id);
    entry->GetInteger("ip", &ip);
    entry->GetInteger("port", &port);
    entry->GetInteger("isp", &isp);
    P2SPServerParam server;
    server.id = id;
    server.ip = static_cast<uint32_t>(ip);
    // Keeps the low 16 bits only: a stored 65616 would become port 80.
    server.port = static_cast<uint16_t>(port);
    server.isp = isp;
    servers->push_back(server);
  }
}

void save_cis_list(const server_list& servers) {
  // Goes to store_config_value directly, because the assertion in set_config_value would fail for
  // a list id.
  store_config_value(k_config_cis, server_list_to_json(servers));
}

void save_tunnel_list(const server_list& servers) {
  store_config_value(k_config_tunnel, server_list_to_json(servers));
}

void load_cis_list(server_list* servers) {
  LoadServerList(k_config_cis, servers);
}

void load_tunnel_list(server_list* servers) {
  LoadServerList(k_config_tunnel, servers);
}

// Works on either side of the store's first use. Before it, the function is only remembered and
// RunCrashDumpSetupOnce calls it later; after it, that call will not come again, so the set-up
// runs here.
void set_crash_dump_setup(crash_dump_setup_function setup) {
  bool run_now;
  {
    std::lock_guard<std::mutex> hold(g_setup_mutex);
    g_crash_dump_setup = setup;
    run_now = g_store_created && setup;
  }
  // Outside the mutex for the same reason as in RunCrashDumpSetupOnce: the set-up may come back to
  // the store.
  if (run_now)
    setup();
}

// Takes effect for later changes of the dump folder; a folder stored already is not reported, so
// the caller has to read it if needed.
void set_crash_dump_folder_hook(crash_dump_folder_function notify) {
  std::lock_guard<std::mutex> hold(g_setup_mutex);
  g_crash_dump_folder = notify;
}

}  // namespace p2sp
