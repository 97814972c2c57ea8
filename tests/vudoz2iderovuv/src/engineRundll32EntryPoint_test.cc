/*
 * Tests the run that sends the engine's log record files to a server, from reading the
 * configuration text to deleting sent files. The first tests call the static helpers of
 * LogUploader on plain text. The fixture tests run the whole entry against a local HTTP server and
 * a temporary folder: a run fetches the configuration, takes the log address from it, sends the
 * records as query texts and deletes those the server accepted. They judge a run by the requests
 * the server recorded and by the files left in the log folder. SetUp must finish before a record
 * is written, because it finds and creates that folder.
 */
#include "engineRundll32EntryPoint.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/at_exit.h"
#include "base/base64.h"
#include "base/base_paths.h"
#include "base/file_path.h"
#include "base/path_service.h"
#include "base/utf_string_conversions.h"
#include "engineAPI.h"
#include "engineDictionary.h"
#include "enginePreferences.h"
#include "gtest/gtest.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

namespace Engine {
namespace {

using base::UTF8ToWide;

// The log element comes last and its url comes before ping, so with_log_url = false gives a text
// that is complete up to game_list and then lacks one required element. MissingElementEndsTheRead
// relies on this order.
std::string Config(const std::string& log_url, bool with_log_url = true) {
  return "<p2sp><config>"
         "<cis_list><cis id=\"3\" ip=\"10.1.2.3\" port=\"8000\" arga=\"SOUTH\"/>"
         "<cis id=\"4\" ip=\"\" port=\"8001\" arga=\"NORTH\" extra=\"x\"/></cis_list>"
         "<tunnel_list><tunnel id=\"9\" ip=\"1.2.3.4\" port=\"70000\" "
         "arga=\"NORTH_SOUTH\"/>"
         "</tunnel_list>"
         "<base_seed_url>http://seed/p2sp_n/</base_seed_url>"
         "<upload_file_log_url>http://up/upload_file_log.php</upload_file_log_url>"
         "<upload_file_minidump>http://up/upload_file_minidump.php</upload_file_minidump>"
         "<listen_port>-1</listen_port>"
         "<default_save_path>/g/</default_save_path>"
         "<max_download_speed>1048576</max_download_speed>"
         "<max_download_task_num>3</max_download_task_num>"
         "<max_upload_speed>65536</max_upload_speed>"
         "<min_use_p2p_size>209715200</min_use_p2p_size>"
         "<game_list>http://seed/p2sp_n/p2sp_game_list.xml</game_list>"
         "<game_task_list_url>http://seed/p2sp_n/</game_task_list_url>"
         "<log>" +
         (with_log_url ? "<url>" + log_url + "</url>" : std::string()) +
         "<ping s1=\"127.0.0.1\" s2=\"127.0.0.1\"/></log>"
         "</config></p2sp>";
}

TEST(LogUploaderTest, ReadsServerConfig) {
  LogUploader::ServerConfig config;
  ASSERT_TRUE(LogUploader::readServerConfig(Config("http://log/__qls.gif"), &config));
  ASSERT_EQ(2u, config.cis_list.size());
  EXPECT_EQ(3, config.cis_list[0].id);
  EXPECT_EQ(0x0A010203u, config.cis_list[0].ip);
  EXPECT_EQ(8000, config.cis_list[0].port);
  EXPECT_EQ(1, config.cis_list[0].isp);
  EXPECT_EQ(0u, config.cis_list[1].ip);  // an empty attribute is skipped
  EXPECT_EQ(2, config.cis_list[1].isp);
  ASSERT_EQ(1u, config.tunnel_list.size());
  EXPECT_EQ(0x01020304u, config.tunnel_list[0].ip);
  // Ports keep their low 16 bits: 70000 - 65536 = 4464 is stored, and the read still succeeds.
  EXPECT_EQ(70000 & 0xFFFF, config.tunnel_list[0].port);
  EXPECT_EQ(0, config.tunnel_list[0].isp);
  EXPECT_EQ("http://seed/p2sp_n/", config.base_seed_url);
  EXPECT_EQ("http://up/upload_file_log.php", config.log_file_url);
  // Config has no element for the two part names or for task_http_connections, so these
  // expectations check values that readServerConfig or the struct supplies itself.
  EXPECT_EQ("log_file", config.log_file_part_name);
  EXPECT_EQ("http://up/upload_file_minidump.php", config.minidump_file_url);
  EXPECT_EQ("minidump_file", config.minidump_file_part_name);
  EXPECT_EQ(-1, config.listen_port);
  EXPECT_EQ("/g/", config.default_save_path);
  EXPECT_EQ(1048576u, config.max_download_speed);
  EXPECT_EQ(3u, config.max_download_task_num);
  EXPECT_EQ(65536u, config.max_upload_speed);
  EXPECT_EQ(209715200u, config.min_use_p2p_size);
  EXPECT_EQ(5u, config.task_http_connections);
  EXPECT_EQ("http://seed/p2sp_n/p2sp_game_list.xml", config.game_list);
  EXPECT_EQ("http://log/__qls.gif", config.log_url);
  EXPECT_EQ(2u, config.ping.size());
  EXPECT_EQ("127.0.0.1", config.ping["s1"]);
}

// A false result does not mean an untouched struct: fields read before the missing element keep
// their new values, as game_list shows. The last case uses a fresh struct, because the first call
// has already filled the cis_list of config.
TEST(LogUploaderTest, MissingElementEndsTheRead) {
  LogUploader::ServerConfig config;
  EXPECT_FALSE(LogUploader::readServerConfig(Config("x", false), &config));
  EXPECT_EQ("http://seed/p2sp_n/p2sp_game_list.xml", config.game_list);
  EXPECT_FALSE(LogUploader::readServerConfig("<p2sp>", &config));
  LogUploader::ServerConfig empty;
  EXPECT_FALSE(LogUploader::readServerConfig("<p2sp><config/></p2sp>", &empty));
  EXPECT_TRUE(empty.cis_list.empty());
}

// A record name needs four non-empty fields parted by '_' and then exactly ".log". Names ending in
// ".bak.log" and ".response.log" must be refused, since a run with the debug switch leaves such
// files in the log folder and a later run would otherwise send them as records.
TEST(LogUploaderTest, RecordFileNames) {
  struct Case {
    const char* name;
    bool record;
  } cases[] = {
      {"a_b_c_d.log", true},
      {"13100000000000000_5591107123_sid_0cc175b9c0f1b6a831c399e269772661.log", true},
      {"a_b_c_d_e.log", true},  // the fourth field may hold '_'
      {"a_b_c_d.bak.log", false},
      {"a_b_c_d.response.log", false},
      {"x.log", false},
      {"a_b_c.log", false},
      {"_b_c_d.log", false},
      {"a__c_d.log", false},
      {"a_b_c_.log", false},
      {"a_b_c_d.txt", false},
      {"a_b_c_d.logs", false},
      {"a_b_c_d.", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.record, LogUploader::isRecordFileName(UTF8ToWide(c.name))) << c.name;
  // The length limit for the first field lies between these two cases: 255 characters pass and 256
  // do not.
  EXPECT_FALSE(
      LogUploader::isRecordFileName(UTF8ToWide(std::string(256, 'a') + "_b_c_d.log")));
  EXPECT_TRUE(
      LogUploader::isRecordFileName(UTF8ToWide(std::string(255, 'a') + "_b_c_d.log")));
}

TEST(LogUploaderTest, CommandLineKeepsFirstValue) {
  const std::map<std::string, std::string> values =
      LogUploader::parseCommandLine("sid:1;sid:2;junk;url:http://x:80/;");
  EXPECT_EQ(2u, values.size());
  EXPECT_EQ("1", values.at("sid"));
  EXPECT_EQ("http://x:80/", values.at("url"));
  EXPECT_TRUE(LogUploader::parseCommandLine(nullptr).empty());
}

// Gives each test its own folders, environment and server, so a run touches no real user data. A
// run deletes files it has sent, so the log folder must lie inside temp_.
class LogUploaderEntryTest : public testing::Test {
 protected:
  void SetUp() override {
    // Proxy settings from the caller's environment could lead requests away from the local server,
    // and the request counts would then be wrong.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(name);
    // Values are pushed in the order of kVariables, because TearDown pairs the two lists by index.
    // The flag tells a variable that was unset from one set to an empty text.
    for (const char* name : kVariables) {
      const char* value = getenv(name);
      saved_.push_back(value ? std::make_pair(true, std::string(value))
                             : std::make_pair(false, std::string()));
    }
    // The variables and path overrides must be in place before engineGetPreferences() is called
    // below, so that the log folder it reports lies under temp_.
    setenv("QUILLON_ENGINE_CLIENT_ID", "123", 1);
    setenv("XDG_CONFIG_HOME", temp_.Child("config").c_str(), 1);
    setenv("XDG_DATA_HOME", temp_.Child("data").c_str(), 1);
    ASSERT_TRUE(base::PathService::Override(
        base::DIR_COMMON_APPDATA, base::FilePath(UTF8ToWide(temp_.Child("data")))));
    ASSERT_TRUE(base::PathService::Override(
        base::DIR_MODULE, base::FilePath(UTF8ToWide(temp_.Child("module")))));
    log_folder_ = base::UTF16ToUTF8(
        engineGetPreferences()->getDirectory(Preferences::DIR_LOG).value());
    // The preferences were needed only for the folder name. Dropping the instance lets the entry
    // start without one, and lets tests check that none is left after the run.
    delete Preferences::getSingletonPtr();
    ASSERT_EQ(
        0,
        system(
            ("mkdir -p '" + log_folder_ + "' '" + temp_.Child("module") + "'").c_str()));
    // Both the configuration address and the log address inside the configuration point to
    // server_, so one request list shows the whole run.
    LogUploader::setConfigurationUrl(server_.Url("/p2sp_n/p2sp.xml"));
    server_.SetRoute("/p2sp_n/p2sp.xml",
                     test::HttpResponse::Ok(Config(server_.Url("/__qls.gif"))));
    server_.SetRoute("/__qls.gif", test::HttpResponse::Ok("GIF89a"));
  }

  void TearDown() override {
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i].first)
        setenv(kVariables[i], saved_[i].second.c_str(), 1);
      else
        unsetenv(kVariables[i]);
    }
  }

  // A record file holds the Base64 form of the query that is added to the log address. A failed
  // ASSERT here leaves only this helper, not the calling test.
  void WriteRecord(const std::string& name, const std::string& query) {
    std::string encoded;
    ASSERT_TRUE(base::Base64Encode(query, &encoded));
    ASSERT_TRUE(test::WriteFile(log_folder_ + "/" + name, encoded));
  }

  // Matches on the path without its query but returns the full target, so all sends to the log
  // address are found together and their queries can still be compared.
  std::vector<std::string> Targets(const std::string& path) const {
    std::vector<std::string> targets;
    for (const test::HttpRequest& request : server_.requests()) {
      if (request.path == path)
        targets.push_back(request.target);
    }
    return targets;
  }

  bool Exists(const std::string& name) const {
    return access((log_folder_ + "/" + name).c_str(), F_OK) == 0;
  }

  static constexpr const char* kVariables[] = {"QUILLON_ENGINE_CLIENT_ID",
                                               "XDG_CONFIG_HOME", "XDG_DATA_HOME"};
  std::vector<std::pair<bool, std::string>> saved_;
  base::AtExitManager at_exit_;
  test::ScopedTempFolder temp_;
  test::HttpTestServer server_;
  std::string log_folder_;
};

// With no record file the run ends before it fetches the configuration: the request count is 0,
// not 1.
TEST_F(LogUploaderEntryTest, EmptyLogFolderSendsNothing) {
  engineRundll32EntryPoint(nullptr, nullptr, "sid:1;", 0);
  EXPECT_EQ(0u, server_.request_count());
  EXPECT_EQ(nullptr, Preferences::getSingletonPtr());
}

TEST_F(LogUploaderEntryTest, SendsRecordFilesAndDeletesThem) {
  WriteRecord("a_b_c_d.log", "?type=user&uid=1 x");
  WriteRecord("a_b_c_d.bak.log", "?type=bak");
  WriteRecord("x.log", "?type=x");
  // An empty file with a valid record name is still sent, as the bare log address without a query,
  // and is then deleted.
  ASSERT_TRUE(test::WriteFile(log_folder_ + "/e_f_g_h.log", ""));

  // The sid comes from the first "sid" entry, so the run's own record must carry 1 and not 2.
  engineRundll32EntryPoint(nullptr, nullptr, "sid:1;sid:2;junk", 0);

  EXPECT_EQ(1u, Targets("/p2sp_n/p2sp.xml").size());
  const std::vector<std::string> sent = Targets("/__qls.gif");
  // The two record files and the test record written by the run itself.
  ASSERT_EQ(3u, sent.size());
  // The decoded query is escaped before it is sent: the space in "uid=1 x" arrives as %20, while
  // '?', '=' and '&' stay as they are.
  EXPECT_NE(sent.end(),
            std::find(sent.begin(), sent.end(), "/__qls.gif?type=user&uid=1%20x"));
  EXPECT_NE(sent.end(), std::find(sent.begin(), sent.end(), "/__qls.gif"));
  bool test_record = false;
  for (const std::string& target : sent) {
    // The s1 value matches the ping element of Config, so this record is built after the
    // configuration has been read.
    if (target.find("?type=test&uid=5591107123&s1=127.0.0.1&") != std::string::npos &&
        target.find("&sid=1") != std::string::npos) {
      test_record = true;
    }
  }
  EXPECT_TRUE(test_record);
  EXPECT_FALSE(Exists("a_b_c_d.log"));
  EXPECT_FALSE(Exists("e_f_g_h.log"));
  EXPECT_TRUE(Exists("a_b_c_d.bak.log"));
  EXPECT_TRUE(Exists("x.log"));
  // Only the two names that are not record names remain. The run's own test record is therefore
  // deleted too once it is sent.
  EXPECT_EQ(2u, LogUploader::listFiles(UTF8ToWide(log_folder_)).size());
  EXPECT_EQ(nullptr, Preferences::getSingletonPtr());
}

// A record is deleted only after a successful send, so status 503 must leave it for a later run.
// The junk file would survive the 503 in any case. The loop over the targets is what shows that
// text which is not Base64 does not reach the server.
TEST_F(LogUploaderEntryTest, FailedSendKeepsTheFile) {
  server_.SetRoute("/__qls.gif", test::HttpResponse::Status(503));
  WriteRecord("a_b_c_d.log", "?type=user");
  WriteRecord("bad_b_c_d.log", "");
  ASSERT_TRUE(test::WriteFile(log_folder_ + "/junk_b_c_d.log", "!!not base64!!"));
  engineRundll32EntryPoint(nullptr, nullptr, nullptr, 0);
  EXPECT_TRUE(Exists("a_b_c_d.log"));
  EXPECT_TRUE(Exists("junk_b_c_d.log"));
  for (const std::string& target : Targets("/__qls.gif"))
    EXPECT_EQ(std::string::npos, target.find("!!"));
}

// The single request is the configuration fetch. Without a log address nothing can be sent, and
// the record must stay.
TEST_F(LogUploaderEntryTest, ConfigurationWithoutLogUrlSendsNothing) {
  server_.SetRoute("/p2sp_n/p2sp.xml", test::HttpResponse::Ok(Config("", false)));
  WriteRecord("a_b_c_d.log", "?type=user");
  engineRundll32EntryPoint(nullptr, nullptr, "sid:1;", 0);
  EXPECT_EQ(1u, server_.request_count());
  EXPECT_TRUE(Exists("a_b_c_d.log"));
}

// A 404 is answered with new attempts, three in all, before the run gives up. Records stay on
// disk, so a later run can send them.
TEST_F(LogUploaderEntryTest, ConfigurationFetchIsTriedThreeTimes) {
  server_.SetRoute("/p2sp_n/p2sp.xml", test::HttpResponse::Status(404));
  WriteRecord("a_b_c_d.log", "?type=user");
  engineRundll32EntryPoint(nullptr, nullptr, "sid:1;", 0);
  EXPECT_EQ(3u, Targets("/p2sp_n/p2sp.xml").size());
  EXPECT_TRUE(Targets("/__qls.gif").empty());
  EXPECT_TRUE(Exists("a_b_c_d.log"));
}

TEST_F(LogUploaderEntryTest, DebugSwitchKeepsSentTextAndResponse) {
  // The switch is the mere presence of this file in the module folder; it is empty here.
  ASSERT_TRUE(test::WriteFile(temp_.Child("module/access_debug.debug"), ""));
  WriteRecord("a_b_c_d.log", "?type=user&uid=1");
  engineRundll32EntryPoint(nullptr, nullptr, "sid:1;", 0);
  EXPECT_FALSE(Exists("a_b_c_d.log"));
  // The kept copy holds the decoded query, not the Base64 text of the record, and the second file
  // holds the body of the server's answer. The record itself is deleted as usual.
  EXPECT_EQ("?type=user&uid=1", test::ReadFile(log_folder_ + "/a_b_c_d.bak.log"));
  EXPECT_EQ("GIF89a", test::ReadFile(log_folder_ + "/a_b_c_d.response.log"));
}

// A sid is part of the record file names, so one that could name another
// folder is refused; the run goes on with the sid it had.
TEST_F(LogUploaderEntryTest, SidWithASeparatorIsRefused) {
  EXPECT_TRUE(LogUploader::isValidSid("abc-1_2.x"));
  EXPECT_FALSE(LogUploader::isValidSid("../x"));
  // The explicit length 3 carries the zero byte into the string. Built from the literal alone it
  // would end after "a" and pass as valid.
  EXPECT_FALSE(LogUploader::isValidSid(std::string("a\0b", 3)));

  WriteRecord("a_b_c_d.log", "?type=user");
  // A refused sid must not stop the run: the waiting record is still sent, and the run's own
  // record appears without any part of the refused text.
  engineRundll32EntryPoint(nullptr, nullptr, "sid:../../escaped;", 0);
  bool test_record = false;
  for (const std::string& target : Targets("/__qls.gif")) {
    EXPECT_EQ(std::string::npos, target.find("escaped")) << target;
    test_record = test_record || target.find("?type=test&") != std::string::npos;
  }
  EXPECT_TRUE(test_record) << "the test record is written under the kept sid";
  EXPECT_FALSE(Exists("a_b_c_d.log"));
}

// The started program is not the caller's child: nothing is left to reap,
// and the caller never waits for the program to end.
TEST_F(LogUploaderEntryTest, LaunchLeavesNoChildBehind) {
  const std::string module = temp_.Child("module");
  const std::string program = module + "/" + LogUploader::kProgramName;
  // The script writes to a temporary name and then renames it, so the polling below cannot find
  // the file before its text is complete.
  ASSERT_TRUE(test::WriteFile(program,
                              "#!/bin/sh\nprintf '%s' \"$1\" > started.tmp && "
                              "mv started.tmp started\n"));
  ASSERT_EQ(0, chmod(program.c_str(), 0755));

  ASSERT_TRUE(LogUploader::launch());
  errno = 0;
  // With WNOHANG a child that is still running would give 0. Only -1 with ECHILD proves that this
  // process has no child at all, running or ended.
  EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
  EXPECT_EQ(ECHILD, errno);
  // The program runs in the module's folder with the sid argument.
  for (int i = 0; i < 1000 && access((module + "/started").c_str(), F_OK) != 0; ++i)
    usleep(10000);
  // The wait is limited to 1000 rounds of 10 ms, about 10 s, so a program that does not start
  // makes the test fail instead of hang.
  EXPECT_EQ("sid:;", test::ReadFile(module + "/started"));

  // The started program is not a child of the caller, yet launch() must still report that it could
  // not be started, and this path must leave nothing to reap either.
  ASSERT_EQ(0, unlink(program.c_str()));
  EXPECT_FALSE(LogUploader::launch());
  EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
}

TEST_F(LogUploaderEntryTest, ProgramRunsTheEntry) {
  WriteRecord("a_b_c_d.log", "?type=user&uid=2");
  // The configuration address has to go on the command line, because setConfigurationUrl() changed
  // it in this process only. The quotes around the sid argument keep the shell from ending the
  // command at ';'. Since system() returns after the program ends, its requests are recorded by
  // the time they are read.
  const std::string command = std::string("'") + ENGINE_LOG_UPLOADER +
                              "' --config-url=" + server_.Url("/p2sp_n/p2sp.xml") +
                              " 'sid:9;'";
  ASSERT_EQ(0, system(command.c_str()));
  // The program finds its log folder through XDG_DATA_HOME.
  const std::vector<std::string> sent = Targets("/__qls.gif");
  EXPECT_NE(sent.end(),
            std::find(sent.begin(), sent.end(), "/__qls.gif?type=user&uid=2"));
}

}  // namespace
}  // namespace Engine
