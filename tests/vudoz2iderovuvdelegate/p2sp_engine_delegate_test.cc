#include "vudoz2iderovuvdelegate/p2sp_engine_delegate.h"

#include <string>
#include <vector>

#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "tests/support/fake_engine/fake_engine_control.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/sanitizer.h"
#include "tests/support/test_support.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"

namespace p2sp {
namespace {

class EngineDelegateTest : public ::testing::Test {
 protected:
  EngineDelegateTest() : control_(test::FakeEngineControlOf(FAKE_ZARNITH3_LIBRARY)) {
    set_config_value(k_config_beacon_url, "http://127.0.0.1:9/__qls.gif");
    set_config_value(k_config_default_save_path, folder_.Child("dl"));
    set_config_value(k_config_max_download_speed, "0");
    set_config_value(k_config_min_use_p2p_size, "2147483647");
    control_->Reset();
  }
  ~EngineDelegateTest() override { delegate_.unload(); }

  test::ScopedTempFolder folder_;
  test::FakeEngineControl* const control_;
  engine_delegate delegate_;
};

TEST_F(EngineDelegateTest, LoadFailuresAreTheirErrors) {
  ASSERT_TRUE(test::WriteFileMakingFolders(folder_.Child("not_a_library.so"), "text"));
  struct Case {
    std::string path;
    p2sp_error expected;
  } cases[] = {
      {folder_.Child("missing.so"), p2sp_err_engine_missing},
      {folder_.Child("not_a_library.so"), p2sp_err_engine_load},
      {FAKE_ZARNITH3_PARTIAL_LIBRARY, p2sp_err_engine_export},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.expected, delegate_.load(base::UTF8ToUTF16(c.path)));
    EXPECT_FALSE(delegate_.loaded());
    EXPECT_FALSE(delegate_.start_task("0123"));
  }
  EXPECT_TRUE(control_->Calls().empty());
}

// A failed engine start is a failed load: no command reaches the library.
TEST_F(EngineDelegateTest, FailedStartIsAnError) {
  control_->SetStartResult(false);
  EXPECT_EQ(p2sp_err_engine_load,
            delegate_.load(base::UTF8ToUTF16(FAKE_ZARNITH3_LIBRARY)));
  EXPECT_FALSE(delegate_.loaded());
  EXPECT_FALSE(delegate_.delete_task("k"));
  delegate_.user_action(1, 0, 0);
  ASSERT_EQ(1u, control_->Calls().size());
}

// A load or an engine start that fails because the process has used up its
// descriptor limit is that error, not a broken library: a reinstall would
// not help.
TEST_F(EngineDelegateTest, AFailureWithNoDescriptorLeftIsTooManyOpenFiles) {
  SKIP_UNDER_SANITIZER(
      "the sanitizers' own checks need descriptors; without any they report "
      "false errors");
  ASSERT_TRUE(test::WriteFileMakingFolders(folder_.Child("other.so"), "text"));
  struct Case {
    const char* name;
    std::string path;
    bool start_result;
  } cases[] = {
      {"the library cannot be opened", folder_.Child("other.so"), true},
      {"the engine cannot start", FAKE_ZARNITH3_LIBRARY, false},
  };
  // Loaded once beforehand, so that the second case's load opens nothing.
  ASSERT_EQ(p2sp_err_ok, delegate_.load(base::UTF8ToUTF16(FAKE_ZARNITH3_LIBRARY)));
  delegate_.unload();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control_->SetStartResult(c.start_result);
    p2sp_error loaded;
    {
      test::ScopedDescriptorsUsedUp used_up;
      ASSERT_TRUE(used_up.ok());
      loaded = delegate_.load(base::UTF8ToUTF16(c.path));
    }
    EXPECT_EQ(p2sp_err_too_many_open_files, loaded);
    EXPECT_FALSE(delegate_.loaded());
  }
  // With descriptors free again, the same start works.
  control_->SetStartResult(true);
  EXPECT_EQ(p2sp_err_ok, delegate_.load(base::UTF8ToUTF16(FAKE_ZARNITH3_LIBRARY)));
}

TEST_F(EngineDelegateTest, StartsWithTheStoredParameters) {
  save_cis_list(server_list{{1, 0x7f000001, 8000, 0}, {2, 0x7f000001, 8001, 1}});
  set_config_value(k_config_max_download_speed, "123456");
  ASSERT_EQ(p2sp_err_ok, delegate_.load(base::UTF8ToUTF16(FAKE_ZARNITH3_LIBRARY)));
  EXPECT_TRUE(delegate_.loaded());
  EXPECT_EQ("start_engine " + folder_.Child("dl") + " 123456 2147483647 2",
            control_->Calls()[0]);
  save_cis_list(server_list());
}

// The setting kinds the engine applies on its own thread; kind 4 caps the
// download rate (a lower stored limit holds) and kind 1 restores the stored
// limit.
TEST_F(EngineDelegateTest, UserActionsSetTheEngine) {
  ASSERT_EQ(p2sp_err_ok, delegate_.load(base::UTF8ToUTF16(FAKE_ZARNITH3_LIBRARY)));
  struct Case {
    int kind;
    int b;
    const char* stored;
    int expected;
  } cases[] = {
      {4, 20480, "50000", 20480}, {1, 0, "5000", 5000}, {4, 20480, "5000", 5000},
      {1, 0, "fast", 0},          {4, 777, "0", 777},   {5, 1, "0", 777},
      {-1, 1, "0", 777},          {4, 0, "5000", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    set_config_value(k_config_max_download_speed, c.stored);
    delegate_.user_action(c.kind, 0, c.b);
    control_->Sync();
    EXPECT_EQ(c.expected, control_->MaxDownloadSpeed());
  }
  // The guard around a fetch: the cap while it lives, then the stored limit;
  // a stored limit below the cap holds throughout.
  const struct {
    const char* stored;
    int during;
    int after;
  } guards[] = {{"0", 20480, 0}, {"65536", 20480, 65536}, {"10240", 10240, 10240}};
  for (const auto& g : guards) {
    SCOPED_TRACE(g.stored);
    set_config_value(k_config_max_download_speed, g.stored);
    {
      engine_throttle_guard guard(&delegate_);
      control_->Sync();
      EXPECT_EQ(g.during, control_->MaxDownloadSpeed());
    }
    control_->Sync();
    EXPECT_EQ(g.after, control_->MaxDownloadSpeed());
  }
}

// After unload every forwarder answers false and nothing reaches the
// library; the library stays loaded and a new load starts it again.
TEST_F(EngineDelegateTest, UnloadStopsTheEngineAndTheForwarders) {
  ASSERT_EQ(p2sp_err_ok, delegate_.load(base::UTF8ToUTF16(FAKE_ZARNITH3_LIBRARY)));
  delegate_.unload();
  EXPECT_FALSE(delegate_.loaded());
  EXPECT_FALSE(delegate_.add_task_ex("k", "/tmp", "", "<task/>"));
  EXPECT_FALSE(delegate_.start_task("k"));
  EXPECT_FALSE(delegate_.stop_task("k"));
  EXPECT_FALSE(delegate_.delete_task("k"));
  const std::vector<std::string> calls = control_->Calls();
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ("stop_engine", calls[1]);
  ASSERT_EQ(p2sp_err_ok, delegate_.load(base::UTF8ToUTF16(FAKE_ZARNITH3_LIBRARY)));
  EXPECT_TRUE(delegate_.start_task("k"));
}

}  // namespace
}  // namespace p2sp
