/*
 * Runs the engine's log writer against a private data folder and judges it by what lands there:
 * the file names, and the file contents after Base64 decoding. The expected fields come from the
 * same Preferences object that the writer uses, so StartPreferences has to run before a call that
 * should leave a file; without it nothing is written. Record formatting and the ping score are
 * checked by return value alone, with no preferences started.
 */
#include "engineLog.h"

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/at_exit.h"
#include "base/base64.h"
#include "base/md5.h"
#include "base/utf_string_conversions.h"
#include "engineDictionary.h"
#include "engineHelper.h"
#include "enginePreferences.h"
#include "gtest/gtest.h"
#include "tests/support/engine_params.h"
#include "tests/support/test_support.h"

namespace Engine {
namespace {

// Cuts the text at each separator and keeps empty parts, so the result has one part more than
// there are separators: "a__b" gives "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    // For the last part end is npos, so the count is far larger than what is left, and substr
    // stops at the end of the text.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos)
      return parts;
    start = end + 1;
  }
}

bool IsDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A started engine's preferences in private data and settings folders.
class BeaconLogTest : public testing::Test {
 protected:
  BeaconLogTest()
      : data_home_("XDG_DATA_HOME", folder_.Child("data")),
        config_home_("XDG_CONFIG_HOME", folder_.Child("config")),
        client_number_(kEngineClientIdVariable, "4242") {}

  void StartPreferences() {
    // Without this line, reset(new Preferences) would construct the new object before deleting the
    // old one, and two would exist for a moment.
    preferences_.reset();  // at most one instance at a time
    preferences_.reset(new Preferences(Preferences::kCategory));
    EngineParams params = test::EngineParamsFor("/tmp");
    preferences_->init(&params);
  }

  std::string LogFolder() const { return folder_.Child("data/quillon/cvd/log"); }

  // The names of the files in the log folder.
  std::set<std::string> LogFiles() const {
    std::set<std::string> names;
    // With an error code the iterator of an absent folder is simply at its end, so "no folder yet"
    // reads as an empty set instead of throwing.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(LogFolder(), error))
      names.insert(entry.path().filename().string());
    return names;
  }

  std::string Preference(bool (Preferences::*getter)(std::string*)) {
    std::string value;
    // A getter that answers false is recorded as a failure, but the test goes on with an empty
    // text.
    EXPECT_TRUE((preferences_.get()->*getter)(&value));
    return value;
  }

  // The decoded record of the file |name|; checks that it holds Base64 alone.
  std::string Record(const std::string& name) {
    // The character check comes before decoding so that a line break or other stray byte in the
    // file is reported in its own right.
    const std::string encoded = test::ReadFile(LogFolder() + "/" + name);
    EXPECT_EQ(
        std::string::npos,
        encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                  "0123456789+/="));
    std::string record;
    EXPECT_TRUE(base::Base64Decode(encoded, &record));
    return record;
  }

  // Declaration order matters here: the environment members need the folder's path when they are
  // constructed, and the preferences come last so that they are destroyed first, while the exit
  // manager and the redirected folders still exist.
  test::ScopedTempFolder folder_;
  test::ScopedEnvironment data_home_;
  test::ScopedEnvironment config_home_;
  test::ScopedEnvironment client_number_;
  base::AtExitManager at_exit_;
  std::unique_ptr<Preferences> preferences_;
};

TEST_F(BeaconLogTest, EachStartWritesOneUserRecord) {
  StartPreferences();
  EXPECT_TRUE(BeaconLog::start());

  const std::set<std::string> files = LogFiles();
  // Fatal on purpose, since the next line dereferences the first element.
  ASSERT_EQ(1u, files.size());
  const std::string name = *files.begin();

  // time_clientid_sid_md5(sid).log
  const std::string client_id = Preference(&Preferences::client_id);
  const std::string sid = Preference(&Preferences::sid);
  ASSERT_EQ(".log", name.substr(name.size() - 4));
  // The four characters of ".log" are dropped first, so the last part is the bare digest. The
  // split relies on neither identifier holding an underscore; the count is asserted before the
  // parts are indexed.
  const std::vector<std::string> parts = Split(name.substr(0, name.size() - 4), '_');
  ASSERT_EQ(4u, parts.size()) << name;
  EXPECT_TRUE(IsDigits(parts[0])) << name;
  // The fixture's client number 4242 appears at the end, after the digits 5591107.
  EXPECT_EQ("55911074242", client_id);
  EXPECT_EQ(client_id, parts[1]);
  EXPECT_EQ(sid, parts[2]);
  EXPECT_EQ(base::MD5HexDigest(sid), parts[3]);
  EXPECT_EQ(32u, parts[3].size());

  // The game id is -1 because this test stores no "setting/gameid" pair value.
  EXPECT_EQ("?type=user&uid=" + client_id + "&os=5" + "&ver=" +
                Preference(&Preferences::moudle_version) + "&net=0&gid=-1&sid=" + sid,
            Record(name));

  // A second start adds a record and keeps the first.
  StartPreferences();
  BeaconLog::start();
  const std::set<std::string> after = LogFiles();
  // Two files mean that the second start chose another name; a repeated name would have replaced
  // or extended the first record.
  EXPECT_EQ(2u, after.size());
  EXPECT_EQ(1u, after.count(name));
}

TEST_F(BeaconLogTest, TheUserRecordCarriesTheHostsGameId) {
  // Stored before the start because the preferences take the game id over when they are
  // initialised.
  setPairValueInt("setting/gameid", 7);
  StartPreferences();
  BeaconLog::logUser();
  const std::set<std::string> files = LogFiles();
  ASSERT_EQ(1u, files.size());
  // The "&sid=" that follows is part of the search, so an id that merely begins with 7, such as
  // 70, would not match.
  EXPECT_NE(std::string::npos, Record(*files.begin()).find("&gid=7&sid="));
}

TEST_F(BeaconLogTest, AnUnwritableLogFolderLeavesNoFile) {
  StartPreferences();
  // A file where the log folder belongs.
  ASSERT_TRUE(std::filesystem::create_directories(folder_.Child("data/quillon/cvd")));
  ASSERT_TRUE(test::WriteFile(LogFolder(), "not a folder"));
  BeaconLog::start();
  EXPECT_EQ("not a folder", test::ReadFile(LogFolder()));
  // The single entry is the blocking file itself, so the record was not put beside it under
  // another name either.
  EXPECT_EQ(1, std::distance(
                   std::filesystem::directory_iterator(folder_.Child("data/quillon/cvd")),
                   std::filesystem::directory_iterator()));
}

TEST_F(BeaconLogTest, NothingIsWrittenWithoutPreferences) {
  // The fixture constructs no preferences on its own, so both the direct write and the full start
  // run with none in existence.
  BeaconLog::writeRecord(BeaconLog::KIND_USER, "?type=user");
  BeaconLog::start();
  EXPECT_FALSE(std::filesystem::exists(folder_.Child("data")));
}

TEST_F(BeaconLogTest, RecordFormats) {
  const struct {
    int event;
    // The number of texts the event takes; a call with another number gives an empty record.
    int texts;
    const char* expected;  // with the texts "1", "2", ...
  } kEvents[] = {
      {0, 4, "?type=task&uid=1&tid=2&oid=3&sid=4"},
      {1, 4, "?type=task&uid=1&tid=2&oid=3&sid=4"},
      {2, 4, "?type=task&uid=1&tid=2&oid=3&sid=4"},
      {3, 7, "?type=download&uid=1&tid=2&h1=3&h2=4&p1=5&p2=6&sid=7"},
      {4, 4, "?type=speed&uid=1&h=2&p=3&sid=4"},
      {5, 7, "?type=upnp&uid=1&support=2&equip=3&success=4&err=5&info=6&sid=7"},
      {6, 6, "?type=user&uid=1&os=2&ver=3&net=4&gid=5&sid=6"},
      {7, 6, "?type=test&uid=1&s1=2&p1=3&s2=4&p2=5&sid=6"},
  };
  for (const auto& event : kEvents) {
    SCOPED_TRACE(event.event);
    std::vector<std::string> texts;
    // Each text is its own position, so two swapped fields would show in the result.
    for (int i = 1; i <= event.texts; ++i)
      texts.push_back(std::to_string(i));
    EXPECT_EQ(event.expected, BeaconLog::format(event.event, texts));
    // One text too many or too few gives no record.
    texts.push_back("x");
    EXPECT_EQ("", BeaconLog::format(event.event, texts));
    // The list holds one text too many at this point, so taking two away leaves one too few: for
    // event 0 it goes from 4 to 5 and then to 3.
    texts.resize(texts.size() - 2);
    EXPECT_EQ("", BeaconLog::format(event.event, texts));
  }
  // 8 and -1 lie just outside the event numbers 0 to 7 of the table.
  EXPECT_EQ("", BeaconLog::format(8, {"1", "2", "3", "4"}));
  EXPECT_EQ("", BeaconLog::format(-1, {}));
  // Texts are put in as they are, "%" included.
  EXPECT_EQ("?type=speed&uid=%s&h=%d&p=%&sid=",
            BeaconLog::format(4, {"%s", "%d", "%", ""}));
}

TEST_F(BeaconLogTest, SendWritesTheFormattedRecord) {
  StartPreferences();
  BeaconLog::send(BeaconLog::EVENT_SPEED, {"u", "10", "20", "s"});
  // Two texts where the speed event takes four give an empty record, and an empty record must not
  // become a file; hence one file below and not two.
  BeaconLog::send(BeaconLog::EVENT_SPEED, {"too", "few"});
  const std::set<std::string> files = LogFiles();
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ("?type=speed&uid=u&h=10&p=20&sid=s", Record(*files.begin()));
}

TEST_F(BeaconLogTest, PingScoreDropsTheExtremes) {
  // The expected scores fit a 0 counted as 3000, the lowest and highest of the four dropped, and
  // the integer mean of the other two. So {0, 10, 20, 30} becomes 10, 20, 30, 3000 and gives (20 +
  // 30) / 2 = 25, and {1, 2, 3, 3000} gives (2 + 3) / 2 = 2.
  const struct {
    int times[4];
    unsigned int expected;
  } kCases[] = {
      {{0, 0, 0, 0}, 3000}, {{10, 20, 30, 40}, 25}, {{0, 10, 20, 30}, 25},
      {{5, 5, 5, 5}, 5},    {{1, 2, 3, 3000}, 2},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.expected, BeaconLog::pingScore(c.times));
}

TEST_F(BeaconLogTest, TestRecordPingsBothServers) {
  StartPreferences();
  const std::string server = "127.0.0.1";
  // Both addresses point at this machine, so the test depends on no outside host. The length is
  // passed along with the bytes.
  setPairValueChar("__PING_SERVER1", server.data(), static_cast<int>(server.size()));
  setPairValueChar("__PING_SERVER2", server.data(), static_cast<int>(server.size()));
  BeaconLog::logTest();
  const std::set<std::string> files = LogFiles();
  ASSERT_EQ(1u, files.size());
  const std::string record = Record(*files.begin());
  const std::string prefix =
      "?type=test&uid=" + Preference(&Preferences::client_id) + "&s1=127.0.0.1&p1=";
  ASSERT_EQ(0u, record.find(prefix)) << record;
  const std::vector<std::string> fields = Split(record.substr(1), '&');
  // The seven fields are type, uid, s1, p1, s2, p2 and sid, once the leading "?" is cut off.
  ASSERT_EQ(7u, fields.size()) << record;
  // The round-trip time differs from run to run, so only its form is checked, after the three
  // characters of the field's name.
  EXPECT_TRUE(IsDigits(fields[3].substr(3))) << record;  // p1=
  EXPECT_EQ("s2=127.0.0.1", fields[4]);
  EXPECT_TRUE(IsDigits(fields[5].substr(3))) << record;  // p2=
  EXPECT_EQ("sid=" + Preference(&Preferences::sid), fields[6]);
}

}  // namespace
}  // namespace Engine
