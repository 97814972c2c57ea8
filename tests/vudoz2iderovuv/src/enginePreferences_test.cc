/*
 * Checks the settings object of a started engine: what init copies from the caller's record, what
 * it works out itself, and the paths and addresses built from the result. Values are kept as typed
 * entries under a category and a key, so a getter answers false, and leaves its output alone, when
 * an entry is absent or of another type. Pair values stored by the host are read during init and
 * therefore have to be set before it. The fixture creates the instance but leaves init to the
 * tests, which lets some of them look at the state before a start.
 */
#include "enginePreferences.h"

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/at_exit.h"
#include "base/file_path.h"
#include "base/utf_string_conversions.h"
#include "base/win/registry.h"
#include "engineDictionary.h"
#include "engineHelper.h"
#include "engineVersion.h"
#include "gtest/gtest.h"
#include "platform/version_record.h"
#include "tests/support/test_support.h"

// Server entries compare field by field (found by lookup from std::vector).
inline bool operator==(const P2SPServerParam& a, const P2SPServerParam& b) {
  return a.id == b.id && a.ip == b.ip && a.port == b.port && a.isp == b.isp;
}

namespace Engine {
namespace {

// An empty text does not count as a number, so callers need no length check of their own.
bool IsDigits(const std::string& text) {
  if (text.empty())
    return false;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
  }
  return true;
}

bool IsDottedIPv4(const std::string& text) {
  int parts = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string part = text.substr(start, dot - start);
    // The tests before std::stoi keep it from throwing: it gets one to three digits and nothing
    // else.
    if (!IsDigits(part) || part.size() > 3 || std::stoi(part) > 255)
      return false;
    ++parts;
    if (dot == std::string::npos)
      break;
    start = dot + 1;
  }
  // Counting the parts rejects shorter and longer forms, such as "10.0.1" or "1.2.3.4.5".
  return parts == 4;
}

P2SPServerParam Server(int32_t id, uint32_t ip, uint16_t port, int32_t isp) {
  P2SPServerParam server;
  server.id = id;
  server.ip = ip;
  server.port = port;
  server.isp = isp;
  return server;
}

// Every test runs with its own data and settings folders, a fixed client
// number and a fresh path cache, and holds the settings instance.
class PreferencesTest : public testing::Test {
 protected:
  // The environment is in place before the instance is created, because these members are
  // initialised in the order of their declaration.
  PreferencesTest()
      : data_home_("XDG_DATA_HOME", folder_.Child("data")),
        config_home_("XDG_CONFIG_HOME", folder_.Child("config")),
        client_number_(kEngineClientIdVariable, "12345"),
        preferences_(new Preferences(Preferences::kCategory)) {}

  std::string DataFolder(const std::string& below) const {
    return folder_.Child("data/quillon/cvd" + below);
  }

  static std::string Utf8(const base::FilePath& path) {
    return base::WideToUTF8(path.value());
  }

  // A record with every field set and two rendezvous and one tunnel server.
  EngineParams FilledParams() {
    // The record holds bare pointers into these vectors, so they are members of the fixture: local
    // ones would be gone when the record is returned. Addresses are plain numbers with the first
    // part on top, 0x0A000001 being 10.0.0.1.
    cis_ = {Server(1, 0x0A000001, 8000, 1), Server(2, 0xC0A80102, 8001, 2)};
    tunnel_ = {Server(7, 0x7F000001, 9000, 0)};
    EngineParams params = {};
    params.reserved = 0;
    params.seed_url_prefix = "http://seed.example/";
    params.listen_port = 6881;
    params.save_path_utf8 = "/home/u/下载";
    params.max_download_speed = 1048576;
    params.max_upload_speed = 3072;
    params.start_p2p_throttler = 4194304;
    params.max_downloading_task = 3;
    params.task_http_connections = 5;
    params.log_file_url = "http://log.example/upload";
    params.log_file_part_name = "logfile";
    params.minidump_file_url = "http://dump.example/upload";
    params.minidump_file_part_name = "dumpfile";
    params.cis_list = cis_.data();
    params.cis_count = static_cast<int32_t>(cis_.size());
    params.tunnel_list = tunnel_.data();
    params.tunnel_count = static_cast<int32_t>(tunnel_.size());
    return params;
  }

  // The instance is declared last and so is destroyed first, while its folders, its environment
  // and the exit manager still exist.
  test::ScopedTempFolder folder_;
  test::ScopedEnvironment data_home_;
  test::ScopedEnvironment config_home_;
  test::ScopedEnvironment client_number_;
  base::AtExitManager at_exit_;
  std::vector<P2SPServerParam> cis_;
  std::vector<P2SPServerParam> tunnel_;
  std::unique_ptr<Preferences> preferences_;
};

TEST_F(PreferencesTest, IsTheInstanceWhileItExists) {
  EXPECT_EQ(preferences_.get(), Preferences::getSingletonPtr());
  EXPECT_EQ(preferences_.get(), Preferences::getSingleton());
  EXPECT_EQ("settings", preferences_->category());
  preferences_.reset();
  // Deleting the object also clears the global pointer, so later callers get null and not a
  // dangling address.
  EXPECT_EQ(nullptr, Preferences::getSingletonPtr());
}

TEST_F(PreferencesTest, InitCopiesEveryFieldOfTheRecord) {
  const EngineParams params = FilledParams();
  preferences_->init(&params);

  unsigned short port = 0;
  ASSERT_TRUE(preferences_->listen_port(&port));
  EXPECT_EQ(6881, port);

  const struct {
    // Member pointers let one loop check getters of the same signature; the failure message then
    // shows the differing values.
    bool (Preferences::*getter)(unsigned int*);
    unsigned int expected;
  } kNumbers[] = {
      {&Preferences::max_download_speed, 1048576},
      {&Preferences::max_upload_speed, 3072},
      {&Preferences::start_p2p_throttler, 4194304},
      {&Preferences::max_downloading_task, 3},
      {&Preferences::task_http_connections, 5},
  };
  for (const auto& number : kNumbers) {
    unsigned int value = 0;
    EXPECT_TRUE((preferences_.get()->*number.getter)(&value));
    EXPECT_EQ(number.expected, value);
  }

  const struct {
    bool (Preferences::*getter)(std::string*);
    const char* expected;
  } kTexts[] = {
      {&Preferences::seed_url_prefix, "http://seed.example/"},
      {&Preferences::save_path_utf8, "/home/u/下载"},
      {&Preferences::log_file_url, "http://log.example/upload"},
      {&Preferences::log_file_part_name, "logfile"},
      {&Preferences::minidump_file_url, "http://dump.example/upload"},
      {&Preferences::minidump_file_part_name, "dumpfile"},
  };
  for (const auto& text : kTexts) {
    std::string value;
    EXPECT_TRUE((preferences_.get()->*text.getter)(&value));
    EXPECT_EQ(text.expected, value);
  }

  int number = 0;
  ASSERT_TRUE(preferences_->game_id(&number));
  EXPECT_EQ(-1, number);  // no "setting/gameid" pair value
  ASSERT_TRUE(preferences_->max_piece_retrys(&number));
  // No field of the record sets this one or the next; init supplies both as fixed values.
  EXPECT_EQ(10, number);
  ASSERT_TRUE(preferences_->need_use_p2p(&number));
  EXPECT_EQ(1, number);

  Preferences::ServerList servers;
  ASSERT_TRUE(preferences_->cis_list(&servers));
  EXPECT_EQ(cis_, servers);
  // Reuses the vector that holds the other list, so the getter must replace its contents.
  ASSERT_TRUE(preferences_->tunnel_list(&servers));
  EXPECT_EQ(tunnel_, servers);

  // The record may go away once init has returned.
  cis_[0].id = 99;
  // The test changed its own vector, and the stored list still has id 1: init copied the entries
  // and not the pointer.
  ASSERT_TRUE(preferences_->cis_list(&servers));
  EXPECT_EQ(1, servers[0].id);
}

TEST_F(PreferencesTest, PreferencesLiveInTheSettingsCategoryOfTheSettingsDictionary) {
  const EngineParams params = FilledParams();
  preferences_->init(&params);
  // Shows that the getters read the shared dictionary, where other code can reach the same entry.
  // Each acquire is paired with a release.
  Dictionary* dictionary = SettingsDictionary::acquire();
  unsigned int value = 0;
  EXPECT_TRUE(dictionary->getValue("settings",
                                   "Engine::Preferences::max_downloading_task", &value));
  EXPECT_EQ(3u, value);
  // Written through the dictionary, as the engine's limit setter does.
  dictionary->setValue("settings", "Engine::Preferences::max_downloading_task", 8u);
  SettingsDictionary::release(dictionary);
  // The getter sees the new value at once, so it keeps no copy of its own. The value was written
  // as 8u because the entry's type has to match the getter's.
  ASSERT_TRUE(preferences_->max_downloading_task(&value));
  EXPECT_EQ(8u, value);
}

TEST_F(PreferencesTest, EmptyListsAndNullPointersGiveEmptyValues) {
  EngineParams params = FilledParams();
  // Three ways to have nothing: a valid pointer with a count of 0, a null pointer with a count of
  // 3, and a null text. The count must not be trusted when the pointer is null.
  params.cis_count = 0;
  params.tunnel_list = nullptr;
  params.tunnel_count = 3;
  params.log_file_part_name = nullptr;
  preferences_->init(&params);

  // Starts with two entries so that a getter which only appends, or does nothing, is caught.
  Preferences::ServerList servers(2);
  ASSERT_TRUE(preferences_->cis_list(&servers));
  EXPECT_TRUE(servers.empty());
  servers.resize(2);
  ASSERT_TRUE(preferences_->tunnel_list(&servers));
  EXPECT_TRUE(servers.empty());
  std::string text = "unchanged";
  // The entry exists and is empty, so the getter answers true; false is kept for entries that were
  // not stored.
  ASSERT_TRUE(preferences_->log_file_part_name(&text));
  EXPECT_EQ("", text);
}

TEST_F(PreferencesTest, PairValuesStoredBeforeTheStartAreRead) {
  preferences_.reset();  // as before an engine start: only pair values exist
  setPairValueInt("setting/gameid", 5);
  const std::string cache = folder_.Child("games/cache");
  setPairValueChar("setting/seed_save_dir", cache.data(), static_cast<int>(cache.size()));

  preferences_.reset(new Preferences(Preferences::kCategory));
  // The record has no field for either pair value, so neither comes from here.
  const EngineParams params = FilledParams();
  preferences_->init(&params);

  int game_id = 0;
  ASSERT_TRUE(preferences_->game_id(&game_id));
  EXPECT_EQ(5, game_id);
  std::string value;
  ASSERT_TRUE(preferences_->getCategoryString("", "CACHE_DIRECTORY", &value));
  EXPECT_EQ(cache, value);

  // The override replaces the cache folder itself, and the seed and other working folders follow
  // because they are built below it.
  EXPECT_EQ(cache, Utf8(preferences_->getDirectory(Preferences::DIR_CACHE)));
  EXPECT_EQ(cache + "/0/seed", Utf8(preferences_->getDirectory(Preferences::DIR_SEED)));
  EXPECT_EQ(cache + "/0/bbm/1234.bbm",
            Utf8(preferences_->getFilePath(Preferences::DIR_BBM, "1234")));
  // The log and dump folders do not move with the override.
  EXPECT_EQ(DataFolder("/log"), Utf8(preferences_->getDirectory(Preferences::DIR_LOG)));
  EXPECT_EQ(DataFolder("/dump"), Utf8(preferences_->getDirectory(Preferences::DIR_DUMP)));
}

TEST_F(PreferencesTest, DeletingTheInstanceForgetsEverything) {
  const EngineParams params = FilledParams();
  preferences_->init(&params);
  setPairValueInt("setting/gameid", 5);
  preferences_.reset();
  preferences_.reset(new Preferences(Preferences::kCategory));
  unsigned int value = 7;
  // The new instance has not been initialised, so a value found here would have survived from the
  // old one.
  EXPECT_FALSE(preferences_->max_download_speed(&value));
  int game_id = 0;
  // Pair values vanish together with the instance; a host has to set them again before the next
  // start.
  EXPECT_FALSE(getPairValueInt("setting/gameid", &game_id));
}

TEST_F(PreferencesTest, GettersAnswerFalseForAbsentEntries) {
  // The starting values of 42 and "unchanged" are not defaults: after the failed calls they prove
  // that a false answer leaves the output untouched.
  int number = 42;
  unsigned short port = 42;
  unsigned int count = 42;
  std::string text = "unchanged";
  Preferences::ServerList servers(1);

  EXPECT_FALSE(preferences_->game_id(&number));
  EXPECT_FALSE(preferences_->max_piece_retrys(&number));
  EXPECT_FALSE(preferences_->need_use_p2p(&number));
  EXPECT_EQ(42, number);
  EXPECT_FALSE(preferences_->listen_port(&port));
  EXPECT_EQ(42, port);
  for (auto getter :
       {&Preferences::max_download_speed, &Preferences::max_upload_speed,
        &Preferences::start_p2p_throttler, &Preferences::max_downloading_task,
        &Preferences::task_http_connections}) {
    EXPECT_FALSE((preferences_.get()->*getter)(&count));
  }
  EXPECT_EQ(42u, count);
  for (auto getter :
       {&Preferences::seed_url_prefix, &Preferences::save_path_utf8,
        &Preferences::log_file_url, &Preferences::log_file_part_name,
        &Preferences::minidump_file_url, &Preferences::minidump_file_part_name,
        &Preferences::local_ip, &Preferences::netcard_mac, &Preferences::client_id,
        &Preferences::sid, &Preferences::moudle_version, &Preferences::win_version,
        &Preferences::net_type}) {
    EXPECT_FALSE((preferences_.get()->*getter)(&text));
  }
  EXPECT_EQ("unchanged", text);
  EXPECT_FALSE(preferences_->cis_list(&servers));
  EXPECT_FALSE(preferences_->tunnel_list(&servers));
  // One entry is still there, so the list getters do not clear their output before they fail.
  EXPECT_EQ(1u, servers.size());
  EXPECT_FALSE(preferences_->getCategoryString("", "CACHE_DIRECTORY", &text));
}

TEST_F(PreferencesTest, GettersAnswerFalseForEntriesOfAnotherType) {
  // A text that looks like a number is stored where an unsigned number belongs; the getter must
  // not convert it.
  preferences_->setCategoryString("settings", "Engine::Preferences::max_download_speed",
                                  "100");
  unsigned int speed = 42;
  EXPECT_FALSE(preferences_->max_download_speed(&speed));
  EXPECT_EQ(42u, speed);

  // The reverse case: a number where a text belongs.
  preferences_->setValue("settings", "Engine::Preferences::sid", 17);
  std::string text = "unchanged";
  EXPECT_FALSE(preferences_->sid(&text));
  EXPECT_EQ("unchanged", text);

  // A host may store any boost::any under a list's key; it is not a list.
  const boost::any number(17);
  // Lists are stored as boost::any, whose content can be of another type than the getter expects,
  // so the getter has to check before it casts.
  setPairValueBoostAnyPtr("Engine::Preferences::cis_list", &number);
  Preferences::ServerList servers(1);
  EXPECT_FALSE(preferences_->cis_list(&servers));
  EXPECT_EQ(1u, servers.size());
}

TEST_F(PreferencesTest, SettersStoreWhatGettersRead) {
  preferences_->set_max_download_speed(20480);
  // The highest 32-bit number, which would come back as -1 or fail if it passed through a signed
  // entry. The port below is likewise the highest of its type.
  preferences_->set_max_upload_speed(4294967295u);
  preferences_->set_listen_port(65535);
  preferences_->set_game_id(-7);
  preferences_->set_save_path_utf8("/data/游戏");

  unsigned int value = 0;
  ASSERT_TRUE(preferences_->max_download_speed(&value));
  EXPECT_EQ(20480u, value);
  ASSERT_TRUE(preferences_->max_upload_speed(&value));
  EXPECT_EQ(4294967295u, value);
  unsigned short port = 0;
  ASSERT_TRUE(preferences_->listen_port(&port));
  EXPECT_EQ(65535, port);
  int game_id = 0;
  ASSERT_TRUE(preferences_->game_id(&game_id));
  EXPECT_EQ(-7, game_id);
  std::string path;
  ASSERT_TRUE(preferences_->save_path_utf8(&path));
  EXPECT_EQ("/data/游戏", path);

  // A second write replaces the first; the list getter replaces the vector.
  preferences_->set_max_download_speed(0);
  // A stored 0 is a value like any other and must not be taken for an absent entry.
  ASSERT_TRUE(preferences_->max_download_speed(&value));
  EXPECT_EQ(0u, value);
  const Preferences::ServerList first = {Server(1, 1, 1, 1), Server(2, 2, 2, 2)};
  const Preferences::ServerList second = {Server(3, 3, 3, 0)};
  preferences_->set_tunnel_list(first);
  preferences_->set_tunnel_list(second);
  // Starts out equal to the older list, so a getter that left its output alone would fail the
  // comparison.
  Preferences::ServerList read = first;
  ASSERT_TRUE(preferences_->tunnel_list(&read));
  EXPECT_EQ(second, read);

  // The list is a boost::any entry: found by its key alone.
  boost::any held;
  // No category is given here, unlike for numbers and texts.
  ASSERT_TRUE(getPairValueBoostAnyPtr("Engine::Preferences::tunnel_list", &held));
  EXPECT_EQ(second, boost::any_cast<Preferences::ServerList>(held));
}

TEST_F(PreferencesTest, IdentityValues) {
  const EngineParams params = FilledParams();
  preferences_->init(&params);

  std::string client_id;
  ASSERT_TRUE(preferences_->client_id(&client_id));
  // The fixture's client number 12345 stands after the digits 5591107.
  EXPECT_EQ("559110712345", client_id);
  EXPECT_EQ(engineGetClientIdString(), client_id);

  std::string sid;
  ASSERT_TRUE(preferences_->sid(&sid));
  // The session identifier is the client identifier followed directly by a clock reading, with no
  // separator, so the clock is found by cutting off the known beginning.
  ASSERT_EQ(0u, sid.find(client_id));
  const std::string clock = sid.substr(client_id.size());
  EXPECT_TRUE(IsDigits(clock)) << sid;

  std::string local_ip;
  ASSERT_TRUE(preferences_->local_ip(&local_ip));
  EXPECT_TRUE(IsDottedIPv4(local_ip)) << local_ip;
  // An address that begins with "127." would be loopback, of no use for telling other machines
  // where this one is.
  EXPECT_NE(0u, local_ip.find("127.")) << local_ip;
  std::string mac;
  ASSERT_TRUE(preferences_->netcard_mac(&mac));
  EXPECT_TRUE(IsDigits(mac)) << mac;
  // With no usable network address there is no card to ask, and a fixed number stands in for its
  // identifier.
  if (local_ip == "0.0.0.0") {
    EXPECT_EQ("1234567890", mac);
  }

  std::string text;
  ASSERT_TRUE(preferences_->win_version(&text));
  EXPECT_EQ("5", text);  // Windows 7, the fixed answer of the version layer
  ASSERT_TRUE(preferences_->net_type(&text));
  EXPECT_EQ("0", text);  // nothing in the registry

  // The expected text is computed from the module's own version record, so the test does not
  // change with each release.
  std::unique_ptr<FileVersionInfo> version(
      FileVersionInfo::CreateFileVersionInfoForCurrentModule());
  ASSERT_TRUE(preferences_->moudle_version(&text));
  EXPECT_EQ(Preferences::moduleVersionOf(version.get()), text);

  // Every later start gives a new session identifier, later on the clock, even
  // within the clock's millisecond.
  for (int i = 0; i < 3; ++i) {
    // Three starts in a tight loop can fall within the same millisecond, so init must move the
    // clock part forward by itself when the real clock has not.
    preferences_->init(&params);
    std::string next_sid;
    ASSERT_TRUE(preferences_->sid(&next_sid));
    ASSERT_EQ(0u, next_sid.find(client_id));
    // Compared as numbers, because as texts "9" would sort after "10".
    EXPECT_LT(std::stoll(sid.substr(client_id.size())),
              std::stoll(next_sid.substr(client_id.size())));
    // The next round is measured against this one, so the identifiers must keep rising and not
    // merely differ from the first.
    sid = next_sid;
  }
}

TEST_F(PreferencesTest, AMissingVersionRecordGivesAnEmptyModuleVersion) {
  // A module without a version record gives an empty text, not a crash.
  EXPECT_EQ("", Preferences::moduleVersionOf(nullptr));

  platform::VersionRecord record;
  // The two numbers name the table that is searched: written as four hex digits each and joined,
  // they give the key "080404b0" used below.
  record.translations.push_back(std::make_pair(0x0804, 0x04b0));
  record.tables["080404b0"]["FileVersion"] = "3.0.0.1";
  std::unique_ptr<FileVersionInfo> info(
      FileVersionInfo::CreateFileVersionInfoFromRecord(record));
  ASSERT_TRUE(info);
  EXPECT_EQ("3.0.0.1", Preferences::moduleVersionOf(info.get()));
}

TEST_F(PreferencesTest, NetTypeIsWhatTheSettingsWindowWrote) {
  // Read before the key has been created, so the fallback covers an absent key as well as an
  // absent value.
  EXPECT_EQ("0", Preferences::readNetType());

  base::win::RegistryKey key(HKEY_CURRENT_USER, u"SOFTWARE\\CRVN\\Quillon.exe",
                             KEY_ALL_ACCESS);
  ASSERT_TRUE(key.Valid());
  const struct {
    DWORD number;
    // The last case shows that the number is written as a signed one: 0xFFFFFFFF becomes "-1" and
    // not 4294967295.
    const char* expected;
  } kNumbers[] = {{0, "0"}, {3, "3"}, {7, "7"}, {0xFFFFFFFFu, "-1"}};
  for (const auto& number : kNumbers) {
    ASSERT_EQ(0, key.WriteValue(u"Net-Type", number.number));
    EXPECT_EQ(number.expected, Preferences::readNetType());
  }

  // The start stores it.
  ASSERT_EQ(0, key.WriteValue(u"Net-Type", static_cast<DWORD>(2)));
  const EngineParams params = FilledParams();
  // The preference is taken during init, so the registry value has to be written first.
  preferences_->init(&params);
  std::string net_type;
  ASSERT_TRUE(preferences_->net_type(&net_type));
  EXPECT_EQ("2", net_type);

  // A text value is taken as it is; an empty one or another kind gives "0".
  ASSERT_EQ(0, key.WriteValue(u"Net-Type", u"4"));
  EXPECT_EQ("4", Preferences::readNetType());
  ASSERT_EQ(0, key.WriteValue(u"Net-Type", u""));
  EXPECT_EQ("0", Preferences::readNetType());
  const char bytes[] = {1, 2};
  // Two raw bytes are neither a number nor a text for this setting, so they are treated like an
  // absent value.
  ASSERT_EQ(0, key.WriteValue(u"Net-Type", bytes, sizeof(bytes), REG_BINARY));
  EXPECT_EQ("0", Preferences::readNetType());
  // After the deletion the key itself remains, which covers the case of a key without the value.
  ASSERT_EQ(0, key.DeleteValue(u"Net-Type"));
  EXPECT_EQ("0", Preferences::readNetType());
}

TEST_F(PreferencesTest, FolderTable) {
  // Each kind is tried with both calls. The cache folder has a path of its own but takes no files,
  // and 0, 7 and -1 lie outside the valid kinds and give empty paths.
  const struct {
    int kind;
    const char* folder;     // below the data folder's "cvd"; null: empty path
    const char* file_1234;  // getFilePath with the name "1234"; null: empty path
  } kKinds[] = {
      {Preferences::DIR_CACHE, "", nullptr},
      {Preferences::DIR_SEED, "/0/seed", "/0/seed/1234.xml"},
      {Preferences::DIR_BBM, "/0/bbm", "/0/bbm/1234.bbm"},
      {Preferences::DIR_TASK, "/0/task", "/0/task/1234.xml"},
      {Preferences::DIR_LOG, "/log", "/log/1234.log"},
      {Preferences::DIR_DUMP, "/dump", "/dump/1234.dmp"},
      {0, nullptr, nullptr},
      {7, nullptr, nullptr},
      {-1, nullptr, nullptr},
  };
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.kind);
    // The cast lets the table hold numbers that are not members of the enumeration.
    const Preferences::DirKind dir_kind = static_cast<Preferences::DirKind>(kind.kind);
    const base::FilePath folder = preferences_->getDirectory(dir_kind);
    const base::FilePath file = preferences_->getFilePath(dir_kind, "1234");
    // An empty string in the table means the data folder itself, while a null pointer means that
    // an empty path is expected.
    EXPECT_EQ(kind.folder ? DataFolder(kind.folder) : "", Utf8(folder));
    EXPECT_EQ(kind.file_1234 ? DataFolder(kind.file_1234) : "", Utf8(file));
  }
  // Neither call creates anything.
  EXPECT_FALSE(std::filesystem::exists(folder_.Child("data")));
}

TEST_F(PreferencesTest, FileNamesStayInTheirFolder) {
  EXPECT_EQ(DataFolder("/0/seed/种子.xml"),
            Utf8(preferences_->getFilePath(Preferences::DIR_SEED, "种子")));
  // ".." with the extension is the plain name "...xml".
  EXPECT_EQ(DataFolder("/0/seed/...xml"),
            Utf8(preferences_->getFilePath(Preferences::DIR_SEED, "..")));
  // Names that would lead out of the folder give an empty path. The explicit length of 8 keeps the
  // zero byte and what follows it in the last name, where a plain literal would end at "nul".
  for (const std::string& name : {std::string("../../etc/passwd"), std::string("a/b"),
                                  std::string("/abs"), std::string("nul\0byte", 8)}) {
    EXPECT_TRUE(preferences_->getFilePath(Preferences::DIR_BBM, name).empty()) << name;
  }
}

TEST_F(PreferencesTest, SeedUrl) {
  const EngineParams params = FilledParams();
  preferences_->init(&params);
  const std::string key = "0123456789abcdef0123456789abcdef";
  // The address is the prefix, "0/", the key and ".xml", joined as they are.
  EXPECT_EQ("http://seed.example/0/" + key + ".xml", preferences_->getSeedUrl(key));

  // The prefix now lacks its final slash and none is added, so "seeds" and "0" run together.
  // Whoever sets the prefix has to end it with a slash.
  preferences_->set_seed_url_prefix("http://seed.example/seeds");
  EXPECT_EQ("http://seed.example/seeds0/x.xml", preferences_->getSeedUrl("x"));
}

TEST_F(PreferencesTest, SeedUrlWithoutPrefix) {
  // Without init there is no prefix entry; the getter's false answer counts as an empty prefix and
  // the rest is built as usual.
  EXPECT_EQ("0/x.xml", preferences_->getSeedUrl("x"));
}

}  // namespace
}  // namespace Engine
