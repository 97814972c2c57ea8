// A download through the engine library (libzarnith3.so loaded with dlopen)
// whose save folder is on a share that stops answering: the engine's own
// thread never waits in it, other downloads go on, the stop lets a writer
// that waits there go, and what the share fails (a rename, a bitmap save, a
// delete's steps) is told and leaves the next start sound.

#include "tests/zarnith3/disk_test_fixture.h"

namespace {

// One download's save folder is on a share whose server stops answering
// while the download runs; another download's folder is a healthy one.
// The engine's own thread never waits in the share: the bitmap of the
// download there is saved (its folder looked at, its copy written) on the
// writer's thread, after the file's writes. So the engine goes on receiving
// that download, answers its host and stops the other download while the
// share hangs; once the share answers again, both complete with the right
// bytes.
TEST_F(DiskTest, TheEnginesThreadNeverWaitsInASaveFolderThatDoesNotAnswer) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  save_path_ = share.mount_point() + "/games/";
  ASSERT_EQ(0, mkdir(save_path_.c_str(), 0700));
  const std::string healthy_path = folder_.Child("healthy") + "/";
  ASSERT_EQ(0, mkdir(healthy_path.c_str(), 0700));
  // One connection, in order: each piece is checked from the memory it
  // arrived in, not read back from the file.
  params_.task_http_connections = 1;

  // The share's download is served in three parts, each once the test lets
  // it go: the first two pieces, then all but the last, then the last. They
  // come at a slow server's pace: the connection asks for what it reads in
  // a few seconds at its speed, each request a part of the rest.
  const int64 first_part = 2 * kPiece;
  const int64 tail = kSampleSize - kPiece;
  // What the server's handlers wait on, theirs as much as the test's: a
  // handler still answering once the test ended (after a failed assertion)
  // touches nothing of the test's own.
  struct Parts {
    std::mutex mutex;
    std::condition_variable changed;
    bool second_free = false;
    bool tail_free = false;
    bool other_free = false;
    std::string sample;
    std::string other;
  };
  const auto parts = std::make_shared<Parts>();
  parts->sample = sample_;
  server_.SetHandler(
      "/sample.bin", [parts, first_part, tail](const test::HttpRequest& request) {
        int64 first = 0;
        const std::string range = request.Header("Range");
        if (range.rfind("bytes=", 0) == 0)
          first = std::stoll(range.substr(6));
        test::HttpResponse response = test::HttpResponse::PartOf(parts->sample, request);
        response.chunk_size = 16 * 1024;
        response.delay_between_chunks = std::chrono::milliseconds(25);
        std::unique_lock<std::mutex> lock(parts->mutex);
        if (first < first_part) {
          if (!parts->second_free)
            response.drop_after_body_bytes = first_part - first;
        } else if (first < tail) {
          parts->changed.wait(lock, [&] { return parts->second_free; });
          if (!parts->tail_free)
            response.drop_after_body_bytes = tail - first;
        } else {
          parts->changed.wait(lock, [&] { return parts->tail_free; });
        }
        return response;
      });
  // The healthy folder's download is served once the test lets it go.
  test::SeedFileInfo other;
  ASSERT_TRUE(test::WriteSampleFile(served_ + "/other.bin", kSampleSize, 23, &other));
  parts->other = test::ReadFile(served_ + "/other.bin");
  server_.SetHandler("/other.bin", [parts](const test::HttpRequest& request) {
    std::unique_lock<std::mutex> lock(parts->mutex);
    parts->changed.wait(lock, [&] { return parts->other_free; });
    return test::HttpResponse::PartOf(parts->other, request);
  });
  auto free_all = [parts] {
    {
      std::lock_guard<std::mutex> lock(parts->mutex);
      parts->second_free = parts->tail_free = parts->other_free = true;
    }
    parts->changed.notify_all();
  };
  // Whatever ends the test, no handler waits on: the engine's requests are
  // all answered, before the engine stops.
  struct Guard {
    std::function<void()> end;
    ~Guard() { end(); }
  } server_guard{free_all};

  const auto began = std::chrono::steady_clock::now();
  StartDownload();
  ASSERT_NO_FATAL_FAILURE(AddAndStart(other, 9012, "/other.bin", healthy_path));
  // The first part checked and on the file: the disk wrote at its pace
  // before it hung (the engine reads a few seconds of that pace ahead of
  // it, and only a little before it wrote anything).
  const std::string backing_file = share.backing() + "/games/sample.bin.ql";
  ASSERT_TRUE(WaitWhileDownloading("", [&](const TaskFigures& now) {
    const std::string on_file = test::ReadFile(backing_file);
    return now.verified >= static_cast<uint64_t>(first_part) &&
           on_file.size() >= static_cast<size_t>(first_part) &&
           on_file.compare(0, static_cast<size_t>(first_part), sample_, 0,
                           static_cast<size_t>(first_part)) == 0;
  }));
  // What the first part took here: the rest is a few times as much.
  const auto first_took = std::chrono::steady_clock::now() - began;

  // The share stops answering; the rest but the last piece is sent. The
  // writer rightly waits in the share all along. The share is let go (and
  // the test fails) as soon as the engine's thread waits there, or once
  // nothing the test looks at moved for the test's usual spell of a
  // download that stands still, or twenty times what the first part took
  // on a busy machine.
  ASSERT_TRUE(share.Block());
  {
    test::ShareWatchdog watchdog(
        &share,
        std::max<std::chrono::milliseconds>(
            std::chrono::seconds(60),
            20 * std::chrono::duration_cast<std::chrono::milliseconds>(first_took)),
        "zarnith3 io");
    TaskFigures seen;
    auto moved = [&](const TaskFigures& now) {
      if (now.http_received != seen.http_received || now.verified != seen.verified ||
          now.state != seen.state || now.pieces_under_check != seen.pieces_under_check)
        watchdog.Moved();
      seen = now;
    };
    {
      std::lock_guard<std::mutex> lock(parts->mutex);
      parts->second_free = true;
    }
    parts->changed.notify_all();
    // The engine receives and checks it all, its bitmap saved every few
    // blocks, and answers each look at its task meanwhile.
    ASSERT_TRUE(WaitWhileDownloading("", [&](const TaskFigures& now) {
      moved(now);
      return now.http_received >= static_cast<uint64_t>(tail) &&
             now.verified >= static_cast<uint64_t>(tail);
    }));
    // The other download's stop is answered.
    ASSERT_TRUE(library_.StopTask(other.md5.c_str()));
    ASSERT_TRUE(callback_.WaitFor("stop " + other.md5 + " 0", std::chrono::minutes(5)));
    watchdog.Moved();
    // What waits in the share is the writer, never the engine's thread.
    ASSERT_TRUE(share.WaitForHeld(1));
    for (pid_t caller : share.held_callers())
      EXPECT_NE("zarnith3 io", ThreadName(caller)) << caller;
    EXPECT_FALSE(watchdog.fired()) << watchdog.why();
  }

  // The share answers again: both downloads complete with the right bytes.
  ASSERT_TRUE(share.Release());
  free_all();
  ASSERT_TRUE(library_.StartTask(other.md5.c_str()));
  ASSERT_TRUE(WaitWhileDownloading("complete " + file_.md5))
      << testing::PrintToString(callback_.Lines());
  ASSERT_TRUE(callback_.WaitFor("complete " + other.md5, std::chrono::minutes(5)))
      << testing::PrintToString(callback_.Lines());
  EXPECT_EQ(file_.md5, base::MD5HexDigest(test::ReadFile(save_path_ + "sample.bin")));
  EXPECT_EQ(other.md5, base::MD5HexDigest(test::ReadFile(healthy_path + "other.bin")));
  library_.StopEngine();
  share.End();
}

// The sample's download in two parts: the first |first_part| bytes at once,
// the rest once Free() lets it go.
class GatedSample {
 public:
  GatedSample(test::HttpTestServer* server, const std::string& bytes, int64 first_part)
      : bytes_(bytes), first_part_(first_part) {
    server->SetHandler("/sample.bin", [this](const test::HttpRequest& request) {
      int64 first = 0;
      const std::string range = request.Header("Range");
      if (range.rfind("bytes=", 0) == 0)
        first = std::stoll(range.substr(6));
      test::HttpResponse response = test::HttpResponse::PartOf(bytes_, request);
      std::unique_lock<std::mutex> lock(mutex_);
      if (first < first_part_) {
        if (!free_)
          response.drop_after_body_bytes = first_part_ - first;
      } else {
        freed_.wait(lock, [this] { return free_; });
      }
      return response;
    });
  }
  ~GatedSample() { Free(); }

  void Free() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      free_ = true;
    }
    freed_.notify_all();
  }
  // Holds again what lies from |first_part| on, as a new gate would (the
  // server's handler stays this object's: a request under way may still be
  // in it).
  void HoldFrom(int64 first_part) {
    std::lock_guard<std::mutex> lock(mutex_);
    first_part_ = first_part;
    free_ = false;
  }

 private:
  const std::string& bytes_;
  int64 first_part_;  // guarded by mutex_
  std::mutex mutex_;
  std::condition_variable freed_;
  bool free_ = false;
};

// Two downloads, one into a share whose server stops answering: each
// download's writes have a queue and a thread of their own, so the other
// one completes with the right bytes while the share hangs, and the engine
// answers about both. The hung one, its writes waiting, stops reading
// (it has not received its file) instead of holding up the engine's
// thread; once the share answers it completes too. Under a download limit
// the hung one's connections, which stop reading, end their requests too:
// a request left unread would keep the room for requests under the limit,
// and the other download would receive nothing from then on.
TEST_F(DiskTest, ADownloadIntoAShareThatHangsHoldsUpNoOtherDownload) {
  const struct Case {
    const char* name;
    uint32_t limit;  // bytes a second, 0: none
  } cases[] = {{"no limit", 0}, {"a limit", 2000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = folder_.Child(std::string("case ") + c.name);
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    test::HungShare share(folder + "/backing", folder + "/share");
    if (!share.Mount())
      GTEST_SKIP() << share.why();
    save_path_ = share.mount_point() + "/games/";
    ASSERT_EQ(0, mkdir(save_path_.c_str(), 0700));
    const std::string healthy_path = folder + "/healthy/";
    ASSERT_EQ(0, mkdir(healthy_path.c_str(), 0700));
    // One connection, in order: each piece is checked from the memory it
    // arrived in, not read back from the file.
    params_.task_http_connections = 1;
    params_.max_download_speed = c.limit;
    // More than twice what a download's writes may hold queued.
    const int64 kLarge = 160 * kPiece;
    ASSERT_TRUE(test::WriteSampleFile(served_ + "/sample.bin", kLarge, 29, &file_));
    sample_ = test::ReadFile(served_ + "/sample.bin");
    GatedSample gate(&server_, sample_, 2 * kPiece);
    test::SeedFileInfo other;
    ASSERT_TRUE(test::WriteSampleFile(served_ + "/other.bin", kSampleSize, 23, &other));
    server_.SetRoute("/other.bin",
                     test::HttpResponse::Ok(test::ReadFile(served_ + "/other.bin")));

    const auto began = std::chrono::steady_clock::now();
    StartDownload();
    ASSERT_TRUE(WaitWhileDownloading("", [&](const TaskFigures& now) {
      return now.verified >= static_cast<uint64_t>(2 * kPiece);
    }));
    const auto first_took = std::chrono::steady_clock::now() - began;

    ASSERT_TRUE(share.Block());
    {
      // A test that waits for the share fails instead of hanging.
      test::ShareWatchdog watchdog(
          &share,
          std::max<std::chrono::milliseconds>(
              std::chrono::seconds(60),
              20 * std::chrono::duration_cast<std::chrono::milliseconds>(first_took)));
      gate.Free();
      ASSERT_TRUE(share.WaitForHeld(1));
      // The other download, into a healthy folder, completes meanwhile.
      ASSERT_NO_FATAL_FAILURE(AddAndStart(other, 9012, "/other.bin", healthy_path));
      ASSERT_TRUE(callback_.WaitFor("complete " + other.md5, std::chrono::minutes(5)))
          << testing::PrintToString(callback_.Lines());
      EXPECT_EQ(other.md5,
                base::MD5HexDigest(test::ReadFile(healthy_path + "other.bin")));
      // The engine answers about the hung download: it goes on, its reading
      // held while its writes wait.
      TaskFigures hung;
      ReadTask(&hung);
      EXPECT_EQ(2, hung.state);  // downloading
      EXPECT_LT(hung.http_received, static_cast<uint64_t>(kLarge));
      // What waits in the share is the writer, never the engine's thread.
      for (pid_t caller : share.held_callers())
        EXPECT_EQ("zarnith3 write", ThreadName(caller)) << caller;
      EXPECT_FALSE(watchdog.fired()) << "a download waited for the share";
    }

    // The share answers: the hung download completes with the right bytes.
    ASSERT_TRUE(share.Release());
    ASSERT_TRUE(WaitWhileDownloading("complete " + file_.md5))
        << testing::PrintToString(callback_.Lines());
    EXPECT_EQ(file_.md5, base::MD5HexDigest(test::ReadFile(save_path_ + "sample.bin")));
    library_.StopEngine();
    share.End();
    callback_.Take();
  }
}

// A share that fails the finished file's rename with ENOENT, though the
// save folder and the partial file are both there: the download stops with
// the share's failure (20), not as a folder that went away (18), its file
// kept under its partial name; the next start completes it.
TEST_F(DiskTest, AFinalRenameTheShareFailsWithNoSuchFileNamesTheShare) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  save_path_ = share.mount_point() + "/games/";
  ASSERT_EQ(0, mkdir(save_path_.c_str(), 0700));
  ASSERT_TRUE(share.RefuseRename("/sample.bin.ql"));
  StartDownload();
  const std::string answer =
      "start " + file_.md5 + " " + std::to_string(P2SPE_SAVE_FOLDER_IO_ERROR);
  ASSERT_TRUE(WaitWhileDownloading(answer)) << testing::PrintToString(callback_.Lines());
  EXPECT_EQ(0u, callback_.Count("start " + file_.md5 + " " +
                                std::to_string(P2SPE_SAVE_FOLDER_MISSING)));
  EXPECT_EQ(0u, callback_.Count("complete " + file_.md5));
  TaskFigures figures;
  ReadTask(&figures);
  EXPECT_EQ(4, figures.state);
  EXPECT_EQ(sample_, test::ReadFile(save_path_ + "sample.bin.ql"));

  ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
  ASSERT_TRUE(WaitWhileDownloading("complete " + file_.md5))
      << testing::PrintToString(callback_.Lines());
  EXPECT_EQ(file_.md5, base::MD5HexDigest(test::ReadFile(save_path_ + "sample.bin")));
  library_.StopEngine();
  share.End();
}

// The steps of a download that look into its save folder besides the
// writes, each reached while the folder's share hangs: they are made on the
// download's own write thread, after the writes they depend on, and their
// answers come back to the engine's thread. So another download completes
// with the right bytes and the engine answers about the hung one while a
// step waits in the share; once the share answers, the hung download
// completes (or its files go, for a delete). The add and the start of a
// download whose share hangs first wait there too; the engine's stop
// returns meanwhile, and the next start completes the download.
struct HungStep {
  const char* step;
  // Where the first part of the download's data ends: what the engine holds
  // before the share hangs.
  int64 first_part;
  enum class Then {
    kComplete,    // the rest is received, the download then completes
    kDelete,      // the download is deleted while the share hangs
    kStopEngine,  // the engine stops while the share hangs; once it
                  // answers, the next start completes the download
  } then;
  // What shows that the step was reached and waits in the share.
  std::function<bool(const TaskFigures&)> reached;
  enum class Hangs {
    kWhileDownloading,  // the download runs when the share hangs
    kBeforeTheAdd,      // the share hangs, then the download is added
    kBeforeTheStart,    // the download is added, the share hangs, then it
                        // is started
    kBeforeTheRestore,  // the download's first part was made by an engine
                        // that stopped; the share hangs, then the next
                        // engine adds it with its saved bitmap and starts it
    kAtTheFinalName,    // the share loses the finished file once it took its
                        // final name (it cannot be reopened, nor renamed
                        // back), then stops answering for that name
  } hangs = Hangs::kWhileDownloading;
};

TEST_F(DiskTest, AStepThatWaitsInAShareThatHangsHoldsUpNoOtherDownload) {
  const HungStep steps[] = {
      // A piece's first half before the share hangs, its second one from
      // another request: it is read back from the file for its check, once
      // its writes were made.
      {"a piece read back for its check", 2 * kPiece + kPiece / 2,
       HungStep::Then::kComplete,
       [](const TaskFigures& now) { return now.pieces_under_check >= 1; }},
      // Every piece checked from memory: the file takes its final name once
      // its writes were made.
      {"the move of the finished file to its final name", kSampleSize - kPiece,
       HungStep::Then::kComplete,
       [](const TaskFigures& now) {
         return now.state == 2 && now.verified == static_cast<uint64_t>(kSampleSize);
       }},
      // The file's descriptors are closed and its files removed after its
      // writes.
      {"a delete of the download", 2 * kPiece, HungStep::Then::kDelete,
       [](const TaskFigures&) { return true; }},
      // The add looks up the partial file.
      {"an add whose partial file's open waits", 0, HungStep::Then::kStopEngine,
       [](const TaskFigures&) { return true; }, HungStep::Hangs::kBeforeTheAdd},
      // The start creates the partial file.
      {"a start whose partial file's creation waits", 0, HungStep::Then::kStopEngine,
       [](const TaskFigures&) { return true; }, HungStep::Hangs::kBeforeTheStart},
      // The add of the stopped download opens its partial file, the start
      // goes on from it.
      {"a restore whose partial file's open waits", 2 * kPiece,
       HungStep::Then::kStopEngine, [](const TaskFigures&) { return true; },
       HungStep::Hangs::kBeforeTheRestore},
      // The finished file took its final name but cannot be reopened, and its
      // rename back failed: the download stops with the share's error, its
      // file going back to the partial name where the next start finds it.
      {"a finished file's rename back to its partial name", kSampleSize - kPiece,
       HungStep::Then::kStopEngine, [](const TaskFigures&) { return true; },
       HungStep::Hangs::kAtTheFinalName},
      // Deleted meanwhile: the file goes from where the rename left it.
      {"a delete while a finished file's rename back waits", kSampleSize - kPiece,
       HungStep::Then::kDelete, [](const TaskFigures&) { return true; },
       HungStep::Hangs::kAtTheFinalName},
  };
  for (const HungStep& step : steps) {
    SCOPED_TRACE(step.step);
    test::ScopedTempFolder folder;
    test::HungShare share(folder.Child("backing"), folder.Child("share"));
    if (!share.Mount())
      GTEST_SKIP() << share.why();
    save_path_ = share.mount_point() + "/games/";
    ASSERT_EQ(0, mkdir(save_path_.c_str(), 0700));
    const std::string healthy_path = folder.Child("healthy") + "/";
    ASSERT_EQ(0, mkdir(healthy_path.c_str(), 0700));
    // One connection, in order: a piece is read back only when its data
    // came in two requests.
    params_.task_http_connections = 1;
    GatedSample gate(&server_, sample_, step.first_part);
    test::SeedFileInfo other;
    ASSERT_TRUE(test::WriteSampleFile(served_ + "/other.bin", kSampleSize, 23, &other));
    server_.SetRoute("/other.bin",
                     test::HttpResponse::Ok(test::ReadFile(served_ + "/other.bin")));

    callback_.Take();
    const auto began = std::chrono::steady_clock::now();
    std::string bbm;
    test::SeedOptions options;
    options.task_id = 9011;
    options.urls = {server_.Url("/sample.bin")};
    const std::string seed = test::SeedDocument(file_, options);
    auto add = [&] {
      return library_.AddTaskEx(file_.md5.c_str(), save_path_.c_str(), bbm.data(),
                                static_cast<int>(bbm.size()), seed.data(),
                                static_cast<int>(seed.size()));
    };
    if (step.hangs == HungStep::Hangs::kBeforeTheAdd ||
        step.hangs == HungStep::Hangs::kBeforeTheStart) {
      ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
      if (step.hangs == HungStep::Hangs::kBeforeTheStart) {
        ASSERT_TRUE(add());
        ASSERT_TRUE(
            callback_.WaitFor("add " + file_.md5 + " 0", std::chrono::minutes(5)));
      }
    } else {
      StartDownload();
      ASSERT_TRUE(WaitWhileDownloading("", [&](const TaskFigures& now) {
        return now.verified >= static_cast<uint64_t>(step.first_part / kPiece * kPiece);
      }));
    }
    if (step.hangs == HungStep::Hangs::kBeforeTheRestore) {
      // The engine stops; the next one has the bitmap it saved beside the
      // file.
      library_.StopEngine();
      bbm = test::ReadFile(share.backing() + "/games/" + file_.md5 + ".bbm");
      ASSERT_FALSE(bbm.empty());
      callback_.Take();
      ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
    }
    const auto first_took = std::chrono::steady_clock::now() - began;

    if (step.hangs == HungStep::Hangs::kAtTheFinalName) {
      ASSERT_TRUE(share.FailName("/sample.bin"));
    } else {
      ASSERT_TRUE(share.Block());
    }
    {
      // A test that waits for the share fails instead of hanging.
      test::ShareWatchdog watchdog(
          &share,
          std::max<std::chrono::milliseconds>(
              std::chrono::seconds(60),
              20 * std::chrono::duration_cast<std::chrono::milliseconds>(first_took)));
      gate.Free();
      if (step.hangs == HungStep::Hangs::kBeforeTheStart) {
        ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
      } else if (step.hangs == HungStep::Hangs::kBeforeTheAdd ||
                 step.hangs == HungStep::Hangs::kBeforeTheRestore) {
        ASSERT_TRUE(add());
      }
      ASSERT_TRUE(share.WaitForHeld(1));
      if (step.hangs == HungStep::Hangs::kWhileDownloading) {
        ASSERT_TRUE(WaitWhileDownloading("", step.reached));
      }
      if (step.then == HungStep::Then::kDelete) {
        ASSERT_TRUE(library_.DeleteTask(file_.md5.c_str()));
        ASSERT_TRUE(
            callback_.WaitFor("delete " + file_.md5 + " 0", std::chrono::minutes(5)))
            << testing::PrintToString(callback_.Lines());
      }
      // The other download, into a healthy folder, completes meanwhile.
      ASSERT_NO_FATAL_FAILURE(AddAndStart(other, 9012, "/other.bin", healthy_path));
      ASSERT_TRUE(callback_.WaitFor("complete " + other.md5, std::chrono::minutes(5)))
          << testing::PrintToString(callback_.Lines());
      EXPECT_EQ(other.md5,
                base::MD5HexDigest(test::ReadFile(healthy_path + "other.bin")));
      // The engine answers about the hung download: not completed yet (not
      // added yet while its add waits, created while its start waits,
      // stopped for the share's error once its file was lost).
      TaskFigures hung;
      ReadTask(&hung);
      EXPECT_EQ(step.then == HungStep::Then::kComplete           ? 2
                : step.then == HungStep::Then::kDelete           ? -1
                : step.hangs == HungStep::Hangs::kBeforeTheStart ? 1
                : step.hangs == HungStep::Hangs::kAtTheFinalName ? 4
                                                                 : -1,
                hung.state);
      EXPECT_EQ(0u, callback_.Count("complete " + file_.md5));
      // What waits in the share is the download's write thread, never the
      // engine's.
      for (pid_t caller : share.held_callers_in(getpid()))
        EXPECT_EQ("zarnith3 write", ThreadName(caller)) << caller;
      if (step.then == HungStep::Then::kStopEngine) {
        // The engine's stop returns while the share hangs, its writer let go.
        library_.StopEngine();
        for (pid_t caller : share.held_callers_in(getpid()))
          EXPECT_EQ("zarnith3 write", ThreadName(caller)) << caller;
      }
      EXPECT_FALSE(watchdog.fired()) << "the engine waited for the share";
    }

    // The share answers.
    ASSERT_TRUE(share.Release());
    if (step.then == HungStep::Then::kStopEngine) {
      // The writer let go ends on its own; the next start completes the
      // download from what its file holds.
      ASSERT_TRUE(EngineThreadsEnd(std::chrono::seconds(60)))
          << testing::PrintToString(EngineThreads());
      callback_.Take();
      ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
      ASSERT_TRUE(add());
      ASSERT_TRUE(callback_.WaitFor("add " + file_.md5 + " 0", std::chrono::minutes(5)));
      ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
    }
    const std::string backing = share.backing() + "/games/";
    auto there = [](const std::string& path) { return access(path.c_str(), F_OK) == 0; };
    if (step.then != HungStep::Then::kDelete) {
      ASSERT_TRUE(WaitWhileDownloading("complete " + file_.md5))
          << testing::PrintToString(callback_.Lines());
      EXPECT_EQ(file_.md5, base::MD5HexDigest(test::ReadFile(save_path_ + "sample.bin")));
      EXPECT_FALSE(there(backing + "sample.bin.ql"));
    } else {
      // The download's files go once the share answers.
      const auto released = std::chrono::steady_clock::now();
      while (there(backing + "sample.bin.ql") || there(backing + "sample.bin")) {
        ASSERT_LT(std::chrono::steady_clock::now() - released, std::chrono::seconds(60));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    library_.StopEngine();
    share.End();
  }
}

// The engine's stop with a download into a share that stops answering: it
// waits for that download's writes only while they progress, then lets the
// writer's thread go and returns while the share still hangs. That thread
// is the only one of the engine left, and the only one in the share; once
// the share answers it makes its writes and ends on its own, and the next
// start completes the download with the right bytes.
TEST_F(DiskTest, TheStopLetsAWriterThatWaitsInAShareThatHangsGo) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  save_path_ = share.mount_point() + "/games/";
  ASSERT_EQ(0, mkdir(save_path_.c_str(), 0700));
  params_.task_http_connections = 1;
  ASSERT_EQ(std::vector<std::string>(), EngineThreads());
  GatedSample gate(&server_, sample_, 2 * kPiece);

  const auto began = std::chrono::steady_clock::now();
  StartDownload();
  ASSERT_TRUE(WaitWhileDownloading("", [&](const TaskFigures& now) {
    return now.verified >= static_cast<uint64_t>(2 * kPiece);
  }));
  const auto first_took = std::chrono::steady_clock::now() - began;

  ASSERT_TRUE(share.Block());
  std::chrono::steady_clock::duration stop_took{};
  {
    test::ShareWatchdog watchdog(
        &share,
        std::max<std::chrono::milliseconds>(
            std::chrono::seconds(60),
            20 * std::chrono::duration_cast<std::chrono::milliseconds>(first_took)));
    gate.Free();
    // A write waits in the share.
    ASSERT_TRUE(share.WaitForHeld(1));
    const auto stop_began = std::chrono::steady_clock::now();
    library_.StopEngine();
    stop_took = std::chrono::steady_clock::now() - stop_began;
    EXPECT_FALSE(watchdog.fired()) << "the stop waited for the share";
    // Only the writer is left, and only it waits in the share.
    EXPECT_EQ(std::vector<std::string>{"zarnith3 write"}, EngineThreads());
    const std::vector<pid_t> held = share.held_callers_in(getpid());
    EXPECT_FALSE(held.empty());
    for (pid_t caller : held)
      EXPECT_EQ("zarnith3 write", ThreadName(caller)) << caller;
  }
  std::cout << "The stop took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(stop_took).count()
            << " ms while the share hung\n";

  // The share answers: the writer makes its writes and ends on its own.
  ASSERT_TRUE(share.Release());
  ASSERT_TRUE(EngineThreadsEnd(std::chrono::seconds(60)))
      << testing::PrintToString(EngineThreads());
  // The next start completes the download from what the file holds.
  callback_.Take();
  StartDownload();
  ASSERT_TRUE(WaitWhileDownloading("complete " + file_.md5))
      << testing::PrintToString(callback_.Lines());
  EXPECT_EQ(file_.md5, base::MD5HexDigest(test::ReadFile(save_path_ + "sample.bin")));
  library_.StopEngine();
  share.End();
}

// The names in |folder| that begin with |prefix| and end with ".tmp".
std::vector<std::string> TemporariesIn(const std::string& folder,
                                       const std::string& prefix) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir)
    return names;
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind(prefix, 0) == 0 && name.size() >= prefix.size() + 4 &&
        name.compare(name.size() - 4, 4, ".tmp") == 0) {
      names.push_back(name);
    }
  }
  closedir(dir);
  return names;
}

// A download stopped while a save of its bitmap waits in a share that does
// not answer for the bitmap's file (the engine's stop lets the writer go
// with the save under way), then started again by a new engine: the partial
// file was removed meanwhile, so the new start makes it anew and fetches its
// first piece, which is written; that engine stops too, so that its bitmap
// stands still. Once the share answers, the let-go save writes nothing: the
// bitmap beside the file is the new start's (claiming its first piece) and
// claims only blocks the file holds, no temporary file of a save is left,
// and the next start completes the download with the right bytes.
TEST_F(DiskTest, ABitmapSaveLetGoAtTheStopLeavesTheNextStartsBitmap) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  save_path_ = share.mount_point() + "/games/";
  ASSERT_EQ(0, mkdir(save_path_.c_str(), 0700));
  const std::string backing = share.backing() + "/games/";
  const std::string bbm = backing + file_.md5 + ".bbm";
  const std::string partial = backing + "sample.bin.ql";
  params_.task_http_connections = 1;
  GatedSample first_run(&server_, sample_, 2 * kPiece);

  const auto began = std::chrono::steady_clock::now();
  StartDownload();
  // Two pieces verified and saved: from now on a save writes the bitmap in
  // place, opening it.
  ASSERT_TRUE(WaitWhileDownloading("", [&](const TaskFigures& now) {
    return now.verified >= static_cast<uint64_t>(2 * kPiece) &&
           ClaimedBytes(test::ReadFile(bbm), kSampleSize) >= 2 * kPiece;
  }));
  const auto first_took = std::chrono::steady_clock::now() - began;

  // The next start's server, from the first start's stop on.
  std::unique_ptr<GatedSample> second_run;
  {
    test::ShareWatchdog watchdog(
        &share,
        std::max<std::chrono::milliseconds>(
            std::chrono::seconds(60),
            20 * std::chrono::duration_cast<std::chrono::milliseconds>(first_took)));
    ASSERT_TRUE(share.BlockName("/" + file_.md5 + ".bbm"));
    first_run.Free();
    // The next save waits in its look at the bitmap; the engine's stop lets
    // its writer go.
    ASSERT_TRUE(share.WaitForHeld(1));
    const std::vector<pid_t> held = share.held_callers_in(getpid());
    ASSERT_EQ(1u, held.size());
    ASSERT_EQ("zarnith3 write", ThreadName(held[0]));
    library_.StopEngine();
    EXPECT_EQ(std::vector<std::string>{"zarnith3 write"}, EngineThreads());

    // The file goes; the next start makes it anew and writes its first
    // piece.
    ASSERT_EQ(0, unlink((save_path_ + "sample.bin.ql").c_str()));
    second_run = std::make_unique<GatedSample>(&server_, sample_, kPiece);
    callback_.Take();
    ASSERT_NO_FATAL_FAILURE(StartDownload());
    ASSERT_TRUE(WaitWhileDownloading("", [&](const TaskFigures& now) {
      const std::string file = test::ReadFile(partial);
      return now.verified >= static_cast<uint64_t>(kPiece) &&
             file.size() >= static_cast<size_t>(kPiece) &&
             file.compare(0, kPiece, sample_, 0, kPiece) == 0;
    }));
    library_.StopEngine();
    EXPECT_FALSE(watchdog.fired()) << "the new start waited for the share";

    // The share answers: the let-go save ends, and so does every writer.
    ASSERT_TRUE(share.Release());
    ASSERT_TRUE(EngineThreadsEnd(std::chrono::seconds(60)))
        << testing::PrintToString(EngineThreads());
  }
  const std::string saved = test::ReadFile(bbm);
  EXPECT_EQ(0, BlocksClaimedButNotOnTheFile(saved, test::ReadFile(partial), sample_));
  EXPECT_EQ(kPiece, ClaimedBytes(saved, kSampleSize));
  EXPECT_EQ(std::vector<std::string>(), TemporariesIn(backing, file_.md5 + ".bbm"));

  second_run->Free();
  callback_.Take();
  StartDownload();
  ASSERT_TRUE(WaitWhileDownloading("complete " + file_.md5))
      << testing::PrintToString(callback_.Lines());
  EXPECT_EQ(file_.md5, base::MD5HexDigest(test::ReadFile(backing + "sample.bin")));
  library_.StopEngine();
  EXPECT_EQ(std::vector<std::string>(), TemporariesIn(backing, file_.md5 + ".bbm"));
  share.End();
}

// A download into a share that answers slowly is deleted while its steps
// still wait in the share (here a save of its bitmap, held), and the same
// game is at once added and started again: the old task's deletion, queued
// behind those steps, removes only the old task's files. The new task's
// steps come after it, so the new download makes its file anew once the
// share answers and completes, its file kept (a deletion that removed the
// new download's file would stop it with code 21).
TEST_F(DiskTest, ADeleteWhoseStepsWaitInTheShareLeavesTheNextDownloadOfTheGame) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  save_path_ = share.mount_point() + "/games/";
  ASSERT_EQ(0, mkdir(save_path_.c_str(), 0700));
  const std::string partial = share.backing() + "/games/sample.bin.ql";
  params_.task_http_connections = 1;
  auto gate = std::make_unique<GatedSample>(&server_, sample_, 2 * kPiece);

  const auto began = std::chrono::steady_clock::now();
  StartDownload();
  ASSERT_TRUE(WaitWhileDownloading("", [&](const TaskFigures& now) {
    return now.verified >= static_cast<uint64_t>(2 * kPiece);
  }));
  const auto first_took = std::chrono::steady_clock::now() - began;
  // Another name keeps the old task's file, so that its number is not
  // given to another file while the test looks.
  const std::string kept = share.backing() + "/games/kept";
  ASSERT_EQ(0, link(partial.c_str(), kept.c_str()));
  struct stat old_file;
  ASSERT_EQ(0, stat(kept.c_str(), &old_file));

  test::ShareWatchdog watchdog(
      &share,
      std::max<std::chrono::milliseconds>(
          std::chrono::seconds(60),
          20 * std::chrono::duration_cast<std::chrono::milliseconds>(first_took)));
  // The next save of the bitmap waits in the share, and the task's steps
  // after it with it.
  ASSERT_TRUE(share.BlockName("/" + file_.md5 + ".bbm"));
  gate->Free();
  ASSERT_TRUE(share.WaitForHeld(1));
  ASSERT_TRUE(library_.DeleteTask(file_.md5.c_str()));
  ASSERT_TRUE(callback_.WaitFor("delete " + file_.md5 + " 0", std::chrono::minutes(5)))
      << testing::PrintToString(callback_.Lines());

  // Added and started again at once; the new download has its first piece
  // only until the old task's file left its name.
  callback_.Take();
  gate->HoldFrom(kPiece);
  test::SeedOptions options;
  options.task_id = 9011;
  options.urls = {server_.Url("/sample.bin")};
  const std::string seed = test::SeedDocument(file_, options);
  ASSERT_TRUE(library_.AddTaskEx(file_.md5.c_str(), save_path_.c_str(), nullptr, 0,
                                 seed.data(), static_cast<int>(seed.size())));
  // The engine's thread took the add and the seed it handed on, then the
  // start (its answers come in turn).
  TaskFigures handled;
  ReadTask(&handled);
  ReadTask(&handled);
  ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
  ReadTask(&handled);
  ASSERT_TRUE(share.Release());
  const auto released = std::chrono::steady_clock::now();
  struct stat now_file;
  while (stat(partial.c_str(), &now_file) == 0 && now_file.st_ino == old_file.st_ino) {
    ASSERT_LT(std::chrono::steady_clock::now() - released, std::chrono::minutes(5))
        << "the old task's file was never deleted";
    std::this_thread::yield();
  }
  gate->Free();
  ASSERT_TRUE(callback_.WaitFor("add " + file_.md5 + " 0", std::chrono::minutes(5)))
      << testing::PrintToString(callback_.Lines());
  // Until it completes, or a start answer other than 0 (the file lost: 21).
  const std::string stopped = "start " + file_.md5 + " ";
  ASSERT_TRUE(WaitWhileDownloading("", [&](const TaskFigures&) {
    for (const std::string& line : callback_.Lines()) {
      if (line == "complete " + file_.md5 ||
          (line.rfind(stopped, 0) == 0 && line != stopped + "0"))
        return true;
    }
    return false;
  }));
  EXPECT_FALSE(watchdog.fired());
  const std::vector<std::string> lines = callback_.Lines();
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "complete " + file_.md5))
      << testing::PrintToString(lines);
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), stopped + "0"))
      << testing::PrintToString(lines);
  EXPECT_EQ(file_.md5, base::MD5HexDigest(test::ReadFile(save_path_ + "sample.bin")));
  library_.StopEngine();
  share.End();
}

}  // namespace
