// The delegate root through the real engine library against the catalogue
// on nginx: a game of two packages downloaded whole; stopped half-way,
// released and finished by a new root from the saved bitmaps; updated while
// its full package downloads or is added; deleted with its files and list
// entry; downloaded over HTTP and from a seeding engine process that the
// catalogue's rendezvous server names, also when that server is found only
// after the start.

#include "tests/vudoz2iderovuvdelegate/end_to_end_test_fixture.h"

namespace p2sp {
namespace {

TEST_F(EndToEndTest, DownloadsAGameOfTwoPackages) {
  if (!Start("0"))
    GTEST_SKIP() << "nginx is not installed";
  const did id = Add(3);
  ASSERT_TRUE(delegate_.WaitFor(Line("added", id, 0)));
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)));
  ASSERT_TRUE(delegate_.WaitForProgress(id, 100));
  ExpectPackagesMatchTheSource();
  uintx64 done = 0;
  ASSERT_TRUE(root_->get_download_done_size(id, &done));
  EXPECT_EQ(static_cast<uintx64>((3 << 20) + (200 << 10)), done);
}

TEST_F(EndToEndTest, FinishesAfterARestartFromTheSavedBitmaps) {
  if (!Start("1048576"))  // about three seconds for the first package
    GTEST_SKIP() << "nginx is not installed";
  const did id = Add(3);
  const uintx64 before = StopAt(id, 20);
  ASSERT_FALSE(HasFailure());
  EXPECT_LT(before, static_cast<uintx64>(3 << 20));
  Release();
  const std::string saved = DoneBlocks(ReadFile(BitmapPath(3, 0)));
  ASSERT_EQ(96u, saved.size());  // 3 MiB in 32 KiB blocks
  ASSERT_NE(std::string::npos, saved.find('1'));
  ASSERT_NE(std::string::npos, saved.find('0'));

  set_config_value(k_config_max_download_speed, "0");
  const did restored_id = RestartWithOneStoppedDownload();
  ASSERT_NE(k_no_did, restored_id);
  uintx64 restored = 0;
  ASSERT_TRUE(root_->get_download_done_size(restored_id, &restored));
  EXPECT_GT(restored, 0u);
  // The bitmap may hold pieces verified after the last progress report.
  EXPECT_LT(restored, static_cast<uintx64>(3 << 20));
  root_->start_task(restored_id);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", restored_id, 0)));
  // The engine started from the saved bitmap's bytes: its block states at
  // the start are the saved ones.
  download d;
  ASSERT_TRUE(root_->get_download(restored_id, &d));
  ASSERT_FALSE(d.packages_.empty());
  const std::vector<char>& states = d.packages_.begin()->second.block_states_;
  EXPECT_EQ(saved, DoneBlocks(std::string(states.begin(), states.end())));
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(restored_id)));
  ExpectPackagesMatchTheSource();
}

// The download folder is on a file system that numbers its files anew at
// each look (the test share in that mode, as file systems that make up their
// inode numbers on the client do once their cache let a file go): the
// engine's files there show another number at every save and at the rename,
// and the game still downloads to the end, its packages intact.
TEST_F(EndToEndTest, AFolderWhoseFileSystemNumbersFilesAnewCompletesTheDownload) {
  test::HungShare share(folder_.Child("dl-backing"), DownloadFolder(),
                        test::HungShare::Inodes::kFresh);
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  if (!Start("1048576"))
    GTEST_SKIP() << "nginx is not installed";
  const did id = Add(3);
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)))
      << testing::PrintToString(delegate_.Lines());
  for (const p2sp_error err : {p2sp_err_file_gone, p2sp_err_file_replaced})
    EXPECT_EQ(0u, delegate_.Count(Line("error", id, err)));
  ExpectPackagesMatchTheSource();
  Release();
  share.End();
}

// When the server moves on and the new plan keeps the full package a
// stopped download was fetching (plus a patch), the package goes on from its
// file and bitmap: the server sends about its missing part only.
TEST_F(EndToEndTest, AnUpdateThatKeepsTheFullPackageResumesIt) {
  if (!StartWithAPreDownload())
    GTEST_SKIP() << "nginx is not installed";
  const did id = Add(3);
  const uintx64 done = StopAt(id, 30);
  ASSERT_FALSE(HasFailure());
  const int64_t full_size = Package(3, 0).size;
  ASSERT_LT(static_cast<int64_t>(done), full_size);

  set_config_value(k_config_max_download_speed, "0");
  const size_t log_mark = nginx_->AccessLog().size();
  MoveGame3OnWithAPatch();
  // The update: the stopped download's plan is replaced.
  ReplaceThePlan(id);
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)));
  ExpectPackagesMatchTheSource(3);
  ExpectOnlyTheMissingPartWasSent(log_mark, done);
}

// When the server moves on while the full package is being downloaded and
// the new plan keeps it (plus a patch), the running package is stopped and
// goes on from its file and bitmap: over the whole download the server
// sends that package about once.
TEST_F(EndToEndTest, AnUpdateWhileTheFullPackageDownloadsGoesOnWithIt) {
  if (!StartWithAPreDownload())
    GTEST_SKIP() << "nginx is not installed";
  const did id = Add(3);
  ASSERT_TRUE(delegate_.WaitForProgress(id, 60));
  ASSERT_TRUE(root_->is_download_downloading(id));
  MoveGame3OnWithAPatch();
  ReplaceThePlan(id);
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)));
  ExpectPackagesMatchTheSource(3);
  // Fetched again from its start, the package would cost 1.6 times its size
  // and more.
  int requests = 0;
  const int64_t kSlack = 512 << 10;
  EXPECT_LE(FullPackageBytesSentSince(0, &requests), Package(3, 0).size + kSlack)
      << requests << " requests";
  EXPECT_EQ(0u, delegate_.Count(Line("error", id, p2sp_err_http_download)));
}

// The engine binding of a root, but for the adds of one key, which reach
// the engine only once the test lets them (on the root's worker, as the
// root sends them): until then the root's add is in flight. Counts the
// deletes of that key.
class HeldAddEngine : public root_engine {
 public:
  HeldAddEngine(std::unique_ptr<root_engine> inner, std::string key)
      : inner_(std::move(inner)), key_(std::move(key)) {}

  void attach(root* owner) override {
    owner_ = owner;
    inner_->attach(owner);
  }
  p2sp_error load(const base::string16& path) override { return inner_->load(path); }
  void unload() override { inner_->unload(); }
  bool loaded() const override { return inner_->loaded(); }
  void user_action(int kind, int a, int b) override { inner_->user_action(kind, a, b); }
  bool add_task_ex(const std::string& md5,
                   const std::string& save_path_utf8,
                   const std::string& bbm,
                   const std::string& seed) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (md5 == key_ && holding_) {
        if (!inner_->loaded())
          return false;
        held_.push_back([=] { inner_->add_task_ex(md5, save_path_utf8, bbm, seed); });
        changed_.notify_all();
        return true;
      }
    }
    return inner_->add_task_ex(md5, save_path_utf8, bbm, seed);
  }
  bool start_task(const std::string& key) override { return inner_->start_task(key); }
  bool stop_task(const std::string& key) override { return inner_->stop_task(key); }
  bool delete_task(const std::string& key) override {
    if (key == key_)
      ++deletes_;
    return inner_->delete_task(key);
  }

  // Waits (up to 60 s) until an add of the key is held.
  bool WaitForHeldAdd() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(60),
                             [&] { return !held_.empty(); });
  }
  // Adds of the key go on from now; the held ones reach the engine.
  void Release() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      holding_ = false;
      held.swap(held_);
    }
    for (auto& add : held)
      owner_->_post_function(add);
  }
  int deletes() const { return deletes_; }

 private:
  std::unique_ptr<root_engine> inner_;
  const std::string key_;
  root* owner_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = true;
  std::vector<std::function<void()>> held_;
  std::atomic<int> deletes_{0};
};

// After a restart, a download stopped at a large part of its full package
// is started again, and the server moves on (a patch after the same
// package) while the engine still adds the package: the package keeps its
// engine task, its file and bitmap, and the new plan resumes it. The server
// sends about the missing part of it only.
TEST_F(EndToEndTest, AnUpdateWhileTheRestoredFullPackageIsAddedGoesOnWithIt) {
  if (!StartWithAPreDownload())
    GTEST_SKIP() << "nginx is not installed";
  const did first = Add(3);
  const uintx64 done = StopAt(first, 40);
  ASSERT_FALSE(HasFailure());
  Release();

  const std::string key = Package(3, 0).md5;
  HeldAddEngine* engine = nullptr;
  adjust_options_ = [&engine, key](root_options* options) {
    engine = new HeldAddEngine(std::move(options->engine), key);
    options->engine.reset(engine);
  };
  const did id = RestartWithOneStoppedDownload();
  ASSERT_NE(k_no_did, id);
  ASSERT_TRUE(engine);
  ASSERT_NO_FATAL_FAILURE(MoveGame3OnWithAPatch());
  set_config_value(k_config_max_download_speed, "0");
  const size_t log_mark = nginx_->AccessLog().size();
  root_->start_task(id);
  ASSERT_TRUE(engine->WaitForHeldAdd());

  ReplaceThePlan(id);
  // The new plan is in place; its package of the same key waits at its add
  // for the old add's answer.
  ASSERT_TRUE(test::WaitFor([&] {
    download d;
    return root_->get_download(id, &d) && d.packages_.size() == 3 &&
           d.packages_.begin()->second.md5_ == key &&
           d.packages_.begin()->second.status_ == packet_seed_ready;
  }));
  engine->Release();

  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)));
  ExpectPackagesMatchTheSource(3);
  ExpectOnlyTheMissingPartWasSent(log_mark, done);
  EXPECT_EQ(0, engine->deletes());
  EXPECT_EQ(0u, delegate_.Count(Line("error", id, p2sp_err_http_download)));
}

// An existing download given a new plan (the server moved on) whose folder
// is missing (a disk or a share not mounted) stops with the folder's error
// (26), makes nothing and keeps its list entry; once the folder is back, a
// start goes on from the kept file and bitmap.
TEST_F(EndToEndTest, AnUpdateOfADownloadWhoseFolderIsMissingStopsAndMakesNothing) {
  if (!StartWithAPreDownload())
    GTEST_SKIP() << "nginx is not installed";
  const did id = Add(3);
  const uintx64 done = StopAt(id, 30);
  ASSERT_FALSE(HasFailure());
  const std::string folder = DownloadFolder();
  const std::string aside = folder_.Child("dl-unmounted");
  ASSERT_EQ(0, rename(folder.c_str(), aside.c_str()));

  MoveGame3OnWithAPatch();
  ReplaceThePlan(id);
  ASSERT_TRUE(delegate_.WaitFor(Line("error", id, p2sp_err_save_dir_lost)));
  EXPECT_TRUE(root_->is_download_stopped(id));
  EXPECT_FALSE(test::FileExists(folder));
  EXPECT_EQ(0u, delegate_.Count(Line("added", id, p2sp_err_save_dir_lost)));
  EXPECT_EQ(0u, delegate_.Count(Line("removed", id, 0)));
  EXPECT_NE(std::string::npos, ReadFile(ListFile()).find("<download "));

  ASSERT_EQ(0, rename(aside.c_str(), folder.c_str()));
  set_config_value(k_config_max_download_speed, "0");
  const size_t log_mark = nginx_->AccessLog().size();
  root_->start_task(id);
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)));
  ExpectPackagesMatchTheSource(3);
  ExpectOnlyTheMissingPartWasSent(log_mark, done);
}

// A resolver for the rendezvous server's name that finds nothing until the
// test lets it answer 127.0.0.1; it counts its calls.
std::atomic<bool> g_rendezvous_known{false};
std::atomic<int> g_rendezvous_lookups{0};
uint32_t LateRendezvous(const char* name) {
  if (std::string(name) != "rendezvous.late.test")
    return 0;
  ++g_rendezvous_lookups;
  return g_rendezvous_known ? 0x7F000001u : 0u;
}

TEST_F(EndToEndTest, ARendezvousServerFoundAfterTheStartIsLoggedInTo) {
  test::ScopedEnvironment durations("QUILLON_NAT_DURATIONS", "tick_ms=50,reply_ms=2000");
  test::RendezvousServer rendezvous;
  ASSERT_TRUE(rendezvous.Start());
  test::Catalogue c = test::DownloadCatalogue("", 300000, 70000);
  c.rendezvous = {"rendezvous.late.test:" + std::to_string(rendezvous.port())};
  ASSERT_TRUE(Serve(ZARNITH3_LIBRARY, &c));
  g_rendezvous_known = false;
  g_rendezvous_lookups = 0;
  set_host_resolver(&LateRendezvous);
  server_lookup_retry_ms_ = 50;
  ASSERT_TRUE(StartRoot());
  // The engine runs without the server meanwhile (a server of address 0
  // would be 0.0.0.0, this machine, where the double listens), and its name
  // is looked up again.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (g_rendezvous_lookups < 4 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(g_rendezvous_lookups.load(), 4);
  EXPECT_EQ(0u, rendezvous.Count("login"));
  g_rendezvous_known = true;
  EXPECT_TRUE(rendezvous.WaitFor("login"));
  set_host_resolver(nullptr);
}

TEST_F(EndToEndTest, DeleteRemovesTheFilesAndTheListEntry) {
  if (!Start("1048576"))
    GTEST_SKIP() << "nginx is not installed";
  const did id = Add(3);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0)));
  ASSERT_NE(std::string::npos, ReadFile(ListFile()).find("<download "));
  ASSERT_TRUE(test::FileExists(PackagePath(3, 0) + ".ql"));
  root_->delete_task(id, p2sp_err_ok);
  ASSERT_TRUE(delegate_.WaitFor(Line("removed", id, 0)));
  // The files go in their folder's line of work, off the root's worker.
  for (const std::string& file :
       {PackagePath(3, 0) + ".ql", PackagePath(3, 0), BitmapPath(3, 0)}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(
        test::WaitFor([&] { return !test::FileExists(file); }, std::chrono::seconds(20)));
  }
  EXPECT_EQ(std::string::npos, ReadFile(ListFile()).find("<download "));
}

TEST_F(EndToEndTest, AGameArrivesOverHttpAndFromAPeer) {
  test::ScopedEnvironment durations(
      "QUILLON_NAT_DURATIONS",
      "tick_ms=50,reply_ms=2000,ping_ticks=2,cycle_ticks=4,check_ms=100");
  test::RendezvousServer rendezvous;
  ASSERT_TRUE(rendezvous.Start());
  // Five HTTP connections at 128 KiB/s each would need ten seconds for the
  // full package; the seeder sends at loopback speed once the peers have met.
  const int64 kFullSize = 6 << 20;
  nginx_options_.rate_limit = 128 << 10;
  nginx_options_.send_chunk = 32 << 10;
  test::Catalogue c = test::DownloadCatalogue("", kFullSize, 200 << 10);
  c.rendezvous = {"127.0.0.1:" + std::to_string(rendezvous.port())};
  if (!ServeOverNginx(ZARNITH3_LIBRARY, &c))
    GTEST_SKIP() << "nginx is not installed";
  // Peers for both packages; the server's p2sp.xml never sets this.
  set_config_value(k_config_min_use_p2p_size, "65536");

  // The seeder holds the full package but its first piece, which only
  // nginx can give.
  const test::CataloguePackage& full = Package(3, 0);
  const std::string seeder_save = folder_.Child("seeder");
  ASSERT_EQ(0, mkdir(seeder_save.c_str(), 0700));
  ASSERT_TRUE(test::WritePartialCopy(
      ReadFile(SourcePath(3, 0)), test::kSeedPieceSize, kFullSize,
      seeder_save + PackagePath(3, 0).substr(DownloadFolder().size()) + ".ql",
      folder_.Child("seeder.bbm")));
  test::HostProcess seeder;
  ASSERT_TRUE(seeder.Start({ZARNITH3_HOST,
                            "--seed",
                            folder_.Child("www/p2sp_n/0/" + full.md5 + ".xml"),
                            "--key",
                            full.md5,
                            "--save",
                            seeder_save,
                            "--bbm",
                            folder_.Child("seeder.bbm"),
                            "--state-dir",
                            folder_.Child("seeder_state"),
                            "--library",
                            ZARNITH3_LIBRARY,
                            "--client-id",
                            "740002",
                            "--connections",
                            "0",
                            "--rendezvous",
                            c.rendezvous[0],
                            "--peer-threshold",
                            "65536",
                            "--serve-seconds",
                            "240",
                            "--quiet"},
                           folder_.Child("seeder.out")));
  ASSERT_TRUE(rendezvous.WaitFor("login")) << seeder.Output();

  ASSERT_TRUE(StartRoot());
  const did id = Add(3);
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)));
  ExpectPackagesMatchTheSource();
  // Both sources show in the full package's progress, and together they
  // are the package.
  download d;
  ASSERT_TRUE(root_->get_download(id, &d));
  ASSERT_EQ(2u, d.packages_.size());
  const progress_status& p = d.packages_.begin()->second.progress_;
  EXPECT_GE(p.http_verified_, static_cast<uintx64>(test::kSeedPieceSize));
  EXPECT_GT(p.p2p_verified_, 0u);
  EXPECT_EQ(static_cast<uintx64>(kFullSize), p.http_verified_ + p.p2p_verified_);
  Release();

  seeder.Signal(SIGTERM);
  bool in_time = false;
  const int status = seeder.WaitForExit(std::chrono::seconds(60), &in_time);
  EXPECT_TRUE(in_time);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seeder.Output();
}

}  // namespace
}  // namespace p2sp
