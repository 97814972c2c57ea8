// Downloads of the root, through the fake engine library, while their game
// moves on: stops and deletes while the index is refreshed or the engine adds
// the task, a download updated to the server's new full package or patch, and
// a stop given while the update waits for the game's index.

#include "tests/vudoz2iderovuvdelegate/downloads_test_fixture.h"

namespace p2sp {
namespace {

// The download catalogue whose game 4, at 2.0, offers a pre-download of 2.1
// besides its full package.
test::Catalogue Game4WithAPreDownload() {
  test::Catalogue catalogue = test::DownloadCatalogue(std::string(), 300000, 70000);
  for (test::CatalogueGame& g : catalogue.games) {
    if (g.gid != 4)
      continue;
    test::CataloguePackage pre;
    pre.end = "2.1";
    pre.size = 52000;
    pre.pre = true;
    g.packages.push_back(pre);
  }
  return catalogue;
}

// A command given while a new download's index is fetched again holds:
// stop_all_tasks leaves it stopped once its package was added (nothing
// started, nothing reported), and a delete removes it without the engine
// ever being given its package.
TEST_F(DownloadsTest, StopAllDuringTheIndexRefreshHolds) {
  did id = k_no_did;
  ASSERT_NO_FATAL_FAILURE(AddWithHeldIndex(4, &id));
  root_->stop_all_tasks();
  WaitForWorker();
  held_->Release();
  ASSERT_TRUE(control_->WaitForCallStarting("add " + Key(4, 0)));
  // Once a later download was added, the worker had handled the first one's
  // add answer.
  const did next = Add(6);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", next, 0)));
  EXPECT_TRUE(root_->is_download_stopped(id));
  EXPECT_EQ("", Call("start " + Key(4, 0)));
  EXPECT_EQ(0u, delegate_.Count(Line("started", id, 0)));
  // The stopped download starts when asked.
  root_->start_task(id);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0)));
}

TEST_F(DownloadsTest, DeleteDuringTheIndexRefreshHolds) {
  did id = k_no_did;
  ASSERT_NO_FATAL_FAILURE(AddWithHeldIndex(4, &id));
  root_->delete_task(id, p2sp_err_ok);
  root_->stop_all_tasks();  // does not undo the delete
  // Handled before the next download exists, which it would mark too.
  WaitForWorker();
  held_->Release();
  ASSERT_TRUE(delegate_.WaitFor(Line("removed", id, 0)));
  download d;
  EXPECT_FALSE(root_->get_download(id, &d));
  EXPECT_FALSE(root_->game_has_download(4));
  EXPECT_EQ("", Call("add " + Key(4, 0)));
  EXPECT_EQ(0u, delegate_.Count(Line("added", id, 0)));
  // The game downloads again when asked.
  const did again = Add(4);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", again, 0)));
}

// A delete asked while the package is being added waits for the add
// answer, then deletes the engine's task and the package's files.
TEST_F(DownloadsTest, DeleteDuringTheEngineAddHolds) {
  ASSERT_TRUE(StartWith());
  control_->SetAnswer("add", -1);
  const did id = Add(4);
  ASSERT_TRUE(control_->WaitForCallStarting("add " + Key(4, 0)));
  root_->delete_task(id, p2sp_err_ok);
  control_->Sync();
  control_->SetAnswer("add", 0);
  control_->ReleaseHeld();
  ASSERT_TRUE(delegate_.WaitFor(Line("removed", id, 0)));
  EXPECT_NE("", Call("delete " + Key(4, 0)));
  EXPECT_EQ("", Call("start " + Key(4, 0)));
  // The files go in their folder's line, after the removal was told.
  EXPECT_TRUE(
      test::WaitFor([this] { return !test::FileExists(PackagePath(4, 0) + ".ql"); },
                    std::chrono::seconds(60)));
  EXPECT_EQ(0u, delegate_.Count(Line("added", id, 0)));
}

}  // namespace
}  // namespace p2sp

namespace p2sp {
namespace {

class UpdateTest : public DownloadsTest {
 protected:
  // The server moves game 4 on to 2.1, its pre-download gone: with
  // |keeps_full| a patch follows the same full package, without it a new
  // full package takes its place. The root learns of it: the user asks for
  // the pre-download, the game's index is read again, and as there is
  // nothing above 2.1 to pre-download, that fails (12).
  void MoveGame4On(bool keeps_full) {
    for (test::CatalogueGame& g : catalogue_.games) {
      if (g.gid != 4)
        continue;
      g.server_version = "2.1";
      test::CataloguePackage next;
      next.start = keeps_full ? "2.0" : "";
      next.end = "2.1";
      next.size = keeps_full ? 3000 : 60000;
      g.packages.pop_back();
      if (keeps_full)
        g.packages.push_back(next);
      else
        g.packages[0] = next;
    }
    ASSERT_TRUE(test::WriteCatalogue(folder_.Child("www"), &catalogue_));
    p2sp_error err = p2sp_err_download_setup;
    const did pre = root_->add_task(4, true, &err);
    ASSERT_EQ(p2sp_err_ok, err);
    ASSERT_TRUE(delegate_.WaitFor(Line("added", pre, p2sp_err_no_pre_package)));
  }

  // The calls the fake engine got from the |from|-th on.
  std::vector<std::string> CallsFrom(size_t from) {
    const std::vector<std::string> calls = control_->Calls();
    return std::vector<std::string>(calls.begin() + std::min(from, calls.size()),
                                    calls.end());
  }

  static bool Has(const std::vector<std::string>& calls, const std::string& prefix) {
    return std::any_of(calls.begin(), calls.end(), [&](const std::string& c) {
      return c.compare(0, prefix.size(), prefix) == 0;
    });
  }

  // A running download of game 4 is updated to a plan that keeps its full
  // package and adds a patch: the package's task is stopped, not deleted,
  // and its partial file stays. The new plan's add of the package waits for
  // the stop's answer (|stop_answered|), or for the stop's time-out when
  // the engine never answers; then the download runs to completion.
  void UpdateWhileTheFullPackageRuns(bool stop_answered) {
    test::Catalogue catalogue = Game4WithAPreDownload();
    ASSERT_TRUE(Serve(FAKE_ZARNITH3_LIBRARY, &catalogue) &&
                StartRoot(stop_answered ? 60000 : 300));
    const std::string key = Key(4, 0);
    const std::string partial = PackagePath(4, 0) + ".ql";
    const did id = Add(4);
    ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0)));
    ASSERT_NO_FATAL_FAILURE(MoveGame4On(true));
    ASSERT_EQ(key, Key(4, 0));

    control_->SetAnswer("stop", -1);
    const size_t mark = control_->Calls().size();
    p2sp_error err = p2sp_err_download_setup;
    EXPECT_EQ(id, root_->add_task(4, false, &err));
    EXPECT_EQ(p2sp_err_ok, err);
    ASSERT_TRUE(control_->WaitForCall("stop " + key));
    if (stop_answered) {
      // The new plan's package reached its add, and waits.
      ASSERT_TRUE(test::WaitFor([&] {
        download d;
        return root_->get_download(id, &d) && d.packages_.size() == 2 &&
               d.packages_.begin()->second.status_ == packet_seed_ready;
      }));
      WaitForWorker();
      control_->Sync();
      EXPECT_FALSE(Has(CallsFrom(mark), "add " + key));
      control_->ReleaseHeld();
    }
    ASSERT_TRUE(test::WaitFor([&] { return Has(CallsFrom(mark), "add " + key); }));
    EXPECT_TRUE(test::FileExists(partial));
    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(
          test::WaitFor([&] { return Has(CallsFrom(mark), "start " + Key(4, i)); }));
      control_->Complete(Key(4, i), "");
    }
    ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)));
    EXPECT_FALSE(Has(control_->Calls(), "delete " + key));
    EXPECT_EQ(0u, delegate_.Count(Line("stoped", id, 0)));
  }

  // A game whose server version moved on while its older download was
  // still being added (the engine holds its add answer) is updated: the
  // new plan takes the download's place. The late add answer does not move
  // the new plan's package: that one is prepared, seeded and added once the
  // old add was answered, and the download runs to completion. With
  // |keeps_full| the new plan starts with the older full package and adds a
  // patch: the old task is not deleted, its partial and bitmap files stay,
  // and the new add carries the bitmap, so the package resumes where it
  // was. Without, the new plan is a new full package: the old task is
  // deleted once its add was answered, and its files go.
  void UpdateWhileTheOlderDownloadIsAdded(bool keeps_full) {
    // Game 4 at 2.0 offers a pre-download of 2.1 besides its full package.
    test::Catalogue catalogue = Game4WithAPreDownload();
    ASSERT_TRUE(Serve(FAKE_ZARNITH3_LIBRARY, &catalogue) && StartRoot());
    const std::string old_key = Key(4, 0);
    const std::string old_partial = PackagePath(4, 0) + ".ql";
    const std::string old_bitmap = BitmapPath(4, 0);
    // Its first block was fetched and verified in an earlier run.
    const std::string saved_bitmap("\x06\x00", 2);
    control_->SetAnswer("add", -1);
    const did id = Add(4);
    ASSERT_TRUE(control_->WaitForCallStarting("add " + old_key));
    ASSERT_TRUE(test::FileExists(old_partial));
    ASSERT_TRUE(test::WriteFileMakingFolders(old_bitmap, saved_bitmap));

    control_->SetAnswer("add", 0);
    ASSERT_NO_FATAL_FAILURE(MoveGame4On(keeps_full));
    const size_t new_packages = keeps_full ? 2 : 1;
    ASSERT_EQ(keeps_full, Key(4, 0) == old_key);
    // The update: the older download is replaced.
    const size_t mark = control_->Calls().size();
    p2sp_error err = p2sp_err_download_setup;
    EXPECT_EQ(id, root_->add_task(4, false, &err));
    EXPECT_EQ(p2sp_err_ok, err);
    // The new plan is in place while the old add is still unanswered; a
    // package of the old key waits at its add for that answer.
    ASSERT_TRUE(test::WaitFor([&] {
      download d;
      return root_->get_download(id, &d) && d.packages_.size() == new_packages &&
             d.packages_.rbegin()->second.md5_ == Key(4, new_packages - 1) &&
             (!keeps_full || d.packages_.begin()->second.status_ == packet_seed_ready);
    }));
    WaitForWorker();
    control_->Sync();
    EXPECT_FALSE(Has(CallsFrom(mark), "add " + old_key));
    EXPECT_FALSE(Has(CallsFrom(mark), "delete " + old_key));
    control_->ReleaseHeld();

    ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0)));
    if (keeps_full) {
      // Added again once the old add was answered, with what was fetched;
      // the task runs on from there.
      ASSERT_TRUE(control_->WaitForCall("start " + old_key));
      EXPECT_TRUE(Has(CallsFrom(mark), "add " + old_key));
      EXPECT_EQ(saved_bitmap, control_->AddedBitmap(old_key));
      EXPECT_TRUE(test::FileExists(old_partial));
      EXPECT_EQ(saved_bitmap, ReadFile(old_bitmap));
    } else {
      ASSERT_TRUE(control_->WaitForCall("delete " + old_key));
      // Once the delete's answer was handled.
      EXPECT_TRUE(test::WaitFor([&] {
        return !test::FileExists(old_partial) && !test::FileExists(old_bitmap);
      }));
    }
    for (size_t i = 0; i < new_packages; ++i) {
      ASSERT_TRUE(control_->WaitForCall("start " + Key(4, i)));
      control_->Complete(Key(4, i), "");
    }
    ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)));
    for (size_t i = 0; i < new_packages; ++i)
      EXPECT_TRUE(test::FileExists(PackagePath(4, i)));
    if (keeps_full) {
      EXPECT_FALSE(Has(control_->Calls(), "delete " + old_key));
    }
    // Reported as one add: the new plan's.
    EXPECT_EQ(1u, delegate_.Count(Line("added", id, 0)));
  }
};

TEST_F(UpdateTest, APatchAfterTheSameFullPackageWhileItIsAdded) {
  UpdateWhileTheOlderDownloadIsAdded(true);
}

TEST_F(UpdateTest, ANewFullPackageWhileTheOlderIsAdded) {
  UpdateWhileTheOlderDownloadIsAdded(false);
}

TEST_F(UpdateTest, APatchAfterTheFullPackageWhileItRunsKeepsItsTask) {
  UpdateWhileTheFullPackageRuns(true);
}

TEST_F(UpdateTest, AStopTheEngineNeverAnswersHoldsTheNewPlanUntilItsTimeOut) {
  UpdateWhileTheFullPackageRuns(false);
}

}  // namespace
}  // namespace p2sp

namespace p2sp {
namespace {

// A running download of game 4 whose server moved on to 2.1 (a new full
// package) is updated, and a stop given while the update waits for the
// game's index holds: the new plan takes the download's place stopped, and
// no task starts until the user starts it.
class StopDuringTheUpdateTest : public DownloadsTest {
 protected:
  enum class Stop { kTask, kAll, kUnanswered };

  // Starts a download of game 4 at 2.0, moves the server on to 2.1 (a new
  // full package) and asks for the update, whose index the server holds.
  // Sets |*id| and the keys of the old and the new full package.
  void StartTheUpdateAndHoldItsIndex(did* id,
                                     std::string* old_key,
                                     std::string* new_key) {
    // Asking for game 4's pre-download of 2.1 reads the game's index again.
    test::Catalogue catalogue = Game4WithAPreDownload();
    ASSERT_TRUE(Serve(FAKE_ZARNITH3_LIBRARY, &catalogue));
    held_ = std::make_shared<HeldIndexDocuments>(documents_);
    documents_ = held_;
    ASSERT_TRUE(StartRoot(60000));
    *id = Add(4);
    ASSERT_TRUE(delegate_.WaitFor(Line("started", *id, 0)));
    *old_key = Key(4, 0);

    // The server moves game 4 on to 2.1 with a new full package.
    for (test::CatalogueGame& g : catalogue_.games) {
      if (g.gid != 4)
        continue;
      g.server_version = "2.1";
      g.packages.pop_back();
      g.packages[0].end = "2.1";
      g.packages[0].size = 60000;
    }
    ASSERT_TRUE(test::WriteCatalogue(folder_.Child("www"), &catalogue_));
    *new_key = Key(4, 0);
    ASSERT_NE(*old_key, *new_key);
    // The stored game learns of 2.1 (nothing above it to pre-download).
    p2sp_error err = p2sp_err_download_setup;
    const did pre = root_->add_task(4, true, &err);
    ASSERT_EQ(p2sp_err_ok, err);
    ASSERT_TRUE(delegate_.WaitFor(Line("added", pre, p2sp_err_no_pre_package)));

    // The update, whose index the server holds.
    held_->Hold(4);
    err = p2sp_err_download_setup;
    ASSERT_EQ(*id, root_->add_task(4, false, &err));
    ASSERT_EQ(p2sp_err_ok, err);
    ASSERT_TRUE(held_->WaitForHeldFetch());
  }

  void StopWhileTheUpdateIsPlanned(Stop stop) {
    did id = 0;
    std::string old_key;
    std::string new_key;
    ASSERT_NO_FATAL_FAILURE(StartTheUpdateAndHoldItsIndex(&id, &old_key, &new_key));
    if (stop == Stop::kUnanswered)
      control_->SetAnswer("stop", -1);
    if (stop == Stop::kAll)
      root_->stop_all_tasks();
    else
      root_->stop_task(id);
    ASSERT_TRUE(control_->WaitForCall("stop " + old_key));
    if (stop != Stop::kUnanswered)
      ASSERT_TRUE(delegate_.WaitFor(Line("stoped", id, 0)));
    else
      control_->Sync();
    const size_t calls_before = control_->Calls().size();

    held_->Release();
    ASSERT_TRUE(test::WaitFor([&] {
      download d;
      return root_->get_download(id, &d) && d.packages_.size() == 1 &&
             d.packages_.begin()->second.md5_ == new_key;
    }));
    EXPECT_TRUE(root_->is_download_stopped(id));
    // The stop is reported once, also when the engine had not answered it.
    ASSERT_TRUE(delegate_.WaitFor(Line("stoped", id, 0)));
    EXPECT_EQ(1u, delegate_.Count(Line("stoped", id, 0)));
    // Once another download ran its whole add, the stopped one would have
    // been added and started had its stop been dropped.
    const did other = Add(6);
    ASSERT_TRUE(delegate_.WaitFor(Line("started", other, 0)));
    EXPECT_TRUE(root_->is_download_stopped(id));
    const std::vector<std::string> calls = control_->Calls();
    for (size_t i = calls_before; i < calls.size(); ++i) {
      SCOPED_TRACE(calls[i]);
      EXPECT_NE(0u, calls[i].rfind("start " + new_key, 0));
      EXPECT_NE(0u, calls[i].rfind("add " + new_key, 0));
      EXPECT_NE(0u, calls[i].rfind("start " + old_key, 0));
    }
    // The old plan's task goes; the new plan starts when asked.
    EXPECT_TRUE(control_->WaitForCall("delete " + old_key));
    root_->start_task(id);
    ASSERT_TRUE(control_->WaitForCall("start " + new_key));
    ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0), 2));
  }
};

TEST_F(StopDuringTheUpdateTest, TheUsersStopHolds) {
  StopWhileTheUpdateIsPlanned(Stop::kTask);
}

TEST_F(StopDuringTheUpdateTest, StopAllHolds) {
  StopWhileTheUpdateIsPlanned(Stop::kAll);
}

TEST_F(StopDuringTheUpdateTest, AStopTheEngineHasNotAnsweredHolds) {
  StopWhileTheUpdateIsPlanned(Stop::kUnanswered);
}

// A start given after the stop, still while the update is planned, undoes
// it: the new plan runs.
TEST_F(StopDuringTheUpdateTest, AStartAfterTheStopLetsTheNewPlanRun) {
  did id = 0;
  std::string old_key;
  std::string new_key;
  ASSERT_NO_FATAL_FAILURE(StartTheUpdateAndHoldItsIndex(&id, &old_key, &new_key));
  root_->stop_task(id);
  ASSERT_TRUE(delegate_.WaitFor(Line("stoped", id, 0)));
  root_->start_task(id);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0), 2));
  held_->Release();
  ASSERT_TRUE(control_->WaitForCall("start " + new_key));
  ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0), 3));
}

}  // namespace
}  // namespace p2sp
