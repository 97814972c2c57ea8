// The delegate root's local checks over fakes of the engine, the download
// list store and the host: refreshes and starts whose games or downloads
// folder is on a share that holds its reads wait only a while and hold no
// query, the look program reads the games folders, a download's check takes
// the reads of a recheck begun after it, and what the look program could not
// make is reported as failed; the remembered local reader's saves.

#include "tests/vudoz2iderovuvdelegate/root_test_fixture.h"

namespace p2sp {
namespace {

TEST_F(RootTest, RefreshRunsTheLocalChecksAgain) {
  test::HttpTestServer server;
  test::Catalogue catalogue;
  ServeCatalogue(&server, &catalogue);
  Make();
  ASSERT_TRUE(root_->initialize());
  EXPECT_TRUE(root_->game_not_installed(1));
  InstallGames();
  EXPECT_TRUE(root_->refresh_game(1));
  EXPECT_TRUE(root_->game_need_upgrade(1));
  EXPECT_TRUE(root_->game_not_installed(10));
  EXPECT_FALSE(root_->refresh_game(4711));
  EXPECT_TRUE(root_->refresh_all_games());
  EXPECT_TRUE(root_->game_playable(10));
  // The program gone: not installed any more.
  ASSERT_EQ(0, std::remove(folder_.Child("games/g10/run").c_str()));
  EXPECT_TRUE(root_->refresh_all_games());
  EXPECT_TRUE(root_->game_not_installed(10));
  EXPECT_TRUE(root_->uninitialize());
}

// A refresh whose game lives on a share that stops answering waits for the
// share on its own thread only: the root's queries answer meanwhile, and the
// checks apply once the share answers.
TEST_F(RootTest, ARefreshWaitingOnAShareHoldsNoQuery) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  test::HttpTestServer server;
  test::Catalogue catalogue;
  ServeCatalogue(&server, &catalogue);
  Make();
  ASSERT_TRUE(root_->initialize());
  const std::string where = share.mount_point() + "/g1";
  ASSERT_NO_FATAL_FAILURE(InstallGame1At(where));
  ASSERT_TRUE(root_->game_not_installed(1));

  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "every game" : "one game");
    ASSERT_TRUE(share.Block());
    test::ShareWatchdog watchdog(&share, std::chrono::seconds(20));
    std::thread refresh(
        [&] { EXPECT_TRUE(all ? root_->refresh_all_games() : root_->refresh_game(1)); });
    EXPECT_TRUE(share.WaitForHeld(1));
    // Neither the game on the share nor any other waits for it.
    const auto asked = std::chrono::steady_clock::now();
    game g;
    EXPECT_TRUE(root_->get_game(1, &g));
    EXPECT_TRUE(root_->game_not_installed(10));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    EXPECT_GE(share.held(), 1);
    ASSERT_TRUE(share.Release());
    refresh.join();
    EXPECT_FALSE(watchdog.fired()) << "the share had to be let go";
    EXPECT_TRUE(root_->game_need_upgrade(1));
    // Gone again before the next round.
    ASSERT_EQ(0, std::remove((where + "/bin/g1").c_str()));
    EXPECT_TRUE(root_->refresh_game(1));
    EXPECT_TRUE(root_->game_not_installed(1));
    ASSERT_TRUE(test::WriteFileMakingFolders(where + "/bin/g1", "x"));
  }
  EXPECT_TRUE(root_->uninitialize());
}

// A start whose installed game lives on a share that holds its reads waits
// for the start's checks a bounded time, not for the share: the game and
// those the checks had not reached yet are left unchecked (the root says
// which), the others are checked, and a refresh once the share answers
// checks them and takes them off the list. A stop meanwhile leaves the
// checks left in the share to themselves.
TEST_F(RootTest, AStartWhoseGamesFolderHoldsItsReadsWaitsOnlyAWhile) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  test::HttpTestServer server;
  test::Catalogue catalogue;
  ServeCatalogue(&server, &catalogue);
  ASSERT_NO_FATAL_FAILURE(InstallGames());
  // Game 1 (the first checked) on the share, the others on the local disk.
  ASSERT_NO_FATAL_FAILURE(InstallGame1At(share.mount_point() + "/g1"));
  for (const bool stop_while_held : {false, true}) {
    SCOPED_TRACE(stop_while_held ? "stopped while held" : "the share answers");
    start_check_wait_ms_ = 500;
    Make();
    ASSERT_TRUE(share.BlockReads());
    test::ShareWatchdog watchdog(&share, std::chrono::seconds(30));
    ASSERT_TRUE(root_->initialize());
    EXPECT_FALSE(watchdog.fired()) << "the share had to be let go";
    ASSERT_GE(share.held(), 1);
    std::vector<gid> unchecked = root_->get_unchecked_game_list();
    EXPECT_EQ(1, std::count(unchecked.begin(), unchecked.end(), 1));
    EXPECT_TRUE(root_->game_not_installed(1));
    if (stop_while_held) {
      EXPECT_TRUE(root_->uninitialize());
      root_.reset();
      ASSERT_TRUE(share.Release());
      continue;
    }
    ASSERT_TRUE(share.Release());
    for (const gid id : unchecked)
      EXPECT_TRUE(root_->refresh_game(id));
    EXPECT_TRUE(root_->get_unchecked_game_list().empty());
    EXPECT_TRUE(root_->game_need_upgrade(1));
    EXPECT_FALSE(root_->game_not_installed(8));
    EXPECT_FALSE(root_->game_not_installed(10));
    EXPECT_TRUE(root_->uninitialize());
    root_.reset();
  }

  // Nothing held: every game is checked by the start itself.
  start_check_wait_ms_ = 3000;
  Make();
  ASSERT_TRUE(root_->initialize());
  EXPECT_TRUE(root_->get_unchecked_game_list().empty());
  EXPECT_TRUE(root_->game_need_upgrade(1));
  EXPECT_FALSE(root_->game_not_installed(8));
  EXPECT_FALSE(root_->game_not_installed(10));
  EXPECT_TRUE(root_->uninitialize());
}

// A start whose restored download's folder is on a share that does not
// answer waits for the download's checks a bounded time: the download comes
// back stopped, saying that its folder does not answer, with the bytes the
// list counted as verified, its record kept, and the list the stop writes
// still holds it. The checks left in the share touch nothing of
// the root, which is gone before the share answers; made by the look
// program, they hold no thread of this process there.
TEST_F(RootTest, AStartWhoseDownloadsFolderHangsWaitsOnlyAWhileAndKeepsTheDownload) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  test::HttpTestServer server;
  test::Catalogue catalogue;
  ServeCatalogue(&server, &catalogue);
  const test::CatalogueGame& g = catalogue.games[0];
  ASSERT_FALSE(g.packages.empty());
  ASSERT_TRUE(test::WriteFileMakingFolders(share.mount_point() + "/dl/part", "x"));
  std::string saved_setting;
  get_config_value(k_config_download_list_file, &saved_setting);
  set_config_value(k_config_download_list_file, folder_.Child("m0.xml"));
  const uintx64 kKept = 700;
  ASSERT_GT(static_cast<uintx64>(g.packages[0].size), kKept);
  // The looks at the folder on a thread of this process, then in the look
  // program, which holds none of this process's threads in the share.
  for (const bool in_look_program : {false, true}) {
    SCOPED_TRACE(in_look_program ? "in the look program" : "on a thread");
    {
      download_records list;
      std::unique_ptr<download> d(new download);
      d->did_ = 1;
      d->gid_ = g.gid;
      d->status_ = download_loaded;
      d->ever_ = V(g.server_version);
      task_downloading td;
      td.md5_ = g.packages[0].md5;
      td.status_ = packet_loaded;
      td.save_path_ = base::UTF8ToUTF16(share.mount_point() + "/dl/");
      td.filename_ = u"package.ql";
      td.progress_.verified_ = kKept;
      d->packages_[0] = td;
      list[1] = std::move(d);
      XmlParser parser;
      ASSERT_TRUE(save_download_list(parser, list));
    }
    const std::string saved_list = test::ReadFile(folder_.Child("m0.xml"));

    file_store_ = true;
    look_program_ = in_look_program;
    start_check_wait_ms_ = 500;
    Make();
    ASSERT_TRUE(share.Block());
    test::ShareWatchdog watchdog(&share, std::chrono::seconds(30));
    ASSERT_TRUE(root_->initialize());
    EXPECT_FALSE(watchdog.fired()) << "the share had to be let go";
    ASSERT_TRUE(share.WaitForHeld(1));
    if (in_look_program) {
      EXPECT_EQ(std::vector<pid_t>(), share.held_callers_in(getpid()));
    }
    did id = 0;
    ASSERT_TRUE(root_->get_did(g.gid, false, &id)) << saved_list;
    download d;
    ASSERT_TRUE(root_->get_download(id, &d));
    EXPECT_EQ(download_stopped, d.status_);
    EXPECT_EQ(p2sp_err_save_dir_not_answering, d.file_error_);
    EXPECT_EQ(kKept, d.progress_.verified_);
    ASSERT_EQ(1u, d.packages_.size());
    EXPECT_EQ(base::UTF8ToUTF16(share.mount_point() + "/dl/"), d.packages_[0].save_path_);
    // The folder's later work waits for the look left in it.
    EXPECT_EQ(1u, root_->_folder_jobs_pending());
    EXPECT_TRUE(root_->uninitialize());
    root_.reset();
    const std::vector<pid_t> left = share.held_callers_in(getpid());
    ASSERT_TRUE(share.Release());
    // The checks left in the share end once it answers, before the next
    // round holds it again.
    EXPECT_TRUE(test::WaitFor(
        [&left] {
          for (pid_t thread : left) {
            if (access(("/proc/self/task/" + std::to_string(thread)).c_str(), F_OK) == 0)
              return false;
          }
          return true;
        },
        std::chrono::seconds(20)))
        << "a check left in the share did not end once it answered";

    // The list still holds the download as it was.
    download_records read;
    XmlParser parser;
    read_download_list(parser, &read);
    ASSERT_EQ(1u, read.size()) << test::ReadFile(folder_.Child("m0.xml")) << "\nwas\n"
                               << saved_list;
    const download& kept = *read.begin()->second;
    EXPECT_EQ(g.gid, kept.gid_);
    ASSERT_EQ(1u, kept.packages_.size());
    EXPECT_EQ(g.packages[0].md5, kept.packages_.begin()->second.md5_);
    EXPECT_EQ(base::UTF8ToUTF16(share.mount_point() + "/dl/"),
              kept.packages_.begin()->second.save_path_);
    EXPECT_EQ(kKept, kept.packages_.begin()->second.progress_.verified_);
  }
  set_config_value(k_config_download_list_file, saved_setting);
}

// The refresh in steps: its reads touch nothing of the root, which may go
// while they wait on a share (the program's quit); a refresh whose reads
// have not ended applies nothing, and one that read applies what it read.
TEST_F(RootTest, ARefreshInStepsReadsWithoutTheRootAndAppliesOnlyWhatItRead) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  test::HttpTestServer server;
  test::Catalogue catalogue;
  ServeCatalogue(&server, &catalogue);
  Make();
  ASSERT_TRUE(root_->initialize());
  ASSERT_NO_FATAL_FAILURE(InstallGame1At(share.mount_point() + "/g1"));
  EXPECT_EQ(nullptr, root_->begin_refresh_game(4711));

  std::shared_ptr<game_refresh> unread = root_->begin_refresh_game(1);
  ASSERT_NE(nullptr, unread);
  EXPECT_FALSE(root_->end_refresh(unread.get()));
  EXPECT_TRUE(root_->game_not_installed(1));
  std::shared_ptr<game_refresh> refresh = root_->begin_refresh_all_games();
  refresh->read();
  EXPECT_TRUE(root_->end_refresh(refresh.get()));
  EXPECT_TRUE(root_->game_need_upgrade(1));

  // Read while the share holds reads; the root goes meanwhile.
  refresh = root_->begin_refresh_game(1);
  ASSERT_TRUE(share.BlockReads());
  test::ShareWatchdog watchdog(&share, std::chrono::seconds(20));
  std::thread read([refresh] { refresh->read(); });
  ASSERT_TRUE(share.WaitForHeld(1));
  EXPECT_TRUE(root_->uninitialize());
  root_.reset();
  ASSERT_TRUE(share.Release());
  read.join();
  EXPECT_FALSE(watchdog.fired()) << "the share had to be let go";
}

// A download's add fetches its game's index again and checks the game's
// folder, which sits on a share that holds its reads: the stop waits for the
// check no longer than a moment, and the check, left in the share, touches
// nothing of the root's when the share answers after the root went.
TEST_F(RootTest, TheStopLeavesAnAddsCheckInAShareToItself) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  test::HttpTestServer server;
  test::Catalogue catalogue;
  ServeCatalogue(&server, &catalogue);
  ASSERT_NO_FATAL_FAILURE(InstallGame1At(share.mount_point() + "/g1"));
  Make();
  ASSERT_TRUE(root_->initialize());
  ASSERT_TRUE(root_->game_need_upgrade(1));

  ASSERT_TRUE(share.BlockReads());
  // A stop that waits for the share is let go after it, and fails.
  constexpr auto kShareLetGo = std::chrono::seconds(20);
  test::ShareWatchdog watchdog(&share, kShareLetGo);
  p2sp_error err = p2sp_err_ok;
  EXPECT_NE(k_no_did, root_->add_task(1, false, &err));
  EXPECT_EQ(p2sp_err_ok, err);
  ASSERT_TRUE(share.WaitForHeld(1));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(root_->uninitialize());
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_FALSE(watchdog.fired()) << "the share had to be let go";
  EXPECT_LT(took, kShareLetGo / 4);
  root_.reset();

  // The check still waits in the share, holding what it reads through.
  EXPECT_FALSE(local_reader_.expired());
  ASSERT_TRUE(share.Release());
  EXPECT_TRUE(
      test::WaitFor([this] { return local_reader_.expired(); }, std::chrono::seconds(20)))
      << "the check did not end once the share answered";
}

// With the checks in the look program, a game whose folder sits on a share
// that holds its reads holds no thread of this process, at the start, at a
// refresh and at a download's check, and no other game: the others are
// checked and applied meanwhile, and it once the share answers.
TEST_F(RootTest, TheLookProgramReadsTheGamesFoldersAndEachGameAnswersOnItsOwn) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  test::HttpTestServer server;
  test::Catalogue catalogue;
  ServeCatalogueAndSeeds(&server, &catalogue);
  set_config_value(k_config_default_save_path, folder_.Child("dl"));
  ASSERT_NO_FATAL_FAILURE(InstallGames());
  ASSERT_NO_FATAL_FAILURE(InstallGame1At(share.mount_point() + "/g1"));
  look_program_ = true;
  // The games on the local disk answer within the start's wait below.
  ASSERT_NO_FATAL_FAILURE(WaitForChecksThriceAReferenceStart());
  Make();
  ASSERT_TRUE(share.BlockReads());
  test::ShareWatchdog watchdog(&share, std::chrono::seconds(60));

  // The start: game 1 alone is left unchecked.
  ASSERT_TRUE(root_->initialize());
  ASSERT_TRUE(share.WaitForHeld(1));
  EXPECT_EQ(std::vector<pid_t>(), share.held_callers_in(getpid()));
  EXPECT_EQ(std::vector<gid>{1}, root_->get_unchecked_game_list());
  // Its check has not answered yet; it did not fail.
  EXPECT_TRUE(root_->get_check_failed_game_list().empty());
  EXPECT_TRUE(root_->game_not_installed(1));
  EXPECT_FALSE(root_->game_not_installed(8));
  EXPECT_FALSE(root_->game_not_installed(10));

  // A refresh of the installed games and two others: all but game 1
  // answer and are applied.
  const std::vector<gid> refreshed = {1, 2, 8, 10, 68};
  std::shared_ptr<game_refresh> refresh = root_->begin_refresh_games(refreshed);
  ASSERT_NE(nullptr, refresh);
  std::mutex mutex;
  std::condition_variable changed;
  std::set<gid> answered;
  refresh->start([&](gid id) {
    std::lock_guard<std::mutex> hold(mutex);
    answered.insert(id);
    changed.notify_all();
  });
  const size_t games = refreshed.size();
  {
    std::unique_lock<std::mutex> hold(mutex);
    EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(30),
                                 [&] { return answered.size() == games - 1; }));
    EXPECT_EQ(0u, answered.count(1));
  }
  ASSERT_TRUE(share.WaitForHeld(2));
  EXPECT_EQ(std::vector<pid_t>(), share.held_callers_in(getpid()));
  std::vector<gid> applied;
  root_->end_refresh_answered(refresh.get(), &applied);
  EXPECT_EQ(games - 1, applied.size());
  EXPECT_EQ(0, std::count(applied.begin(), applied.end(), 1));
  applied.clear();
  root_->end_refresh_answered(refresh.get(), &applied);
  EXPECT_TRUE(applied.empty()) << "applied twice";

  // A download's check of game 1: the download is made with the stored game.
  const int held_before = share.held();
  p2sp_error err = p2sp_err_download_setup;
  const did id = root_->add_task(1, false, &err);
  ASSERT_EQ(p2sp_err_ok, err);
  ASSERT_TRUE(share.WaitForHeld(held_before + 1));
  EXPECT_EQ(std::vector<pid_t>(), share.held_callers_in(getpid()));
  ASSERT_TRUE(delegate_.wait_for_call("error " + std::to_string(id) + " 8", 1));

  // Once the share answers, game 1's answer comes and is applied.
  ASSERT_TRUE(share.Release());
  {
    std::unique_lock<std::mutex> hold(mutex);
    EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(30),
                                 [&] { return answered.count(1) != 0; }));
  }
  root_->end_refresh_answered(refresh.get(), &applied);
  EXPECT_EQ(std::vector<gid>{1}, applied);
  EXPECT_TRUE(root_->get_unchecked_game_list().empty());
  EXPECT_TRUE(root_->game_need_upgrade(1));
  EXPECT_FALSE(watchdog.fired()) << "the share had to be let go";
  EXPECT_TRUE(root_->uninitialize());
}

// Documents from the files of a catalogue folder, by URL; a GET of
// |held_url| waits until Open (the test orders what the fetch thread does
// after it).
class held_documents : public document_fetcher {
 public:
  held_documents(const std::string& folder, const std::string& base_url) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) {
        documents_[base_url + entry.path().string().substr(folder.size())] =
            test::ReadFile(entry.path().string());
      }
    }
  }

  bool get(const std::string& url,
           std::string* body,
           const WininetHelper::FetchLimits&,
           WininetHelper::FetchFailure*) override {
    std::unique_lock<std::mutex> hold(mutex_);
    if (url == held_url_) {
      ++held_;
      changed_.notify_all();
      changed_.wait(hold, [this] { return open_; });
    }
    const auto document = documents_.find(url);
    if (document == documents_.end())
      return false;
    *body = document->second;
    return true;
  }

  void Hold(const std::string& url) {
    std::lock_guard<std::mutex> hold(mutex_);
    held_url_ = url;
    held_ = 0;
    open_ = false;
  }
  bool WaitForHeld() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(20),
                             [this] { return held_ > 0; });
  }
  void Open() {
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::map<std::string, std::string> documents_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string held_url_;  // guarded by mutex_
  int held_ = 0;          // guarded by mutex_
  bool open_ = true;      // guarded by mutex_
};

// The look program, started through a script that notes each start's mode
// in |log| first.
class counted_look_program {
 public:
  counted_look_program(const std::string& folder)
      : script_(folder + "/counted_look"), log_(folder + "/looks") {
    EXPECT_TRUE(test::WriteFile(script_, "#!/bin/sh\necho \"$1\" >> '" + log_ +
                                             "'\nexec '" + platform::LookProgramPath() +
                                             "' \"$@\"\n"));
    EXPECT_EQ(0, chmod(script_.c_str(), 0700));
    look_.reset(new test::ScopedLookProgram(script_));
  }
  // The starts in |mode| so far.
  int Count(const std::string& mode) const {
    const std::string text = test::ReadFile(log_);
    int count = 0;
    for (size_t at = 0; (at = text.find(mode + "\n", at)) != std::string::npos;
         at += mode.size()) {
      if (at == 0 || text[at - 1] == '\n')
        ++count;
    }
    return count;
  }

 private:
  const std::string script_;
  const std::string log_;
  std::unique_ptr<test::ScopedLookProgram> look_;
};

// A download's check of its game's folder (made once the game's index came
// again) takes the reads of a recheck of the games begun after the add, as
// the library's download click asks for both: one look program reads for
// the two. A recheck begun before the add is older than the add and is not
// taken: the check starts its own.
TEST_F(RootTest, ADownloadsCheckTakesTheReadsOfARecheckBegunAfterItsAdd) {
  test::Catalogue catalogue = test::SampleCatalogue("http://127.0.0.1:9");
  const std::string www = folder_.Child("www");
  ASSERT_TRUE(test::WriteCatalogue(www, &catalogue));
  auto documents = std::make_shared<held_documents>(www, catalogue.base_url);
  set_config_value(k_config_p2sp_xml_url, catalogue.ConfigUrl());
  set_config_value(k_config_default_save_path, folder_.Child("dl"));
  documents_ = documents;
  ASSERT_NO_FATAL_FAILURE(InstallGames());
  look_program_ = true;
  counted_look_program looks(folder_.path());
  Make();  // the fake engine takes no task command: each add ends in error 8
  ASSERT_TRUE(root_->initialize());
  ASSERT_EQ(1, looks.Count(kLookChecksMode));
  const struct {
    const char* name;
    gid game;
    bool recheck_first;
    int looks;
  } kCases[] = {
      {"a recheck begun after the add", 1, false, 1},
      {"a recheck begun before the add", 2, true, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const int before = looks.Count(kLookChecksMode);
    std::shared_ptr<game_refresh> recheck;
    auto begin_recheck = [&] {
      recheck = root_->begin_refresh_all_games();
      ASSERT_NE(nullptr, recheck);
      recheck->start({});
    };
    if (c.recheck_first) {
      ASSERT_NO_FATAL_FAILURE(begin_recheck());
    }
    documents->Hold(catalogue.base_url + catalogue.IndexPath(c.game));
    p2sp_error err = p2sp_err_download_setup;
    const did id = root_->add_task(c.game, false, &err);
    ASSERT_EQ(p2sp_err_ok, err);
    ASSERT_TRUE(documents->WaitForHeld());
    if (!c.recheck_first) {
      ASSERT_NO_FATAL_FAILURE(begin_recheck());
    }
    documents->Open();
    ASSERT_TRUE(delegate_.wait_for_call("error " + std::to_string(id) + " 8", 1));
    recheck->read();
    EXPECT_EQ(before + c.looks, looks.Count(kLookChecksMode));
    std::vector<gid> applied;
    root_->end_refresh_answered(recheck.get(), &applied);
    EXPECT_EQ(root_->get_game_list(), applied);
    EXPECT_TRUE(root_->game_need_upgrade(1));
  }
  EXPECT_TRUE(root_->uninitialize());
}

// With the game's folder on a share that holds its reads, the download's
// check that took a recheck's reads waits for them only its bounded while,
// as its own would: the download goes on with the stored game, and the
// recheck's other games answer meanwhile.
TEST_F(RootTest, ADownloadsCheckTakingARechecksReadsOnAHungShareWaitsOnlyAWhile) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  test::Catalogue catalogue = test::SampleCatalogue("http://127.0.0.1:9");
  const std::string www = folder_.Child("www");
  ASSERT_TRUE(test::WriteCatalogue(www, &catalogue));
  auto documents = std::make_shared<held_documents>(www, catalogue.base_url);
  set_config_value(k_config_p2sp_xml_url, catalogue.ConfigUrl());
  set_config_value(k_config_default_save_path, folder_.Child("dl"));
  documents_ = documents;
  ASSERT_NO_FATAL_FAILURE(InstallGame1At(share.mount_point() + "/g1"));
  look_program_ = true;
  counted_look_program looks(folder_.path());
  // Game 1 answers at the start while its share does.
  ASSERT_NO_FATAL_FAILURE(WaitForChecksThriceAReferenceStart());
  Make();
  ASSERT_TRUE(root_->initialize());
  ASSERT_TRUE(root_->game_need_upgrade(1));
  const int before = looks.Count(kLookChecksMode);

  ASSERT_TRUE(share.BlockReads());
  test::ShareWatchdog watchdog(&share, std::chrono::seconds(60));
  documents->Hold(catalogue.base_url + catalogue.IndexPath(1));
  p2sp_error err = p2sp_err_download_setup;
  const did id = root_->add_task(1, false, &err);
  ASSERT_EQ(p2sp_err_ok, err);
  ASSERT_TRUE(documents->WaitForHeld());
  std::shared_ptr<game_refresh> recheck = root_->begin_refresh_all_games();
  ASSERT_NE(nullptr, recheck);
  std::mutex mutex;
  std::condition_variable changed;
  std::set<gid> answered;
  recheck->start([&](gid game_id) {
    std::lock_guard<std::mutex> hold(mutex);
    answered.insert(game_id);
    changed.notify_all();
  });
  documents->Open();
  ASSERT_TRUE(delegate_.wait_for_call("error " + std::to_string(id) + " 8", 1));
  {
    std::unique_lock<std::mutex> hold(mutex);
    const size_t games = root_->get_game_list().size();
    EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(30),
                                 [&] { return answered.size() == games - 1; }));
    EXPECT_EQ(0u, answered.count(1));
  }
  EXPECT_EQ(before + 1, looks.Count(kLookChecksMode));
  EXPECT_EQ(1, share.held()) << "one read waits in the share, for both";
  EXPECT_EQ(std::vector<pid_t>(), share.held_callers_in(getpid()));

  // Once the share answers, the recheck's game 1 answers too.
  ASSERT_TRUE(share.Release());
  {
    std::unique_lock<std::mutex> hold(mutex);
    EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(30),
                                 [&] { return answered.count(1) != 0; }));
  }
  EXPECT_FALSE(watchdog.fired()) << "the share had to be let go";
  EXPECT_TRUE(root_->uninitialize());
}

// A runner that keeps the batches it is given for the test to answer.
class kept_check_runner : public local_check_runner {
 public:
  void start(const game_map&, std::shared_ptr<local_check_batch> batch) override {
    std::lock_guard<std::mutex> hold(mutex_);
    batches_.push_back(std::move(batch));
  }
  std::vector<std::shared_ptr<local_check_batch>> batches() {
    std::lock_guard<std::mutex> hold(mutex_);
    return batches_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<local_check_batch>> batches_;
};

// A start_or_join takes the reads of a start begun at its |since| or later
// that reads each of its games with the same fields and had each on a thread
// of its own, before or after they answered; what they answer it answers
// (null too), and a game they never answer it does not either.
TEST(SharingCheckRunnerTest, AJoinTakesTheReadsOfAStartSinceOfTheSameGames) {
  auto games_up_to = [](gid last) {
    game_map games;
    for (gid id = 1; id <= last; ++id) {
      games[id].gid_ = id;
      games[id].registrykey_ = ".cvg" + std::to_string(id);
      games[id].exe_path_ = u"/games/g" + base::UTF8ToUTF16(std::to_string(id));
    }
    return games;
  };
  auto ids_up_to = [](gid last) {
    std::set<gid> ids;
    for (gid id = 1; id <= last; ++id)
      ids.insert(id);
    return ids;
  };
  game_map moved = games_up_to(3);
  moved[2].exe_path_ = u"/elsewhere/g2";
  const std::shared_ptr<const remembered_local_reader> reads =
      std::make_shared<remembered_local_reader>(default_local_game_reader());
  enum class Answer { kBeforeTheJoin, kAfterTheJoin, kNull, kNever };
  const struct {
    const char* name;
    gid started_games;
    bool since_after_start;
    const game_map* joining;  // null: the started games
    Answer answer;
    size_t starts;  // of the inner runner
  } kCases[] = {
      {"answered before the join", 3, false, nullptr, Answer::kBeforeTheJoin, 1},
      {"answered after the join", 3, false, nullptr, Answer::kAfterTheJoin, 1},
      {"its look failed", 3, false, nullptr, Answer::kNull, 1},
      {"its folder never answers", 3, false, nullptr, Answer::kNever, 1},
      {"begun before |since|", 3, true, nullptr, Answer::kAfterTheJoin, 2},
      {"another program path", 3, false, &moved, Answer::kAfterTheJoin, 2},
      {"more games than threads", static_cast<gid>(kLookCheckThreads + 1), false, nullptr,
       Answer::kAfterTheJoin, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<kept_check_runner>();
    std::shared_ptr<local_check_runner> runner = make_sharing_check_runner(inner);
    const game_map started = games_up_to(c.started_games);
    auto first = std::make_shared<local_check_batch>(ids_up_to(c.started_games));
    std::vector<gid> heard;
    first->set_listener([&heard](gid id) { heard.push_back(id); });
    auto since = std::chrono::steady_clock::now();
    runner->start(started, first);
    ASSERT_EQ(1u, inner->batches().size());
    std::shared_ptr<local_check_batch> inner_reads = inner->batches()[0];
    if (c.answer == Answer::kBeforeTheJoin)
      inner_reads->answer(2, reads);
    if (c.since_after_start)
      since = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    auto joining = std::make_shared<local_check_batch>(std::set<gid>{2});
    runner->start_or_join(c.joining ? *c.joining : started, joining, since);
    ASSERT_EQ(c.starts, inner->batches().size());
    if (c.answer == Answer::kAfterTheJoin)
      inner_reads->answer(2, reads);
    if (c.answer == Answer::kNull)
      inner_reads->fail_unanswered();
    std::shared_ptr<const remembered_local_reader> got;
    if (c.starts == 2) {
      EXPECT_FALSE(joining->answered(2, &got)) << "answered by another game's start";
      inner->batches()[1]->answer(2, nullptr);
      EXPECT_TRUE(joining->answered(2, &got));
      continue;
    }
    if (c.answer == Answer::kNever) {
      EXPECT_FALSE(joining->wait_until(std::chrono::steady_clock::now(), {}));
      EXPECT_FALSE(joining->answered(2, &got));
      continue;
    }
    ASSERT_TRUE(joining->answered(2, &got));
    EXPECT_EQ(c.answer == Answer::kNull ? nullptr : reads, got);
    ASSERT_TRUE(first->answered(2, &got));
    EXPECT_EQ(c.answer == Answer::kNull ? nullptr : reads, got);
    EXPECT_EQ(1, std::count(heard.begin(), heard.end(), 2));
  }
}

// With the look program missing, no program, or ending before it answers,
// the start's checks and a refresh's could not be made: every game is left
// unchecked and reported as failed (not as a folder that has not answered
// yet), and stays so at a refresh; once the look program is back, a refresh
// checks them and takes them off both lists, and a later failed refresh
// leaves the checked games as they were.
TEST_F(RootTest, ChecksTheLookProgramCouldNotMakeAreReportedAsFailed) {
  test::HttpTestServer server;
  test::Catalogue catalogue;
  ServeCatalogue(&server, &catalogue);
  ASSERT_NO_FATAL_FAILURE(InstallGames());
  const std::string broken = folder_.Child("broken_look");
  const struct {
    const char* name;
    const char* text;  // null: no file
  } kBrokenLookPrograms[] = {
      {"missing", nullptr},
      {"no program",
       "\x7f"
       "ELF\2\1\1"},
      {"ending at once", "#!/bin/sh\nexit 127\n"},
  };
  look_program_ = true;
  for (const auto& c : kBrokenLookPrograms) {
    SCOPED_TRACE(std::string("the look program ") + c.name);
    unlink(broken.c_str());
    if (c.text) {
      ASSERT_TRUE(test::WriteFile(broken, c.text));
      ASSERT_EQ(0, chmod(broken.c_str(), 0700));
    }
    std::vector<gid> games;
    {
      test::ScopedLookProgram look(broken);
      Make();
      ASSERT_TRUE(root_->initialize());
      games = root_->get_game_list();
      ASSERT_EQ(1, std::count(games.begin(), games.end(), 1));
      EXPECT_EQ(games, root_->get_unchecked_game_list());
      EXPECT_EQ(games, root_->get_check_failed_game_list());
      EXPECT_TRUE(root_->game_not_installed(1));

      std::shared_ptr<game_refresh> refresh = root_->begin_refresh_games({1, 8});
      ASSERT_NE(nullptr, refresh);
      refresh->read();
      std::vector<gid> applied;
      root_->end_refresh_answered(refresh.get(), &applied);
      EXPECT_TRUE(applied.empty());
      EXPECT_FALSE(root_->refresh_game(10));
      EXPECT_EQ(games, root_->get_unchecked_game_list());
      EXPECT_EQ(games, root_->get_check_failed_game_list());
    }

    // The look program is back.
    std::shared_ptr<game_refresh> refresh = root_->begin_refresh_games({1, 8});
    ASSERT_NE(nullptr, refresh);
    refresh->read();
    std::vector<gid> applied;
    root_->end_refresh_answered(refresh.get(), &applied);
    EXPECT_EQ((std::vector<gid>{1, 8}), applied);
    std::vector<gid> others;
    for (gid id : games) {
      if (id != 1 && id != 8)
        others.push_back(id);
    }
    EXPECT_EQ(others, root_->get_check_failed_game_list());
    EXPECT_EQ(others, root_->get_unchecked_game_list());
    EXPECT_TRUE(root_->game_need_upgrade(1));
    EXPECT_TRUE(root_->refresh_all_games());
    EXPECT_TRUE(root_->get_check_failed_game_list().empty());
    EXPECT_TRUE(root_->get_unchecked_game_list().empty());
    EXPECT_FALSE(root_->game_not_installed(10));

    // Broken again: a refresh that fails leaves the checked games checked.
    {
      test::ScopedLookProgram look(broken);
      EXPECT_FALSE(root_->refresh_game(1));
      EXPECT_TRUE(root_->get_check_failed_game_list().empty());
      EXPECT_TRUE(root_->get_unchecked_game_list().empty());
      EXPECT_TRUE(root_->game_need_upgrade(1));
    }
    EXPECT_TRUE(root_->uninitialize());
    root_.reset();
  }
}

// What a check read comes back whole from its save, and a damaged save is
// refused.
TEST(RememberedLocalReaderTest, ASaveLoadsBackWholeAndADamagedOneIsRefused) {
  test::ScopedTempFolder folder;
  ASSERT_TRUE(test::WriteFile(folder.Child("version"), std::string("1.2\0\xff", 5)));
  const std::string store = folder.Child("registry");
  ASSERT_TRUE(test::SetFileAssociation(store, u".cvg1", u"Cvg1", folder.Child("g1")));
  ASSERT_TRUE(test::SetRegistryText(store, platform::RegistryRoot::kCurrentUser,
                                    u"Software\\CRVN\\x", u"launcher", u"\u6E38"));
  std::unique_ptr<local_game_reader> live = make_registry_local_game_reader(store);
  remembered_local_reader reads(*live);
  const base::string16 version = base::UTF8ToUTF16(folder.Child("version"));
  const base::string16 missing = base::UTF8ToUTF16(folder.Child("missing"));
  std::string bytes;
  base::string16 text;
  EXPECT_TRUE(reads.read_file(version, &bytes));
  EXPECT_FALSE(reads.read_file(missing, &bytes));
  EXPECT_TRUE(reads.path_exists(version));
  EXPECT_FALSE(reads.path_exists(missing));
  EXPECT_EQ(base::UTF8ToUTF16(folder.Child("g1")), reads.associated_program(u".cvg1"));
  EXPECT_TRUE(reads.read_user_value(u"Software\\CRVN\\x", u"launcher", &text));
  EXPECT_FALSE(reads.read_user_value(u"Software\\CRVN\\y", u"", &text));
  reads.replay();
  const std::string save = reads.save();
  const std::unique_ptr<remembered_local_reader> loaded =
      remembered_local_reader::load(save);
  ASSERT_NE(nullptr, loaded);
  EXPECT_TRUE(loaded->read_file(version, &bytes));
  EXPECT_EQ(std::string("1.2\0\xff", 5), bytes);
  EXPECT_FALSE(loaded->read_file(missing, &bytes));
  EXPECT_TRUE(loaded->path_exists(version));
  EXPECT_FALSE(loaded->path_exists(missing));
  EXPECT_EQ(base::UTF8ToUTF16(folder.Child("g1")), loaded->associated_program(u".cvg1"));
  EXPECT_TRUE(loaded->read_user_value(u"Software\\CRVN\\x", u"launcher", &text));
  EXPECT_EQ(u"\u6E38", text);
  EXPECT_FALSE(loaded->read_user_value(u"Software\\CRVN\\y", u"", &text));
  // Never asked: missing, not read live.
  EXPECT_FALSE(loaded->path_exists(base::UTF8ToUTF16(folder.path())));
  EXPECT_EQ(loaded->save(), save);
  for (size_t cut : {size_t{0}, size_t{3}, save.size() / 2, save.size() - 1})
    EXPECT_EQ(nullptr, remembered_local_reader::load(save.substr(0, cut))) << cut;
  EXPECT_EQ(nullptr, remembered_local_reader::load(save + "x"));
  EXPECT_EQ(nullptr, remembered_local_reader::load(std::string(4, '\xff')));
}

}  // namespace
}  // namespace p2sp
