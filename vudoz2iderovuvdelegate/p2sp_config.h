// The delegate layer's configuration value store: numbered text values
// ("config/<id>", ids 0 to 56) and per-game values ("game/<gid>/<id>"), with
// built-in defaults, and the records p2sp::settings and p2sp::start_params
// that are saved into and loaded from it.
//
// One process-wide store, created with its defaults on first use. Every
// single get or store holds the store's lock for one map access, so any
// thread may call (the window thread, the root's worker and fetch threads,
// the engine's I/O thread). The record operations are sequences of single
// operations: another thread's store may interleave with them.
#ifndef VUDOZ2IDEROVUVDELEGATE_P2SP_CONFIG_H_
#define VUDOZ2IDEROVUVDELEGATE_P2SP_CONFIG_H_

#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vudoz2iderovuv/src/engineInterface.h"

namespace p2sp {

enum config_id {
  k_config_client_guid = 0,
  k_config_reserved_1 = 1,
  k_config_product_name = 2,
  k_config_window_handle_prop_name = 3,
  k_config_global_value_name_prefix = 4,
  k_config_dump_prefix_filename = 5,
  k_config_dump_saved_path = 6,
  k_config_bugreport_name = 7,
  k_config_dump_upload_url_name = 8,
  k_config_dump_name_separator = 9,
  k_config_dump_extension = 10,
  k_config_url_argument = 11,
  k_config_path_argument = 12,
  k_config_bugreport_exe = 13,
  k_config_engine_dll = 14,
  k_config_registry_root = 15,
  k_config_registry_path = 16,
  k_config_clientid_value = 17,
  k_config_config_dir = 18,
  k_config_minidump_dir = 19,
  k_config_partial_extension = 20,
  k_config_bbm_extension = 21,
  k_config_p2sp_xml_url = 22,
  k_config_p2sp_xml_name = 23,
  k_config_game_list_name = 24,
  k_config_index_xml_name = 25,
  k_config_reserved_26 = 26,
  k_config_reserved_27 = 27,
  k_game_index_xml = 28,
  k_game_info1 = 29,
  k_game_info2 = 30,
  k_game_details_info = 31,
  k_config_update_engine_dll_url = 32,
  k_config_cis = 33,
  k_config_tunnel = 34,
  k_config_base_seed_url = 35,
  k_config_upload_file_log_url = 36,
  k_config_upload_file_minidump = 37,
  k_config_listen_port = 38,
  k_config_default_save_path = 39,
  k_config_max_download_speed = 40,
  k_config_max_download_task_num = 41,
  k_config_max_upload_speed = 42,
  k_config_min_use_p2p_size = 43,
  k_config_game_list_url = 44,
  k_config_game_task_list_url = 45,
  k_config_beacon_url = 46,
  k_config_ping = 47,
  k_config_download_list_file = 48,
  k_config_reserved_49 = 49,
  k_config_task_http_connections = 50,
  k_config_log_file_part_name = 51,
  k_config_minidump_file_part_name = 52,
  k_config_max_active_downloads = 53,
  k_config_bugreport_upload_url = 54,
  k_config_updater_exe_url = 55,
  k_config_updater_xml_url = 56,
  k_config_count = 57,
};

// The HTTP range connections a download makes when the settings name none.
constexpr int k_default_task_http_connections = 9;

typedef std::map<std::string, std::string> ping_map;
typedef std::vector<P2SPServerParam> server_list;

// The parsed p2sp.xml (see p2sp_xml.h); each field maps to one configuration.
struct settings {
  std::string update_engine_dll_url_;     // 32
  std::string base_seed_url_;             // 35
  std::string upload_file_log_url_;       // 36
  std::string upload_file_minidump_;      // 37
  int16_t listen_port_ = 0;               // 38
  std::string default_save_path_;         // 39, UTF-8
  int32_t max_download_speed_ = 0;        // 40, bytes per second
  int32_t max_download_task_num_ = 10;    // 41
  int32_t max_upload_speed_ = 0;          // 42, bytes per second
  int32_t min_use_p2p_size_ = 104857600;  // 43, bytes
  std::string game_list_;                 // 44
  std::string game_task_list_url_;        // 45
  std::string url_;                       // 46
  ping_map ping_;                         // 47 (JSON)
  server_list cis_;                       // 33 (JSON)
  server_list tunnel_;                    // 34 (JSON)
};

// Everything of settings plus the engine's start values. Its numbers have
// no value until load_start_params fills the record.
struct start_params {
  start_params() {}

  std::string update_engine_dll_url_;
  std::string base_seed_url_;
  std::string upload_file_log_url_;
  std::string upload_file_minidump_;
  int16_t listen_port_;
  std::string default_save_path_;
  int32_t max_download_speed_;
  int32_t max_download_task_num_;
  int32_t max_upload_speed_;
  int32_t min_use_p2p_size_;
  std::string game_list_;
  std::string game_task_list_url_;
  std::string url_;
  ping_map ping_;
  server_list cis_;
  server_list tunnel_;
  int32_t reserved_49_;                  // 49
  int32_t task_http_connections_;        // 50
  std::string log_file_part_name_;       // 51
  std::string minidump_file_part_name_;  // 52
};

// Single values. The setters store whatever they are given; the public ones
// report (with debug checks on) a list-valued id (33, 34, 47), which only the
// list writers below should store. The getters answer false, with |value|
// untouched, for a key that is absent.
void store_config_value(int id, const std::string& value);
void store_game_value(int gid, int id, const std::string& value);
void set_config_value(int id, const std::string& value);
bool get_config_value(int id, std::string* value);
void set_game_value(int gid, int id, const std::string& value);
bool get_game_value(int gid, int id, std::string* value);

// Every key and value, in key order.
void get_all_values(std::vector<std::pair<std::string, std::string>>* values);

// Records.
void save_settings(const settings& record);
void load_settings(settings* record);
void load_start_params(start_params* record);

// Lists: configuration 47 (ping map) and 33 / 34 (server lists) as JSON.
void save_ping_map(const ping_map& ping);
void load_ping_map(ping_map* ping);
void save_cis_list(const server_list& servers);
void save_tunnel_list(const server_list& servers);
void load_cis_list(server_list* servers);
void load_tunnel_list(server_list* servers);
std::string server_list_to_json(const server_list& servers);
// Appends the entries of |json| to |servers|; text that is not a JSON list
// adds nothing, and elements that are not objects are passed over.
void server_list_from_json(const std::string& json, server_list* servers);

// The crash-dump set-up that the store runs when it is created. Set before
// the store's first use it runs then (after the store exists, so it may read
// it); set later it runs at once. Null removes it.
typedef void (*crash_dump_setup_function)();
void set_crash_dump_setup(crash_dump_setup_function setup);

// Called with every new value stored as configuration 19 (the dump folder),
// on the storing thread. Null removes it.
typedef void (*crash_dump_folder_function)(const std::string& folder);
void set_crash_dump_folder_hook(crash_dump_folder_function notify);

}  // namespace p2sp

#endif  // VUDOZ2IDEROVUVDELEGATE_P2SP_CONFIG_H_
