/*
 * Exercises the process-wide configuration store through its free functions, and the loaders and
 * savers layered on it. Tests write text under an id, then read it back raw through Config or
 * parsed into settings, start parameters, server lists or ping maps. Because the store outlives
 * each test, the fixture snapshots it before a test and writes the snapshot back after, so
 * expectations about defaults hold in whatever order tests run. The last tests cover the crash
 * dump callbacks, which are process-wide too and must be cleared with nullptr before a test ends.
 */
#include "vudoz2iderovuvdelegate/p2sp_config.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/folders.h"

namespace p2sp {
namespace {

// Returns a marker rather than an empty string when the getter leaves its output alone, so a
// failed lookup cannot pass for a value stored as "".
std::string Config(int id) {
  std::string value = "<absent>";
  get_config_value(id, &value);
  return value;
}

// Puts configuration values back as they were when the test ends.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { get_all_values(&saved_); }
  void TearDown() override {
    // The snapshot mixes "config/<id>" and "game/<game>/<id>" keys. Only the first kind is written
    // back; substr(7) drops "config/" and leaves the number for stoi. An id missing from the
    // snapshot keeps whatever the test stored.
    for (const auto& entry : saved_) {
      if (entry.first.compare(0, 7, "config/") == 0)
        store_config_value(std::stoi(entry.first.substr(7)), entry.second);
    }
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

P2SPServerParam Server(int32_t id, uint32_t ip, uint16_t port, int32_t isp) {
  P2SPServerParam server;
  server.id = id;
  server.ip = ip;
  server.port = port;
  server.isp = isp;
  return server;
}

// Order matters: the same servers in a different sequence count as different.
bool SameServers(const server_list& a, const server_list& b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].ip != b[i].ip || a[i].port != b[i].port ||
        a[i].isp != b[i].isp)
      return false;
  }
  return true;
}

TEST_F(ConfigTest, DefaultsAreInPlace) {
  // The expected URLs are built from the same macro the build supplies, so the table holds for
  // whichever server is configured.
  const std::string server = QUILLON_P2SP_SERVER_URL;
  struct Case {
    int id;
    std::string expected;
  } cases[] = {
      {k_config_listen_port, "9000"},
      {k_config_cis, ""},
      {k_config_tunnel, ""},
      {k_config_ping, ""},
      {k_config_reserved_1, ""},
      {k_config_engine_dll, "libzarnith3.so"},
      {k_config_partial_extension, ".ql"},
      {k_config_bbm_extension, ".bbm"},
      {k_config_max_download_speed, "5242880"},
      {k_config_max_upload_speed, "1048576"},
      {k_config_min_use_p2p_size, "209715200"},
      {k_config_task_http_connections, "5"},
      {k_config_max_active_downloads, "3"},
      {k_config_download_list_file, "config/m0.xml"},
      {k_config_default_save_path, platform::DataHome() + "/crvn"},
      {k_config_p2sp_xml_url, server + "/p2sp_n/p2sp.xml"},
      {k_config_game_list_url, server + "/p2sp_n/p2sp_game_list.xml"},
      {k_config_game_task_list_url, server + "/p2sp_n/"},
      {k_config_beacon_url, server + "/__qls.gif"},
      {k_config_bugreport_upload_url, server + "/upload_file_minidump.php"},
      {k_config_upload_file_minidump, server + "/upload_file_minidump.php"},
      {k_config_registry_path, "Software\\Corvina Platform Client\\Quillon"},
      // The updater's file name is the URL's last segment.
      {k_config_updater_exe_url,
       server + "/p2sp_file/update_p2spclient/update_client/cvgame_update"},
      {k_config_updater_xml_url,
       server + "/p2sp_file/update_p2spclient/update_client/cvgame_update.xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.expected, Config(c.id));
  }
  // An unknown id must report false and leave the caller's string as it was; Config relies on this
  // for its marker.
  std::string value = "untouched";
  EXPECT_FALSE(get_config_value(57, &value));
  EXPECT_EQ("untouched", value);
  // Only the length is checked: 32 hex digits and 4 hyphens, the usual GUID text.
  EXPECT_EQ(36u, Config(k_config_client_guid).size());
}

TEST_F(ConfigTest, TestBuildsPointOnlyAtThisMachine) {
  std::vector<std::pair<std::string, std::string>> values;
  get_all_values(&values);
  for (const auto& entry : values) {
    if (entry.second.compare(0, 7, "http://") == 0) {
      SCOPED_TRACE(entry.first);
      EXPECT_EQ(0u, entry.second.compare(0, 17, "http://127.0.0.1/"));
    }
  }
}

TEST_F(ConfigTest, GameValuesHaveTheirOwnKeys) {
  // The store keeps a game's values for the process's life: a repeat of
  // this test asks for a game it has not stored yet.
  static int runs = 0;
  // Gives 3 on the first run, then 103, 203 and so on, so the lookup below finds nothing stored
  // even when the tests are repeated in one process.
  const int game = 3 + 100 * runs++;
  std::string value;
  EXPECT_FALSE(get_game_value(game, k_game_info1, &value));
  set_game_value(game, k_game_info1, "first");
  set_game_value(-2, k_game_info1, "negative");
  EXPECT_TRUE(get_game_value(game, k_game_info1, &value));
  EXPECT_EQ("first", value);
  EXPECT_TRUE(get_game_value(-2, k_game_info1, &value));
  EXPECT_EQ("negative", value);
  std::vector<std::pair<std::string, std::string>> values;
  get_all_values(&values);
  bool found = false;
  for (const auto& entry : values)
    found |= entry.first == "game/-2/29";
  EXPECT_TRUE(found);
  // Values stored for a game do not show through the plain configuration value that has the same
  // id.
  EXPECT_EQ("", Config(k_game_info1));
}

TEST_F(ConfigTest, ListValuedIdsAreStoredThroughThePublicSetterToo) {
  // This id normally holds a JSON server list, yet the setter takes the text verbatim without
  // parsing it.
  set_config_value(k_config_cis, "text");
  EXPECT_EQ("text", Config(k_config_cis));
}

TEST_F(ConfigTest, SaveSettingsKeepsTheUsersChoices) {
  settings record;
  record.max_download_speed_ = 100;
  record.max_upload_speed_ = 5;
  record.default_save_path_ = "/elsewhere";
  // The field is a signed 16-bit integer, so port 40000 becomes 40000 - 65536 = -25536. That
  // negative number is what gets stored as text, and casting back to uint16_t after loading
  // recovers 40000.
  record.listen_port_ = static_cast<int16_t>(40000);
  record.game_list_ = "http://127.0.0.1/list.xml";
  save_settings(record);
  // The speeds and the save path in the record are ignored in favour of the stored values, while
  // the port and the game list URL are taken from it.
  EXPECT_EQ("5242880", Config(k_config_max_download_speed));
  EXPECT_EQ("1048576", Config(k_config_max_upload_speed));
  EXPECT_EQ(platform::DataHome() + "/crvn", Config(k_config_default_save_path));
  EXPECT_EQ("", Config(k_config_base_seed_url));
  EXPECT_EQ("-25536", Config(k_config_listen_port));
  EXPECT_EQ("http://127.0.0.1/list.xml", Config(k_config_game_list_url));

  settings loaded;
  load_settings(&loaded);
  EXPECT_EQ(40000, static_cast<uint16_t>(loaded.listen_port_));
  EXPECT_EQ("http://127.0.0.1/list.xml", loaded.game_list_);
  EXPECT_TRUE(loaded.cis_.empty());
  server_list empty_list;
  server_list_from_json(Config(k_config_cis), &empty_list);
  EXPECT_TRUE(empty_list.empty());
  // An empty list is written as a JSON array, not as empty text.
  EXPECT_EQ(0u, Config(k_config_cis).find("["));
}

// Numbers are read from the front of the text: leading spaces are skipped and trailing letters
// ignored, so "12abc" gives 12 and "  77" gives 77. Text without leading digits gives the loader's
// own fallback, which can differ from the stored default: connections fall back to 9 although the
// store starts with 5.
TEST_F(ConfigTest, LoadersFallBackOnUnparsableNumbers) {
  struct Case {
    int id;
    const char* text;
    int expected;
  } cases[] = {
      {k_config_task_http_connections, "abc", 9},
      {k_config_task_http_connections, "7", 7},
      {k_config_max_download_task_num, "abc", 10},
      {k_config_max_download_task_num, "12abc", 12},
      {k_config_reserved_49, "", 5},
      {k_config_listen_port, "x", 9000},
      {k_config_min_use_p2p_size, "", 209715200},
      {k_config_max_download_speed, "-", 5242880},
      {k_config_max_upload_speed, "  77", 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " " + c.text);
    store_config_value(c.id, c.text);
    start_params params;
    load_start_params(&params);
    const int loaded[] = {params.task_http_connections_, params.max_download_task_num_,
                          params.reserved_49_,           params.listen_port_,
                          params.min_use_p2p_size_,      params.max_download_speed_,
                          params.max_upload_speed_};
    // Runs parallel to the array above, position by position. A case for another id needs an entry
    // in both, or the loop below finds no match and checks nothing.
    const int ids[] = {k_config_task_http_connections, k_config_max_download_task_num,
                       k_config_reserved_49,           k_config_listen_port,
                       k_config_min_use_p2p_size,      k_config_max_download_speed,
                       k_config_max_upload_speed};
    for (size_t i = 0; i < sizeof(ids) / sizeof(ids[0]); ++i) {
      if (ids[i] == c.id) {
        EXPECT_EQ(c.expected, loaded[i]);
      }
    }
  }
}

TEST_F(ConfigTest, StartParamsCarryThePartNames) {
  start_params params;
  load_start_params(&params);
  EXPECT_EQ("log_file", params.log_file_part_name_);
  EXPECT_EQ("minidump_file", params.minidump_file_part_name_);
  // This is the stored default, not the loader's fallback of 9, so it depends on the fixture
  // having restored the value after other tests.
  EXPECT_EQ(5, params.task_http_connections_);
}

TEST_F(ConfigTest, ServerListsRoundTrip) {
  // The values sit near the ends of their ranges: a negative id, addresses with the top bit set
  // and the highest port.
  const server_list two = {Server(10001, 0xC0A80001u, 7090, 1),
                           Server(-5, 0xFFFFFFFEu, 65535, 2)};
  save_cis_list(two);
  save_tunnel_list(server_list());
  server_list cis, tunnel;
  load_cis_list(&cis);
  load_tunnel_list(&tunnel);
  EXPECT_TRUE(SameServers(two, cis));
  EXPECT_TRUE(tunnel.empty());
  // Addresses are stored as signed 32-bit numbers: 0xC0A80001 is 3232235521, and less 2^32 that is
  // -1062731775.
  EXPECT_NE(std::string::npos, Config(k_config_cis).find("-1062731775"));

  // Loading appends.
  load_cis_list(&cis);
  EXPECT_EQ(4u, cis.size());
}

TEST_F(ConfigTest, ServerListReaderSkipsWhatItDidNotWrite) {
  // Covers text that is not JSON, JSON that is not an array, and arrays whose elements are not
  // objects. An object inside an inner array does not count either.
  const char* texts[] = {"", "{}", "not json", "[1, \"x\", null]", "[1,]", "[[{}]]"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    server_list servers;
    server_list_from_json(text, &servers);
    EXPECT_TRUE(servers.empty());
  }
  server_list servers;
  // An object with an unusable field still yields a server; the bad address is left at 0 and the
  // good id is kept.
  server_list_from_json("[{\"id\": 3, \"ip\": \"x\"}]", &servers);
  ASSERT_EQ(1u, servers.size());
  EXPECT_EQ(3, servers[0].id);
  EXPECT_EQ(0u, servers[0].ip);
}

TEST_F(ConfigTest, PingMapRoundTripsWithDottedNamesNested) {
  ping_map ping = {{"host", "127.0.0.1"}, {"a.b", "x"}, {"period", "30"}};
  save_ping_map(ping);
  // An entry already in the map wins over the stored one, so "host" stays "kept" while "period" is
  // filled in.
  ping_map loaded = {{"host", "kept"}};
  load_ping_map(&loaded);
  EXPECT_EQ("kept", loaded["host"]);
  EXPECT_EQ("30", loaded["period"]);
  EXPECT_EQ("", loaded["a"]);
  // The dot splits the name on saving, so "a.b" becomes "b" nested under "a" and does not come
  // back as a flat name.
  EXPECT_EQ(0u, loaded.count("a.b"));
}

// A name nesting deeper than the stored text can be read back is left out,
// and costs the other settings nothing.
TEST_F(ConfigTest, APingNameTooDeepToReadBackCostsNothingElse) {
  // This name has 201 parts and is dropped whole, so not even its first part "a" is loaded. The
  // other has 99 parts and survives as "b".
  std::string deep = "a";
  for (int i = 0; i < 200; ++i)
    deep += ".x";
  std::string deepest_kept = "b";
  for (int i = 0; i < 98; ++i)
    deepest_kept += ".y";
  save_ping_map({{"host", "127.0.0.1"}, {deep, "v"}, {deepest_kept, "w"}});
  ping_map loaded;
  load_ping_map(&loaded);
  EXPECT_EQ("127.0.0.1", loaded["host"]);
  EXPECT_EQ(1u, loaded.count("b"));
  EXPECT_EQ(0u, loaded.count("a"));
}

int g_setup_runs = 0;
void CountSetup() {
  ++g_setup_runs;
}

TEST_F(ConfigTest, CrashDumpSetupRunsAtOnceOnceTheStoreExists) {
  // Any read makes sure the store exists, so registering the callback runs it immediately. The
  // second read shows that later access does not run it again.
  Config(k_config_listen_port);
  g_setup_runs = 0;
  set_crash_dump_setup(&CountSetup);
  EXPECT_EQ(1, g_setup_runs);
  Config(k_config_listen_port);
  EXPECT_EQ(1, g_setup_runs);
  set_crash_dump_setup(nullptr);
}

std::string g_setup_read;
// Reads the store from inside the callback, which would hang if the callback were run while a
// non-recursive lock on the store was held.
void ReadingSetup() {
  get_config_value(k_config_bugreport_exe, &g_setup_read);
}

std::vector<std::string> g_folders;
void RecordFolder(const std::string& folder) {
  g_folders.push_back(folder);
}

TEST_F(ConfigTest, CrashDumpSetupMayReadTheStoreAndHearsOfNewDumpFolders) {
  set_crash_dump_setup(&ReadingSetup);
  EXPECT_EQ("CvgameBugreport", g_setup_read);
  set_crash_dump_setup(nullptr);

  g_folders.clear();
  set_crash_dump_folder_hook(&RecordFolder);
  // Only this call should be recorded: the port is not the dump folder, and the last change comes
  // after the hook is cleared.
  set_config_value(k_config_minidump_dir, "./dumps");
  set_config_value(k_config_listen_port, "1");
  set_crash_dump_folder_hook(nullptr);
  set_config_value(k_config_minidump_dir, "./minidump");
  EXPECT_EQ((std::vector<std::string>{"./dumps"}), g_folders);
}

}  // namespace
}  // namespace p2sp
