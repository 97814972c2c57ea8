// Whole downloads through the engine library as a host runs them:
// libzarnith3.so loaded with dlopen, a sample file and its seed written to
// disk, the file served on 127.0.0.1 by a real nginx and by the scriptable
// HTTP server, the task added and started through the exports, and the
// finished file checked against the task key (its MD5).

#include "tests/zarnith3/download_test_fixture.h"

namespace {

TEST_F(DownloadTest, FromNginx) {
  if (!test::NginxServer::IsAvailable())
    GTEST_SKIP() << "no nginx on this machine";
  test::NginxServer nginx(served_);
  ASSERT_TRUE(nginx.Start()) << nginx.error();
  Download({nginx.Url("/sample.bin")}, 3);
  ExpectComplete();
  EXPECT_GT(callback_.events(), 0);
  library_.StopEngine();
  // Every connection asked for a range and got 206.
  const std::string log = nginx.AccessLog();
  EXPECT_NE(std::string::npos, log.find("GET /sample.bin HTTP/1.1\" 206"));
  EXPECT_EQ(std::string::npos, log.find("\" 200 "));
}

// The names of this process's threads (/proc/self/task/*/comm).
std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::string name = test::ReadFile(entry.path().string() + "/comm");
    while (!name.empty() && name.back() == '\n')
      name.pop_back();
    names.insert(name);
  }
  return names;
}

// The engine's threads carry names of their own, whatever the thread that
// started the engine was called (a host's pool thread names every thread it
// starts after itself): a host's view of its threads tells the engine's work
// from its own.
TEST_F(DownloadTest, TheEnginesThreadsCarryItsNames) {
  if (!test::NginxServer::IsAvailable())
    GTEST_SKIP() << "no nginx on this machine";
  test::NginxServer nginx(served_);
  ASSERT_TRUE(nginx.Start()) << nginx.error();
  std::multiset<std::string> names;
  std::thread starter([&] {
    pthread_setname_np(pthread_self(), "host pool");
    Download({nginx.Url("/sample.bin")}, 3);
  });
  starter.join();
  ExpectComplete();
  names = ThreadNames();
  // The engine's I/O thread (and the threads it starts itself), its file
  // writer and its piece checkers; every thread but the test's own is the
  // engine's.
  EXPECT_GE(names.count("zarnith3 io"), 1u) << testing::PrintToString(names);
  EXPECT_EQ(1u, names.count("zarnith3 write")) << testing::PrintToString(names);
  EXPECT_GE(names.count("zarnith3 check"), 1u) << testing::PrintToString(names);
  const std::string own = test::ReadFile("/proc/self/comm");
  for (const std::string& name : names) {
    if (name + "\n" != own) {
      EXPECT_EQ(0u, name.rfind("zarnith3 ", 0)) << name;
    }
  }
}

TEST_F(DownloadTest, FromTheTestServerThroughARedirectAndABrokenStream) {
  test::HttpTestServer server;
  server.SetRoute("/mirror", test::HttpResponse::Redirect("/files/sample.bin"));
  std::atomic<int> answers(0);
  server.SetHandler("/files/sample.bin", [&](const test::HttpRequest&) {
    test::HttpResponse response = test::HttpResponse::Ok(sample_);
    response.chunk_size = 65536;
    if (answers++ == 0)
      response.drop_after_body_bytes = 100000;
    return response;
  });
  Download({server.Url("/mirror")}, 2);
  ExpectComplete();
  for (const std::string& line : callback_.Lines())
    EXPECT_NE(0u, line.find("http error")) << line;
}

TEST_F(DownloadTest, FromNginxAndTheTestServerTogether) {
  if (!test::NginxServer::IsAvailable())
    GTEST_SKIP() << "no nginx on this machine";
  test::NginxServer nginx(served_);
  ASSERT_TRUE(nginx.Start()) << nginx.error();
  test::HttpTestServer server;
  test::HttpResponse response = test::HttpResponse::Ok(sample_);
  response.chunk_size = 32768;
  response.delay_between_chunks = std::chrono::milliseconds(2);
  server.SetRoute("/sample.bin", response);
  Download({nginx.Url("/sample.bin"), server.Url("/sample.bin")}, 4);
  // The connections take the two sources in turn; which source serves which
  // blocks depends on timing (on a busy machine the first connections may take
  // the whole file before the others have connected), the file is whole.
  ExpectComplete();
}

// The time from the start of the task for |file| (served at |urls|) on the
// running engine to its completion, in seconds; negative when it does not
// complete within |patience|. The file under its final name is checked.
double TimeDownload(test::Zarnith3Library& library,
                    Callback& callback,
                    const std::string& save_path,
                    const test::SeedFileInfo& file,
                    const std::vector<std::string>& urls,
                    uint64 task_id,
                    std::chrono::seconds patience) {
  test::SeedOptions options;
  options.task_id = task_id;
  options.urls = urls;
  const std::string seed = test::SeedDocument(file, options);
  if (!library.AddTaskEx(file.md5.c_str(), save_path.c_str(), nullptr, 0, seed.data(),
                         static_cast<int>(seed.size())) ||
      !callback.WaitFor("add " + file.md5 + " 0", std::chrono::seconds(10))) {
    return -1;
  }
  const auto start = std::chrono::steady_clock::now();
  if (!library.StartTask(file.md5.c_str()) ||
      !callback.WaitFor("complete " + file.md5 + " " + file.name + " " +
                            std::to_string(file.size) + " 1",
                        patience)) {
    return -1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(file.md5, base::MD5HexDigest(test::ReadFile(save_path + file.name)));
  return seconds;
}

// One connection's answer stops after 64 KiB without the connection being
// closed: once the others have nothing else left, one of them takes over
// blocks it asked for (from the first the engine does not hold), before the
// silent connection is given up as stalled (30 s of silence). A download
// held by the silent connection would have those blocks asked for again
// only after it was given up, with its error. The test checks that order of
// events, not how long they took. Only where the machine is so slow that the
// others still had work of their own when the 30 s ran out does the order
// show nothing: such a run is run again (a held download shows the give-up
// first every time).
TEST_F(DownloadTest, AConnectionWhoseServerFallsSilentDoesNotHoldTheDownload) {
  ASSERT_TRUE(test::WriteSampleFile(served_ + "/sample.bin", 2 << 20, 23, &file_));
  const std::string data = test::ReadFile(served_ + "/sample.bin");
  params_.task_http_connections = 5;
  const auto given_up = [this] {
    for (const std::string& line : callback_.Lines()) {
      if (line.find("http error") != std::string::npos)
        return true;
    }
    return false;
  };
  const int kTries = 3;
  for (int run = 0; run < kTries; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    test::HttpTestServer server;
    std::mutex mutex;
    std::string silent_range;  // guarded by mutex
    // The silent answer's bytes, [first, last]; guarded by mutex.
    unsigned long long silent_first = 0;
    unsigned long long silent_last = 0;
    // Whether another request asked for some of them, and whether the first
    // one came while the silent connection was still waited on.
    bool taken_over = false;        // guarded by mutex
    bool taken_over_first = false;  // guarded by mutex
    std::atomic<int> answers(0);
    server.SetHandler("/sample.bin", [&](const test::HttpRequest& request) {
      test::HttpResponse response = test::HttpResponse::Ok(data);
      const std::string range = request.Header("Range");
      unsigned long long first = 0;
      unsigned long long last = 0;
      const bool closed = sscanf(range.c_str(), "bytes=%llu-%llu", &first, &last) == 2;
      std::lock_guard<std::mutex> hold(mutex);
      if (answers++ == 0) {
        silent_range = range;
        silent_first = first;
        silent_last = closed ? last : data.size() - 1;
        response.chunk_size = 65536;
        response.delay_between_chunks = std::chrono::hours(1);
      } else if (!taken_over && first >= silent_first && first <= silent_last) {
        taken_over = true;
        taken_over_first = !given_up();
      }
      return response;
    });
    ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
    // The patience only bounds a broken run.
    const double seconds =
        TimeDownload(library_, callback_, save_path_, file_, {server.Url("/sample.bin")},
                     9002, std::chrono::minutes(5));
    ASSERT_GE(seconds, 0) << testing::PrintToString(callback_.Lines());
    RecordProperty("download_ms", static_cast<int>(seconds * 1000));
    bool asked_before_give_up = false;
    std::string first_range;
    {
      std::lock_guard<std::mutex> hold(mutex);
      asked_before_give_up = taken_over_first;
      first_range = silent_range;
    }
    const bool was_given_up = given_up();
    const std::vector<std::string> lines = callback_.Lines();
    std::vector<std::string> ranges;
    for (const test::HttpRequest& request : server.requests())
      ranges.push_back(request.Header("Range"));
    library_.StopEngine();
    callback_.Take();
    remove((save_path_ + "sample.bin").c_str());
    if (!asked_before_give_up && was_given_up)
      continue;
    // Blocks the silent connection asked for were asked for by another while
    // it was still waited on, and no connection was given up.
    EXPECT_TRUE(asked_before_give_up)
        << "the silent connection asked for " << first_range
        << "; none asked for its blocks before it was given up: "
        << testing::PrintToString(ranges);
    for (const std::string& line : lines)
      EXPECT_EQ(std::string::npos, line.find("http error")) << line;
    return;
  }
  ADD_FAILURE() << "in each of " << kTries
                << " runs the silent connection was given up before another asked for "
                   "its blocks";
}

// Two mirrors, one sending 1 kB a second per connection: far below an
// eighth of what a connection reads from the other (400 kB/s) on any machine
// that runs the engine at all, so its connections count as much slower. The
// download does not wait for what the slow mirror was asked for: its ranges
// are taken over, and it sends less than an eighth of the file, less than
// any one of its connections asks for at first (1 MiB), also when a loaded
// machine takes minutes for the rest. Were it waited for, the download would
// take a quarter of an hour and its share would be larger.
TEST_F(DownloadTest, AMuchSlowerMirrorDoesNotSetTheEnd) {
  const int64 size = 8 << 20;
  test::SeedFileInfo file;
  ASSERT_TRUE(test::WriteSampleFile(served_ + "/both.bin", size, 31, &file));
  const std::string data = test::ReadFile(served_ + "/both.bin");
  auto paced = [&data](size_t chunk, int milliseconds) {
    test::HttpResponse response = test::HttpResponse::Ok(data);
    response.chunk_size = chunk;
    response.delay_between_chunks = std::chrono::milliseconds(milliseconds);
    return response;
  };
  test::HttpTestServer fast;
  test::HttpTestServer slow;
  fast.SetRoute("/both.bin", paced(16384, 40));
  slow.SetRoute("/both.bin", paced(512, 500));
  params_.task_http_connections = 5;
  ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
  // The time only bounds a broken run, within the test run's time-out.
  const double seconds =
      TimeDownload(library_, callback_, save_path_, file,
                   {fast.Url("/both.bin"), slow.Url("/both.bin")}, 9004,
                   std::chrono::seconds(test::kUnderSanitizer ? 500 : 250));
  const std::string bytes =
      "fast mirror: " + std::to_string(fast.body_bytes_written()) + " bytes in " +
      std::to_string(fast.request_count()) +
      " requests, slow mirror: " + std::to_string(slow.body_bytes_written()) +
      " bytes in " + std::to_string(slow.request_count()) + " requests";
  ASSERT_GT(seconds, 0) << bytes << "\n" << testing::PrintToString(callback_.Lines());
  RecordProperty("download_ms", static_cast<int>(seconds * 1000));
  RecordProperty("slow_mirror_bytes", static_cast<int>(slow.body_bytes_written()));
  // The slow mirror had its connections.
  EXPECT_GT(slow.request_count(), 0u);
  EXPECT_LT(slow.body_bytes_written(), static_cast<uint64_t>(size / 8))
      << "the download took " << seconds << " s; " << bytes;
}

// The save folder goes away in the middle of a download (renamed aside, as a
// disk or share that is unmounted, or a folder the user moved) and comes
// back. The task stops with the folder's error (18), a start while the folder
// is away answers that error alone, and the start once the folder is back goes
// on from the partial file: over both runs the server sends the file once,
// plus what was in flight, also when the host was restarted in between and
// hands over the bitmap it saved. Other bytes put into pieces the bitmap holds
// as verified (another file of the same size in its place) are found by their
// digests: those pieces are fetched again and the file comes out right.
TEST_F(DownloadTest, ASaveFolderThatGoesAwayAndComesBackKeepsItsDownload) {
  if (!test::NginxServer::IsAvailable())
    GTEST_SKIP() << "no nginx on this machine";
  const int64 kSize = 12 << 20;
  const int64 kPiece = test::kSeedPieceSize;
  // Each response runs at 3 MiB/s, so the file takes about two seconds over
  // two connections; nginx is never more than a chunk ahead of a reader.
  const int64 kRate = 3 << 20;
  const int64 kChunk = 32768;
  test::SeedFileInfo file;
  ASSERT_TRUE(test::WriteSampleFile(served_ + "/away.bin", kSize, 29, &file));
  auto verified_bytes = [&](const std::string& bbm) {
    return static_cast<int64>(std::count(bbm.begin(), bbm.end(), '\x08')) * kBlock;
  };

  const struct Case {
    const char* name;
    bool host_restarts;
    int pieces_changed;
  } cases[] = {
      {"the folder comes back", false, 0},
      {"the folder comes back with other bytes in three pieces", false, 3},
      {"the host restarts while the folder is away", true, 0},
      {"the host restarts, other bytes in three pieces", true, 3},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string save = folder_.Child("away" + std::to_string(number));
    const std::string aside = save + ".aside";
    const std::string save_path = save + "/";
    const std::string partial = "/away.bin.ql";
    const std::string bitmap = "/" + file.md5 + ".bbm";
    ++number;
    test::NginxServerOptions server_options;
    server_options.rate_limit = kRate;
    server_options.send_chunk = kChunk;
    test::NginxServer nginx(served_, server_options);
    ASSERT_TRUE(nginx.Start()) << nginx.error();
    EngineParams params = test::EngineParamsFor(save_path.c_str());
    params.task_http_connections = 2;
    test::SeedOptions options;
    options.task_id = 9100 + number;
    options.urls = {nginx.Url("/away.bin")};
    const std::string seed = test::SeedDocument(file, options);
    auto add = [&](const std::string& bbm) {
      ASSERT_TRUE(library_.StartEngine(&params, &callback_));
      ASSERT_TRUE(library_.AddTaskEx(file.md5.c_str(), save_path.c_str(), bbm.data(),
                                     static_cast<int>(bbm.size()), seed.data(),
                                     static_cast<int>(seed.size())));
      ASSERT_TRUE(callback_.WaitFor("add " + file.md5 + " 0"));
    };
    auto start = [&](int answer) {
      callback_.Take();
      ASSERT_TRUE(library_.StartTask(file.md5.c_str()));
      ASSERT_TRUE(callback_.WaitFor("start " + file.md5 + " " + std::to_string(answer),
                                    std::chrono::seconds(20)))
          << testing::PrintToString(callback_.Lines());
    };
    ASSERT_NO_FATAL_FAILURE(add(""));
    ASSERT_NO_FATAL_FAILURE(start(0));

    // Half the file verified in the saved bitmap, then the folder goes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (verified_bytes(test::ReadFile(save + bitmap)) < kSize / 2) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no progress in time";
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(0, rename(save.c_str(), aside.c_str()));
    ASSERT_TRUE(callback_.WaitFor("start " + file.md5 + " 18", std::chrono::seconds(20)))
        << testing::PrintToString(callback_.Lines());
    const std::string saved = test::ReadFile(aside + bitmap);
    const int64 verified = verified_bytes(saved);
    ASSERT_GE(verified, kSize / 2);
    ASSERT_LT(verified, kSize);
    if (c.host_restarts) {
      library_.StopEngine();
    } else {
      // Nothing is made where the folder was.
      ASSERT_NO_FATAL_FAILURE(start(18));
      std::vector<std::string> answers = callback_.Lines();
      answers.erase(std::remove_if(answers.begin(), answers.end(),
                                   [](const std::string& line) {
                                     return line.compare(0, 6, "start ") != 0;
                                   }),
                    answers.end());
      EXPECT_EQ((std::vector<std::string>{"start " + file.md5 + " 18"}), answers);
      struct stat info;
      EXPECT_NE(0, stat(save.c_str(), &info));
    }
    if (c.pieces_changed != 0) {
      // Another file in the partial file's place: the same bytes but for one
      // in each of the first pieces the bitmap holds as verified.
      std::string bytes = test::ReadFile(aside + partial);
      ASSERT_EQ(static_cast<size_t>(kSize), bytes.size());
      int changed = 0;
      for (int64 piece = 0; piece < kSize / kPiece && changed < c.pieces_changed;
           ++piece) {
        if (saved.compare(piece * kPiece / kBlock, kPiece / kBlock,
                          std::string(kPiece / kBlock, '\x08')) == 0) {
          bytes[piece * kPiece + 1000] ^= 0x5a;
          ++changed;
        }
      }
      ASSERT_EQ(c.pieces_changed, changed);
      ASSERT_TRUE(test::WriteFile(aside + "/other.bin", bytes));
      ASSERT_EQ(0, rename((aside + "/other.bin").c_str(), (aside + partial).c_str()));
    }
    ASSERT_EQ(0, rename(aside.c_str(), save.c_str()));
    if (c.host_restarts) {
      ASSERT_NO_FATAL_FAILURE(add(test::ReadFile(save + bitmap)));
    }
    ASSERT_NO_FATAL_FAILURE(start(0));
    const std::string complete =
        "complete " + file.md5 + " away.bin " + std::to_string(kSize) + " ";
    const auto complete_deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!callback_.WaitFor(complete + "0", std::chrono::milliseconds(50)) &&
           callback_.Count(complete + "1") == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), complete_deadline)
          << testing::PrintToString(callback_.Lines());
    }
    EXPECT_EQ(file.md5, base::MD5HexDigest(test::ReadFile(save + "/away.bin")));
    library_.StopEngine();
    callback_.Take();
    nginx.Stop();

    // The file once over both runs, and the pieces that were changed again.
    // Beyond that each request may have carried bytes the engine never kept:
    // the block it was receiving when the task stopped or another connection
    // finished it, and what nginx had sent ahead (a chunk, and a few more for
    // a reader slowed down by a busy machine).
    int requests = 0;
    const int64 sent = test::BodyBytesSent(nginx.AccessLog(), "/away.bin", &requests);
    const int64 allowance = requests * (kBlock + 5 * kChunk);
    EXPECT_LE(sent, kSize + c.pieces_changed * kPiece + allowance)
        << "verified before the folder went " << verified << ", requests " << requests;
    // A download started over would have sent what was verified once more.
    EXPECT_LT(c.pieces_changed * kPiece + allowance, verified)
        << "too many requests (" << requests << ") for the bound to mean anything";
  }
}

// The save folder is moved away and made again, empty: the download starts
// over in the new folder (a new engine's add, or a start after the task found
// the folder gone); the old folder, with its own partial file, is put back in
// its place before the end. The file then under the partial name is not the
// one the engine wrote: it never takes the final name, and the task is not
// reported complete but stops naming another file in its file's place (22;
// the folder is there), at the latest at the end, and writes nothing into
// that file or beside it. The next start
// goes on from the file that is there, checks it again and fetches what does
// not match: the final file is right.
TEST_F(DownloadTest, AFilePutInThePartialFilesPlaceIsNeverCompletedUnchecked) {
  const int64 kPiece = test::kSeedPieceSize;
  const int64 blocks = (kSampleSize + kBlock - 1) / kBlock;
  // Every answer waits until the old folder is back.
  Gate gate;
  test::HttpTestServer server;
  server.SetHandler("/sample.bin", [&](const test::HttpRequest&) {
    gate.Pass();
    return test::HttpResponse::Ok(sample_);
  });
  const struct Case {
    const char* name;
    bool start_finds_it_gone;
  } cases[] = {{"the folder is made again before the add", false},
               {"a start finds the folder gone, then it is made again", true}};
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gate.Close();
    const std::string save = folder_.Child("swap" + std::to_string(number));
    const std::string old = save + ".old";
    const std::string save_path = save + "/";
    ++number;
    // The old folder: its partial file holds the first piece, verified in
    // its bitmap; the rest never came.
    ASSERT_EQ(0, mkdir(old.c_str(), 0700));
    std::string older = sample_;
    std::fill(older.begin() + kPiece, older.end(), '\0');
    ASSERT_TRUE(test::WriteFile(old + "/sample.bin.ql", older));
    const std::string bbm =
        std::string(8, '\x08') + std::string(static_cast<size_t>(blocks - 8), '\x01');
    ASSERT_TRUE(test::WriteFile(old + "/" + file_.md5 + ".bbm", bbm));
    if (!c.start_finds_it_gone) {
      ASSERT_EQ(0, mkdir(save.c_str(), 0700));
    }

    params_.task_http_connections = 2;
    ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
    test::SeedOptions options;
    options.task_id = 9200 + number;
    options.urls = {server.Url("/sample.bin")};
    const std::string seed = test::SeedDocument(file_, options);
    ASSERT_TRUE(library_.AddTaskEx(file_.md5.c_str(), save_path.c_str(), bbm.data(),
                                   static_cast<int>(bbm.size()), seed.data(),
                                   static_cast<int>(seed.size())));
    ASSERT_TRUE(callback_.WaitFor("add " + file_.md5 + " 0"));
    const std::string folder_missing =
        "start " + file_.md5 + " " + std::to_string(P2SPE_SAVE_FOLDER_MISSING);
    if (c.start_finds_it_gone) {
      ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
      ASSERT_TRUE(callback_.WaitFor(folder_missing))
          << testing::PrintToString(callback_.Lines());
      ASSERT_EQ(0, mkdir(save.c_str(), 0700));
      callback_.Take();
    }
    const size_t asked = server.request_count();
    ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
    ASSERT_TRUE(callback_.WaitFor("start " + file_.md5 + " 0"))
        << testing::PrintToString(callback_.Lines());
    // The download started over in the new folder; the server holds it.
    ASSERT_TRUE(server.WaitForRequests(asked + 1, std::chrono::seconds(20)));
    struct stat info;
    ASSERT_EQ(0, stat((save + "/sample.bin.ql").c_str(), &info));
    ASSERT_EQ(0, rename(save.c_str(), (save + ".new").c_str()));
    ASSERT_EQ(0, rename(old.c_str(), save.c_str()));
    gate.Open();

    const std::string complete =
        "complete " + file_.md5 + " sample.bin " + std::to_string(kSampleSize) + " ";
    auto completions = [&] {
      return callback_.Count(complete + "0") + callback_.Count(complete + "1");
    };
    const std::string file_replaced =
        "start " + file_.md5 + " " + std::to_string(P2SPE_SAVE_FILE_REPLACED);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!callback_.WaitFor(file_replaced, std::chrono::milliseconds(50)) &&
           completions() == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << testing::PrintToString(callback_.Lines());
    }
    EXPECT_EQ(0u, completions()) << testing::PrintToString(callback_.Lines());
    EXPECT_NE(0, stat((save + "/sample.bin").c_str(), &info))
        << "MD5 " << base::MD5HexDigest(test::ReadFile(save + "/sample.bin"));
    EXPECT_TRUE(older == test::ReadFile(save + "/sample.bin.ql"));
    EXPECT_TRUE(bbm == test::ReadFile(save + "/" + file_.md5 + ".bbm"));

    callback_.Take();
    ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
    ASSERT_TRUE(callback_.WaitFor("start " + file_.md5 + " 0"))
        << testing::PrintToString(callback_.Lines());
    const auto complete_deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!callback_.WaitFor(complete + "1", std::chrono::milliseconds(50)) &&
           callback_.Count(complete + "0") == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), complete_deadline)
          << testing::PrintToString(callback_.Lines());
    }
    EXPECT_EQ(file_.md5, base::MD5HexDigest(test::ReadFile(save + "/sample.bin")));
    // The next case downloads the file anew.
    library_.StopEngine();
    callback_.Take();
    test::RemoveTree(folder_.Child("games"));
  }
}

// A partial file of the task's size whose saved bitmap says every piece was
// verified, but that holds other bytes in two pieces (another program's
// file, or one changed since): the add does not take it as finished; its
// start checks every piece again and fetches the two before the file takes
// its final name.
TEST_F(DownloadTest, AStrangersFileWithACompleteBitmapIsCheckedBeforeItCompletes) {
  const int64 kPiece = test::kSeedPieceSize;
  const int64 blocks = (kSampleSize + kBlock - 1) / kBlock;
  test::HttpTestServer server;
  server.SetRoute("/sample.bin", test::HttpResponse::Ok(sample_));
  ASSERT_EQ(0, mkdir(save_path_.c_str(), 0700));
  std::string stranger = sample_;
  stranger[10] ^= 0x20;
  stranger[2 * kPiece + 10] ^= 0x20;
  ASSERT_TRUE(test::WriteFile(save_path_ + "sample.bin.ql", stranger));
  const std::string bbm(static_cast<size_t>(blocks), '\x08');

  params_.task_http_connections = 2;
  ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
  test::SeedOptions options;
  options.task_id = 9300;
  options.urls = {server.Url("/sample.bin")};
  const std::string seed = test::SeedDocument(file_, options);
  ASSERT_TRUE(library_.AddTaskEx(file_.md5.c_str(), save_path_.c_str(), bbm.data(),
                                 static_cast<int>(bbm.size()), seed.data(),
                                 static_cast<int>(seed.size())));
  ASSERT_TRUE(callback_.WaitFor("add " + file_.md5 + " 0"));
  struct stat info;
  EXPECT_NE(0, stat((save_path_ + "sample.bin").c_str(), &info));

  ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
  ASSERT_TRUE(callback_.WaitFor("start " + file_.md5 + " 0"))
      << testing::PrintToString(callback_.Lines());
  const std::string complete =
      "complete " + file_.md5 + " sample.bin " + std::to_string(kSampleSize) + " 0";
  ASSERT_TRUE(callback_.WaitFor(complete, std::chrono::seconds(25)))
      << testing::PrintToString(callback_.Lines());
  EXPECT_EQ(file_.md5, base::MD5HexDigest(test::ReadFile(save_path_ + "sample.bin")));
  // The two pieces that did not match, not the whole file.
  EXPECT_GE(server.body_bytes_written(), static_cast<uint64_t>(2 * kPiece));
  EXPECT_LT(server.body_bytes_written(), static_cast<uint64_t>(3 * kPiece));
}

}  // namespace
