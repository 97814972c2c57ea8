// Loads libzarnith3.so the way a host does (dlopen by path, functions bound
// by name) and drives it through its exports only. This program does not
// link the engine: it sees the library's symbols and interfaces, nothing
// else.

#include <dlfcn.h>
#include <elf.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/any.hpp>

#include "base/base64.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/engine_folders_environment.h"
#include "tests/support/engine_params.h"
#include "tests/support/recording_engine_callback.h"
#include "tests/support/sanitizer.h"
#include "tests/support/test_support.h"
#include "tests/support/zarnith3_library.h"
#include "vudoz2iderovuv/src/engineInterface.h"

namespace {

const char kLibraryPath[] = ZARNITH3_LIBRARY;
const char kKey[] = "0123456789abcdef0123456789abcdef";
const char kUpperKey[] = "0123456789ABCDEF0123456789ABCDEF";

testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new test::EngineFoldersEnvironment());

// Reads the names of the dynamic symbols that a shared object defines from
// its ELF file.
bool ReadDefinedDynamicSymbols(const std::string& path, std::set<std::string>* defined) {
  const std::string file = test::ReadFile(path);
  if (file.size() < sizeof(Elf64_Ehdr))
    return false;
  const char* base = file.data();
  const Elf64_Ehdr* header = reinterpret_cast<const Elf64_Ehdr*>(base);
  if (memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_ident[EI_CLASS] != ELFCLASS64 ||
      header->e_shentsize != sizeof(Elf64_Shdr) ||
      header->e_shoff + header->e_shnum * sizeof(Elf64_Shdr) > file.size()) {
    return false;
  }
  const Elf64_Shdr* sections =
      reinterpret_cast<const Elf64_Shdr*>(base + header->e_shoff);
  auto in_file = [&](const Elf64_Shdr& section) {
    return section.sh_offset + section.sh_size <= file.size();
  };
  auto text_at = [&](const Elf64_Shdr& strings, size_t offset) -> std::string {
    if (offset >= strings.sh_size)
      return std::string();
    const char* start = base + strings.sh_offset + offset;
    return std::string(start, strnlen(start, strings.sh_size - offset));
  };
  bool found_symbols = false;
  for (int i = 0; i < header->e_shnum; ++i) {
    const Elf64_Shdr& section = sections[i];
    if (section.sh_type != SHT_DYNSYM)
      continue;
    if (!in_file(section) || section.sh_link >= header->e_shnum ||
        !in_file(sections[section.sh_link])) {
      return false;
    }
    const Elf64_Shdr& strings = sections[section.sh_link];
    found_symbols = true;
    const Elf64_Sym* symbols =
        reinterpret_cast<const Elf64_Sym*>(base + section.sh_offset);
    const size_t count = section.sh_size / sizeof(Elf64_Sym);
    for (size_t s = 1; s < count; ++s) {
      if (symbols[s].st_shndx != SHN_UNDEF)
        defined->insert(text_at(strings, symbols[s].st_name));
    }
  }
  return found_symbols;
}

// Lines as a host's log shows them: task and connection calls by name only,
// every block state included (the peer network's log lines are left out).
class HostCallback : public test::RecordingEngineCallback {
 public:
  HostCallback() { set_record_blocks(true); }

  void OnHttpClientEvent(IP2SPEngine*, IP2SPTaskHTTPClient*, int, const char*) override {
    Record("http event");
  }
  void OnHttpDownloadError(IP2SPEngine*, IP2SPTaskHTTPClient*, int) override {
    Record("http error");
  }
  void OnTaskProgress(IP2SPEngine*, IP2SPTask*) override { Record("progress"); }
  void OnTaskBlockState(IP2SPEngine*, IP2SPTask*, int, int) override { Record("block"); }
  void OnTaskComplete(IP2SPEngine*, IP2SPTask*) override { Record("complete"); }
  void OnTaskSpeed(IP2SPEngine*, IP2SPTask*) override { Record("speed task"); }
  void OnTaskStateChanged(IP2SPEngine*, IP2SPTask*) override { Record("state"); }
  void OnTaskStatistics(IP2SPEngine*,
                        const char* id,
                        int id_length,
                        uint64_t,
                        uint64_t,
                        uint64_t,
                        uint64_t) override {
    Record("statistics " + std::string(id, id_length));
  }
};

class HostTest : public testing::Test {
 protected:
  HostTest() {
    servers_[0] = {1, 0x7F000001u, 8000, 1};
    servers_[1] = {2, 0x7F000002u, 8001, 2};
    params_ = test::EngineParamsFor("/downloads/");
    params_.max_download_speed = 1000;
    params_.max_upload_speed = 5000;
    params_.start_p2p_throttler = 0;
    params_.cis_list = servers_;
    params_.cis_count = 2;
  }

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(library_.Load(kLibraryPath, &error)) << error;
  }
  void TearDown() override {
    if (library_.loaded())
      library_.StopEngine();
  }

  // Every command given before this one has been handled when it returns.
  void Drain(HostCallback* callback, int marker) {
    ASSERT_TRUE(library_.UserAction(-1, marker, 0));
    ASSERT_TRUE(callback->WaitFor("user -1 " + std::to_string(marker) + " 0"));
  }

  // The size query answers false with the size, or true for an empty value.
  std::string PairString(const char* key) {
    unsigned length = 0;
    if (library_.GetPairValueChar(key, nullptr, &length))
      return std::string();
    if (length == 0)
      return "<absent>";
    std::string value(length, '\0');
    if (!library_.GetPairValueChar(key, &value[0], &length))
      return "<absent>";
    return value;
  }

  test::Zarnith3Library library_;
  P2SPServerParam servers_[2];
  EngineParams params_ = {};
  HostCallback callback_;
};

TEST_F(HostTest, ExportsExactlyTheDesignedNames) {
  std::set<std::string> defined;
  ASSERT_TRUE(ReadDefinedDynamicSymbols(kLibraryPath, &defined));
  const std::set<std::string> expected = {
      "P2SP_AddTask",
      "P2SP_AddTaskEx",
      "P2SP_DeleteTask",
      "P2SP_GetErrorMessage",
      "P2SP_ResumeAllTasks",
      "P2SP_StartEngine",
      "P2SP_StartTask",
      "P2SP_StopEngine",
      "P2SP_StopTask",
      "P2SP_UserAction",
      "engineGetPairValueBoostAnyPtr",
      "engineGetPairValueChar",
      "engineGetPairValueInt",
      "engineGetPairValuePtr",
      "engineSetPairValueBoostAnyPtr",
      "engineSetPairValueChar",
      "engineSetPairValueInt",
      "engineSetPairValuePtr",
  };
  EXPECT_EQ(expected, defined);
}

TEST_F(HostTest, CallsWithoutAnEngineAnswerFalse) {
  library_.StopEngine();  // nothing to stop
  EXPECT_FALSE(library_.AddTaskEx(kKey, "/d/", nullptr, 0, nullptr, 0));
  EXPECT_FALSE(library_.StartTask(kKey));
  EXPECT_FALSE(library_.StopTask(kKey));
  EXPECT_FALSE(library_.DeleteTask(kKey));
  EXPECT_FALSE(library_.UserAction(1, 2, 3));
  EXPECT_FALSE(library_.AddTask(1, 2));
  EXPECT_FALSE(library_.ResumeAllTasks());
}

TEST_F(HostTest, StartWithoutARecordFails) {
  EXPECT_FALSE(library_.StartEngine(nullptr, &callback_));
  EXPECT_FALSE(library_.UserAction(1, 2, 3));
}

// A start in a process that has used up its descriptor limit cannot make
// what the engine runs on: it answers false and leaves no engine (it does not
// end the process); once descriptors are free again, a start works.
TEST_F(HostTest, AStartWithNoDescriptorLeftFailsAndALaterOneWorks) {
  SKIP_UNDER_SANITIZER(
      "the sanitizers' own checks need descriptors; without any they report "
      "false errors");
  bool started;
  {
    test::ScopedDescriptorsUsedUp used_up;
    ASSERT_TRUE(used_up.ok());
    started = library_.StartEngine(&params_, &callback_);
  }
  EXPECT_FALSE(started);
  EXPECT_FALSE(library_.ResumeAllTasks());

  ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
  Drain(&callback_, 7);
}

TEST_F(HostTest, StartTwiceKeepsTheFirstEngineAndCallback) {
  ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
  HostCallback second;
  EXPECT_TRUE(library_.StartEngine(&params_, &second));
  EXPECT_TRUE(library_.UserAction(4, 0, 20480));
  ASSERT_TRUE(callback_.WaitFor("user 4 0 20480"));
  library_.StopEngine();
  EXPECT_TRUE(second.Lines().empty());
  EXPECT_TRUE(callback_.AllOnOtherThreads());
  EXPECT_FALSE(library_.AddTask(1, 2));
  EXPECT_FALSE(library_.ResumeAllTasks());
}

TEST_F(HostTest, TaskCommandsAreAnsweredThroughTheCallback) {
  ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
  EXPECT_TRUE(library_.StartTask(kUpperKey));
  EXPECT_TRUE(library_.StopTask(kKey));
  EXPECT_TRUE(library_.DeleteTask(kKey));
  // A malformed key is answered as a seed that fails its checks.
  EXPECT_TRUE(library_.AddTaskEx("NOT/A/KEY", "/d/", nullptr, 0, "<x/>", 4));
  EXPECT_TRUE(library_.AddTaskEx("0123456789abcdef0123456789abcdeZ", "/d/", nullptr, 0,
                                 nullptr, 0));
  // A well-formed key with an empty bitmap and an empty seed is accepted;
  // its seed, read in a handler of its own, is not a seed document.
  EXPECT_TRUE(library_.AddTaskEx(kUpperKey, "/d/", nullptr, 0, nullptr, 0));
  Drain(&callback_, 1);
  library_.StopEngine();

  // The seed is read in a turn of its own on the I/O thread, so its answer may
  // come before or after the marker; everything else keeps its order.
  std::vector<std::string> commands = callback_.Lines();
  const std::string answer = "add " + std::string(kKey) + " 3";
  EXPECT_EQ(1, std::count(commands.begin(), commands.end(), answer));
  commands.erase(std::remove(commands.begin(), commands.end(), answer), commands.end());
  EXPECT_EQ((std::vector<std::string>{
                "start " + std::string(kKey) + " 5",
                "stop " + std::string(kKey) + " 5",
                "delete " + std::string(kKey) + " 5",
                "add not/a/key 4",
                "add 0123456789abcdef0123456789abcdez 4",
                "user -1 1 0",
            }),
            commands);
  EXPECT_TRUE(callback_.AllOnOtherThreads());
}

TEST_F(HostTest, BadArgumentsAreRefusedByTheExport) {
  ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
  const char kBytes[] = "abc";
  EXPECT_FALSE(library_.AddTaskEx(nullptr, "/d/", nullptr, 0, kBytes, 3));
  EXPECT_FALSE(library_.AddTaskEx(kKey, nullptr, nullptr, 0, kBytes, 3));
  EXPECT_FALSE(library_.AddTaskEx(kKey, "/d/", kBytes, -1, kBytes, 3));
  EXPECT_FALSE(library_.AddTaskEx(kKey, "/d/", kBytes, 3, kBytes, -1));
  EXPECT_FALSE(library_.AddTaskEx(kKey, "/d/", nullptr, 1, kBytes, 3));
  EXPECT_FALSE(library_.AddTaskEx(kKey, "/d/", kBytes, 3, nullptr, 3));
  EXPECT_FALSE(library_.StartTask(nullptr));
  EXPECT_FALSE(library_.StopTask(nullptr));
  EXPECT_FALSE(library_.DeleteTask(nullptr));
  EXPECT_TRUE(library_.AddTaskEx(kKey, "/d/", nullptr, 0, nullptr, 0));
  EXPECT_TRUE(library_.AddTaskEx(kKey, "/d/", kBytes, 3, kBytes, 3));
  Drain(&callback_, 1);
  ASSERT_TRUE(callback_.WaitFor("add " + std::string(kKey) + " 3"));
  Drain(&callback_, 2);
  // Only the two accepted adds are answered, each with 3 (the seed "abc" is
  // no document). The seed intake takes its own turns on the I/O thread: when
  // the second add comes while the first is still read, one answer serves
  // both, so there are one or two answers, in any place among the markers.
  std::vector<std::string> commands = callback_.Lines();
  const std::string answer = "add " + std::string(kKey) + " 3";
  const long answers = std::count(commands.begin(), commands.end(), answer);
  EXPECT_TRUE(answers == 1 || answers == 2) << answers;
  commands.erase(std::remove(commands.begin(), commands.end(), answer), commands.end());
  EXPECT_EQ((std::vector<std::string>{"user -1 1 0", "user -1 2 0"}), commands);
}

TEST_F(HostTest, HostChangesSettingsFromInsideTheCallback) {
  int download = -1, upload = -1, tasks = -1;
  std::string save_path_before, save_path_after;
  callback_.set_user_action_hook([&](IP2SPEngine* engine, int action, int a, int b) {
    if (action != 4)
      return;
    save_path_before = engine->SavePathUtf8();
    download = engine->MaxDownloadSpeed(b);
    upload = engine->MaxUploadSpeed(100);
    tasks = engine->MaxDownloadingTask(4);
    save_path_after = engine->SavePathUtf8("/other/");
  });
  ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
  ASSERT_TRUE(library_.UserAction(4, 0, 20480));
  ASSERT_TRUE(callback_.WaitFor("user 4 0 20480"));
  EXPECT_EQ("/downloads/", save_path_before);
  EXPECT_EQ(20480, download);
  EXPECT_EQ(3072, upload);
  EXPECT_EQ(4, tasks);
  EXPECT_EQ("/other/", save_path_after);
}

TEST_F(HostTest, SpeedReportsArriveOnTheEngineThread) {
  ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
  ASSERT_TRUE(callback_.WaitFor("speed end"));
  EXPECT_GE(callback_.Count("speed begin"), 1u);
  EXPECT_EQ(0u, callback_.Count("speed task"));
  EXPECT_TRUE(callback_.AllOnOtherThreads());
}

TEST_F(HostTest, RunsWithoutACallback) {
  ASSERT_TRUE(library_.StartEngine(&params_, nullptr));
  EXPECT_TRUE(library_.AddTaskEx("bad", "/d/", nullptr, 0, nullptr, 0));
  EXPECT_TRUE(library_.StartTask(kKey));
  EXPECT_TRUE(library_.UserAction(1, 2, 3));
  library_.StopEngine();
}

TEST_F(HostTest, StartsAndStopsRepeatedlyWritingOneBeaconRecordEach) {
  const std::string folder = test::EngineFoldersEnvironment::LogFolder();
  auto count_files = [&folder] {
    std::error_code error;
    int count = 0;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
      ++count;
    }
    return count;
  };
  const int before = count_files();
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
    Drain(&callback_, round);
    library_.StopEngine();
    EXPECT_FALSE(library_.UserAction(0, 0, 0));
  }
  EXPECT_EQ(before + 5, count_files());
  EXPECT_EQ(5u, callback_.Lines().size());
}

TEST_F(HostTest, GameIdStoredBeforeTheStartReachesTheUserRecord) {
  const std::string folder = test::EngineFoldersEnvironment::LogFolder();
  std::set<std::string> old_files;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    old_files.insert(it->path().string());
  }

  library_.SetPairValueInt("setting/gameid", 5);
  ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
  library_.StopEngine();

  std::string record;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (!old_files.count(it->path().string())) {
      ASSERT_TRUE(base::Base64Decode(test::ReadFile(it->path().string()), &record));
    }
  }
  EXPECT_EQ(0u, record.find("?type=user&uid=")) << record;
  EXPECT_NE(std::string::npos, record.find("&gid=5&")) << record;
}

TEST_F(HostTest, PairValuesLiveUntilTheStop) {
  library_.SetPairValueInt("host/number", 12);
  const char kBytes[] = {'a', 0, 'b'};
  library_.SetPairValueChar("host/bytes", kBytes, 3);
  int number = 0;
  EXPECT_TRUE(library_.GetPairValueInt("host/number", &number));
  EXPECT_EQ(12, number);
  EXPECT_EQ(std::string(kBytes, 3), PairString("host/bytes"));
  EXPECT_FALSE(library_.GetPairValueInt("host/bytes", &number));
  unsigned length = 1;
  char small[1];
  EXPECT_FALSE(library_.GetPairValueChar("host/bytes", small, &length));
  EXPECT_EQ(3u, length);
  EXPECT_FALSE(library_.GetPairValueChar("host/bytes", small, nullptr));

  void* pointer = nullptr;
  library_.SetPairValuePtr("host/pointer", &number);
  EXPECT_TRUE(library_.GetPairValuePtr("host/pointer", &pointer));
  EXPECT_EQ(&number, pointer);

  const boost::any text(std::string("held by the host"));
  library_.SetPairValueBoostAnyPtr("host/any", &text);
  boost::any copy;
  EXPECT_TRUE(library_.GetPairValueBoostAnyPtr("host/any", &copy));
  ASSERT_TRUE(boost::any_cast<std::string>(&copy));
  EXPECT_EQ("held by the host", boost::any_cast<std::string>(copy));

  ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
  // Values stored before the start are kept; the start adds its defaults.
  EXPECT_TRUE(library_.GetPairValueInt("host/number", &number));
  EXPECT_NE("<absent>", PairString("__PING_SERVER1"));
  EXPECT_NE("<absent>", PairString("__PING_SERVER2"));
  EXPECT_NE("<absent>", PairString("__LOG_UPLOAD_BASEURL"));
  // The start record's server list, as the engine keeps it.
  boost::any servers;
  ASSERT_TRUE(
      library_.GetPairValueBoostAnyPtr("Engine::Preferences::cis_list", &servers));
  const std::vector<P2SPServerParam>* list =
      boost::any_cast<std::vector<P2SPServerParam>>(&servers);
  ASSERT_TRUE(list);
  ASSERT_EQ(2u, list->size());
  EXPECT_EQ(0x7F000002u, (*list)[1].ip);
  EXPECT_EQ(8001, (*list)[1].port);
  EXPECT_EQ(2, (*list)[1].isp);

  library_.StopEngine();
  // The stop deleted the settings with every pair value.
  EXPECT_FALSE(library_.GetPairValueInt("host/number", &number));
  EXPECT_EQ("<absent>", PairString("__PING_SERVER1"));
}

TEST_F(HostTest, ErrorMessages) {
  const std::u16string kTexts[] = {
      u"成功",
      u"任务已存在",
      u"下载任务种子失败",
      u"解析任务种子失败",
      u"校验任务种子失败",
      u"任务不存在",
      u"启动任务失败, 无法创建下载文件(磁盘空间不足或者路径错误)",
      u"同时下载任务已经达到最大值, 启动的任务将排队",
      u"HTTP下载解析URL失败",
      u"HTTP下载解析主机失败",
      u"HTTP下载连接服务器失败",
      u"HTTP下载发送请求失败",
      u"HTTP下载请求返回失败",
      u"HTTP下载不支持分块下载",
      u"HTTP下载HTTP头错误",
      u"HTTP下载读数据发生错误",
  };
  for (int code = 0; code < 16; ++code) {
    ASSERT_TRUE(library_.GetErrorMessage(code));
    EXPECT_EQ(kTexts[code], std::u16string(library_.GetErrorMessage(code))) << code;
  }
  for (int code : {-1, 16, 17, 1000}) {
    ASSERT_TRUE(library_.GetErrorMessage(code));
    EXPECT_EQ(u"", std::u16string(library_.GetErrorMessage(code))) << code;
  }
}

TEST_F(HostTest, ConcurrentCommandsDuringStartsAndStops) {
  std::atomic<bool> done(false);
  std::atomic<int> accepted(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !done; ++i) {
        if (library_.UserAction(9, t, i))
          ++accepted;
        library_.StartTask(kKey);
        std::this_thread::yield();
      }
    });
  }
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    library_.StopEngine();
  }
  done = true;
  for (std::thread& thread : threads)
    thread.join();

  // Every command an engine accepted was answered before its stop returned.
  size_t echoed = 0;
  for (const std::string& line : callback_.Lines())
    echoed += line.compare(0, 7, "user 9 ") == 0;
  EXPECT_EQ(static_cast<size_t>(accepted.load()), echoed);
  EXPECT_TRUE(callback_.AllOnOtherThreads());
}

// The library registers its protocol messages with the protobuf runtime it
// shares with the host, so one process loads it once: an unload leaves it
// in place and the next load binds the same copy, whose engine starts again.
TEST(HostLoadTest, StaysLoadedAfterAnUnloadAndStartsAgain) {
  for (int round = 0; round < 2; ++round) {
    test::Zarnith3Library library;
    std::string error;
    ASSERT_TRUE(library.Load(kLibraryPath, &error)) << error;
    EngineParams params = test::EngineParamsFor("/d/");
    ASSERT_TRUE(library.StartEngine(&params, nullptr));
    library.StopEngine();
    EXPECT_EQ(0, library.Unload());
    void* still = dlopen(kLibraryPath, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    EXPECT_NE(nullptr, still);
    if (still)
      dlclose(still);
  }
}

}  // namespace
