// Engine::Preferences: every setting of the engine library, the identity
// values the engine works out at start, and where the engine keeps its files.
//
// A thin typed front over the settings dictionary (Engine::Dictionary): each
// preference is one entry of the instance's category ("settings" for the
// engine's instance) under "Engine::Preferences::" + its name. Getters are
// named like the preference and answer false, the output untouched, for an
// absent entry or one of another type; setters are named set_ + the name.
// There is no lock here: each single read or write is atomic under the
// dictionary's lock, so any thread may use the preferences, but nothing makes
// several of them one transaction.
//
// At most one instance exists at a time (getSingletonPtr()); it holds the
// settings dictionary, which pair values stored before the engine started may
// already have made, and gives it up when deleted.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINEPREFERENCES_H_
#define VUDOZ2IDEROVUV_SRC_ENGINEPREFERENCES_H_

#include <string>
#include <vector>

#include <boost/any.hpp>

#include "base/basictypes.h"
#include "base/file_path.h"
#include "engineInterface.h"
#include "engineSingleton.h"

namespace Engine {

class Dictionary;
class FileVersionInfo;

class Preferences : public Singleton<Preferences> {
 public:
  typedef std::vector<P2SPServerParam> ServerList;

  // The |count| servers at |servers| but those whose address is 0, which
  // would be dialled as 0.0.0.0.
  static ServerList AddressedServers(const P2SPServerParam* servers, int32_t count);

  // The kinds of files the engine keeps, each with its folder and extension.
  enum DirKind {
    DIR_CACHE = 1,  // "cvd": root of the engine's data
    DIR_SEED = 2,   // "seed", ".xml": task seed documents
    DIR_BBM = 3,    // "bbm", ".bbm": block bitmaps
    DIR_TASK = 4,   // "task", ".xml"
    DIR_LOG = 5,    // "log", ".log": beacon records
    DIR_DUMP = 6,   // "dump", ".dmp"
  };

  // The category of the engine's instance.
  static const char kCategory[];
  // The prefix of every preference key: "Engine::Preferences::".
  static const char kKeyPrefix[];
  // The cache folder override: this key of the empty category.
  static const char kCacheDirectoryKey[];
  // The registry key and value of the network type the user chose in the
  // desktop program's settings window (below HKEY_CURRENT_USER).
  static const base::char16 kNetTypeRegistryKey[];
  static const base::char16 kNetTypeRegistryValue[];
  // The folder of the engine's data below the per-user data folder.
  static const char kDataFolderName[];

  // Becomes the instance; takes hold of the settings dictionary.
  explicit Preferences(const std::string& category);
  // Gives up the dictionary (which goes, with every value, when nothing else
  // holds it) and stops being the instance.
  ~Preferences();

  // Fills the preferences from the host's start record and works out the
  // identity values. Runs on the starting thread before any engine thread
  // exists; may run again, overwriting. A null string pointer of the record
  // is taken as an empty text, a null list or a count below 1 as no servers.
  void init(const EngineParams* params);

  const std::string& category() const { return category_; }

  bool game_id(int* value);
  void set_game_id(const int& value);
  bool listen_port(unsigned short* value);
  void set_listen_port(const unsigned short& value);
  bool max_download_speed(unsigned int* value);
  void set_max_download_speed(const unsigned int& value);
  bool max_upload_speed(unsigned int* value);
  void set_max_upload_speed(const unsigned int& value);
  bool start_p2p_throttler(unsigned int* value);
  void set_start_p2p_throttler(const unsigned int& value);
  bool max_downloading_task(unsigned int* value);
  void set_max_downloading_task(const unsigned int& value);
  bool task_http_connections(unsigned int* value);
  void set_task_http_connections(const unsigned int& value);
  bool seed_url_prefix(std::string* value);
  void set_seed_url_prefix(const std::string& value);
  bool save_path_utf8(std::string* value);
  void set_save_path_utf8(const std::string& value);
  bool log_file_url(std::string* value);
  void set_log_file_url(const std::string& value);
  bool log_file_part_name(std::string* value);
  void set_log_file_part_name(const std::string& value);
  bool minidump_file_url(std::string* value);
  void set_minidump_file_url(const std::string& value);
  bool minidump_file_part_name(std::string* value);
  void set_minidump_file_part_name(const std::string& value);
  bool max_piece_retrys(int* value);
  void set_max_piece_retrys(const int& value);
  bool need_use_p2p(int* value);
  void set_need_use_p2p(const int& value);
  // The lists: the getter replaces |*value| with a copy of the stored list;
  // false when none is stored or the stored value is not a server list.
  bool cis_list(ServerList* value);
  void set_cis_list(const ServerList& value);
  bool tunnel_list(ServerList* value);
  void set_tunnel_list(const ServerList& value);
  bool local_ip(std::string* value);
  void set_local_ip(const std::string& value);
  bool netcard_mac(std::string* value);
  void set_netcard_mac(const std::string& value);
  bool client_id(std::string* value);
  void set_client_id(const std::string& value);
  bool sid(std::string* value);
  void set_sid(const std::string& value);
  bool moudle_version(std::string* value);
  void set_moudle_version(const std::string& value);
  bool win_version(std::string* value);
  void set_win_version(const std::string& value);
  bool net_type(std::string* value);
  void set_net_type(const std::string& value);

  // A string entry of another category (the cache folder override lives in
  // the empty one).
  bool getCategoryString(const std::string& category, std::string key, std::string* out);
  void setCategoryString(const std::string& category,
                         std::string key,
                         const std::string& value);

  // Integer, pointer and boost::any entries of any category.
  bool getValue(const std::string& category, const std::string& key, int* value);
  void setValue(const std::string& category, const std::string& key, int value);
  bool getValue(const std::string& category, const std::string& key, void** value);
  void setValue(const std::string& category, const std::string& key, void* value);
  // boost::any entries live under |key| alone; |category| is not used.
  bool getBoostAnyPtr(const std::string& category,
                      const std::string& key,
                      boost::any* value);
  void setBoostAnyPtr(const std::string& category,
                      const std::string& key,
                      const boost::any* value);

  // The folder of |kind|; empty for an unknown kind. The folder is not
  // created. DIR_CACHE is the cache folder override when one is stored, else
  // the data folder (the per-user data folder + kDataFolderName, or the
  // engine module's folder when that is unknown) + "cvd"; seed, bbm and task
  // lie below DIR_CACHE + "0"; log and dump below the data folder + "cvd",
  // whatever the override.
  base::FilePath getDirectory(DirKind kind);

  // getDirectory(kind) + |name| (UTF-8) + the kind's extension. Empty for
  // DIR_CACHE, an unknown kind, or a name that holds '/' or a zero byte (it
  // must stay one file name in that folder).
  base::FilePath getFilePath(DirKind kind, const std::string& name);

  // The seed document URL of a task: seed_url_prefix + "0/" + |name| + ".xml".
  std::string getSeedUrl(const std::string& name);

  // The UTF-8 file version of a module's version record; empty without one.
  static std::string moduleVersionOf(FileVersionInfo* info);

  // The network type as text: the registry value kNetTypeRegistryValue of
  // kNetTypeRegistryKey, a string as it is or an integer in signed decimal;
  // "0" when it is absent, empty or of another kind.
  static std::string readNetType();

 private:
  template <typename T>
  bool getPreference(const char* name, T* value);
  template <typename T>
  void setPreference(const char* name, const T& value);
  bool getServerList(const char* name, ServerList* value);
  void setServerList(const char* name, const ServerList& value);

  // The base of the engine's data folders without the override, + "cvd".
  base::FilePath dataDirectory();

  Dictionary* dictionary_;
  const std::string category_;

  DISALLOW_COPY_AND_ASSIGN(Preferences);
};

}  // namespace Engine

#endif  // VUDOZ2IDEROVUV_SRC_ENGINEPREFERENCES_H_
