// What the root's start holds in memory while it reads a long game list:
// every game's index is served padded by the HTTP double, and a counting
// allocator measures the most bytes the start thread holds at once. This
// program replaces the global operator new and delete for that count.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "base/logging.h"
#include "gtest/gtest.h"
#include "log_service/log.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/http_test_server.h"
#include "tests/support/root_download_fixture.h"
#include "tests/support/test_support.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"
#include "vudoz2iderovuvdelegate/p2sp_local_reader.h"
#include "vudoz2iderovuvdelegate/p2sp_root.h"
#include "vudoz2iderovuvdelegate/p2sp_xmlgameindex.h"

namespace {

// The bytes allocated by counted threads and not yet freed (whichever
// thread frees them), and the most there were at once.
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};
thread_local bool t_counted = false;

struct alignas(16) BlockHeader {
  size_t size;
  bool counted;
};

void* Allocate(size_t size) {
  void* block = malloc(sizeof(BlockHeader) + size);
  if (!block)
    throw std::bad_alloc();
  BlockHeader* header = static_cast<BlockHeader*>(block);
  header->size = size;
  header->counted = t_counted;
  if (header->counted) {
    const int64_t live = g_live += static_cast<int64_t>(size);
    int64_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
  }
  return header + 1;
}

void Free(void* p) {
  if (!p)
    return;
  BlockHeader* header = static_cast<BlockHeader*>(p) - 1;
  if (header->counted)
    g_live -= static_cast<int64_t>(header->size);
  free(header);
}

// Counts what this thread allocates while it lives; the peak counts from
// its start.
class CountedScope {
 public:
  CountedScope() {
    g_peak = g_live.load();
    t_counted = true;
  }
  ~CountedScope() { t_counted = false; }
  int64_t peak() const { return g_peak.load(); }
};

}  // namespace

void* operator new(size_t size) {
  return Allocate(size);
}
void* operator new[](size_t size) {
  return Allocate(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  Free(p);
}
void operator delete[](void* p) noexcept {
  Free(p);
}
void operator delete(void* p, size_t) noexcept {
  Free(p);
}
void operator delete[](void* p, size_t) noexcept {
  Free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  Free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  Free(p);
}

namespace p2sp {
namespace {

class RootMemoryTest : public ::testing::Test {
 protected:
  RootMemoryTest() { set_config_value(k_config_beacon_url, test::kTestBeaconUrl); }

  // Serves |games| games, each index the text |index| makes of it at each
  // request.
  void Serve(int games, std::function<std::string(const test::CatalogueGame&)> index) {
    catalogue_ = test::ManyGamesCatalogue(server_.base_url(), games);
    for (test::CatalogueGame& g : catalogue_.games)
      g.packages[0].md5 =
          std::string(32 - std::to_string(g.gid).size(), 'a') + std::to_string(g.gid);
    server_.SetRoute("/p2sp_n/p2sp.xml",
                     test::HttpResponse::Ok(test::P2spXmlDocument(catalogue_)));
    server_.SetRoute("/p2sp_n/p2sp_game_list.xml",
                     test::HttpResponse::Ok(test::GameListDocument(catalogue_)));
    for (const test::CatalogueGame& g : catalogue_.games) {
      server_.SetHandler(catalogue_.IndexPath(g.gid),
                         [g, index](const test::HttpRequest&) {
                           return test::HttpResponse::Ok(index(g));
                         });
    }
    set_config_value(k_config_p2sp_xml_url, catalogue_.ConfigUrl());
  }

  // Starts a root over HTTP on this thread, counting what it holds; the
  // start's result.
  bool Start(int64_t* peak) {
    root_options options;
    options.local_reader.reset(
        make_registry_local_game_reader(folder_.Child("registry")).release());
    options.analytics = analytics_.get();
    // The start is waited for to its own end, however slow a sanitizer on a
    // busy machine makes the fetches of some hundred MB it answers (each
    // fetch waits while the start parses the indexes that came before it):
    // no fetch is given up within the hour, and none stalls for ten minutes
    // but on a broken server.
    options.fetch_timeout_ms = 10 * 60 * 1000;
    options.fetch_deadline_ms = 60 * 60 * 1000;
    root_.reset(new root(&delegate_, std::move(options)));
    CountedScope counted;
    const bool started = root_->initialize();
    *peak = counted.peak();
    return started;
  }

  ~RootMemoryTest() override {
    if (root_)
      release_root(root_.release());
  }

  test::ScopedTempFolder folder_;
  test::HttpTestServer server_;
  test::Catalogue catalogue_;
  test::WaitingRootDelegate delegate_;
  std::unique_ptr<log_service::log> analytics_ = test::MakeSilentReporter();
  std::unique_ptr<root> root_;
};

// Games whose indexes are padded to just under the longest taken (far
// above the 1 MiB that once failed a start): the start holds at most the
// answers of the fetches in flight (their bodies may have grown to twice
// their length), parsing each index as it arrives.
TEST_F(RootMemoryTest, AStartHoldsOnlyTheIndexesInFlight) {
  const int kGames = 3 * static_cast<int>(kIndexFetchesInFlight);
  Serve(kGames, [](const test::CatalogueGame& g) {
    return test::IndexDocument(g) + "<!--" + std::string(kMaxIndexBytes - 4096, 'x') +
           "-->\n";
  });
  int64_t peak = 0;
  ASSERT_TRUE(Start(&peak));
  EXPECT_EQ(static_cast<size_t>(kGames), root_->get_game_list().size());
  game g;
  ASSERT_TRUE(root_->get_game(catalogue_.games.back().gid, &g));
  EXPECT_EQ(1u, g.tasks_.size());
  const int64_t bound = 2 * static_cast<int64_t>(kIndexBytesInFlight) + (16 << 20);
  EXPECT_LT(peak, bound);
  printf("the start held at most %lld bytes (bound %lld) for %lld sent\n",
         static_cast<long long>(peak), static_cast<long long>(bound),
         static_cast<long long>(kGames) * static_cast<long long>(kMaxIndexBytes));
}

// An index longer than kMaxIndexBytes is refused: its fetch fails (17) and
// the start with it (4).
TEST_F(RootMemoryTest, AnIndexLongerThanTheBoundIsRefused) {
  Serve(3, [](const test::CatalogueGame& g) {
    return test::IndexDocument(g) + "<!--" + std::string(kMaxIndexBytes, 'x') + "-->\n";
  });
  int64_t peak = 0;
  EXPECT_FALSE(Start(&peak));
  ASSERT_TRUE(delegate_.WaitFor("init error 17"));
  ASSERT_TRUE(delegate_.WaitFor("init error 4"));
  EXPECT_TRUE(root_->get_game_list().empty());
}

// The index of a game of kMaxPackagesPerIndex packages, each with a
// description of |text| characters.
std::string LongIndex(const test::CatalogueGame& g, size_t text) {
  const std::string description(text, 'd');
  std::string index =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root>\n  <index "
      "server_version=\"1.0\"/>\n  <tasks>\n";
  for (size_t i = 0; i < kMaxPackagesPerIndex; ++i) {
    char md5[33];
    snprintf(md5, sizeof(md5), "%08x%024zx", static_cast<unsigned>(g.gid), i);
    index += "    <task filemd5=\"" + std::string(md5) + "\" pre=\"0\">\n      <name>p" +
             std::to_string(i) +
             ".tar</name>\n      <update_sequence_number start=\"\" end=\"1.0\"/>\n"
             "      <file_size>4096</file_size>\n      <infomation>" +
             description + "</infomation>\n    </task>\n";
  }
  return index + "  </tasks>\n</root>\n";
}

std::atomic<int> g_catalogue_full_errors{0};
std::mutex g_catalogue_full_mutex;
std::vector<std::string> g_catalogue_full_lines;

bool CountCatalogueFullErrors(int severity,
                              const char*,
                              int,
                              size_t,
                              const std::string& text) {
  if (severity == logging::LOG_ERROR &&
      text.find("p2sp_err_catalogue_full") != std::string::npos) {
    ++g_catalogue_full_errors;
    std::lock_guard<std::mutex> hold(g_catalogue_full_mutex);
    g_catalogue_full_lines.push_back(text);
  }
  return true;
}

// A catalogue that would keep a quarter more than kMaxCatalogueBytes (games
// of a thousand packages of long text): the start keeps as many games as
// the bound holds and no more, leaves the games beyond it out, each with
// the error logged, and still starts (no error reported); what it holds at
// once is that bound and the indexes in flight. (Every index costs a
// sanitizer's run seconds to parse: the catalogue is no larger than it
// takes to go over the bound by a few games.)
TEST_F(RootMemoryTest, ACatalogueOverItsBoundKeepsTheBound) {
  g_catalogue_full_errors = 0;
  {
    std::lock_guard<std::mutex> hold(g_catalogue_full_mutex);
    g_catalogue_full_lines.clear();
  }
  const logging::LogLineHandlerFunction saved = logging::GetLogLineHandler();
  logging::SetLogLineHandler(&CountCatalogueFullErrors);
  const size_t kText = 4000;
  const size_t index_bytes = LongIndex(test::CatalogueGame(), kText).size();
  // Each game keeps its descriptions as 16-bit text: about twice its index.
  const int kGames = static_cast<int>(5 * kMaxCatalogueBytes / (4 * 2 * index_bytes)) + 1;
  Serve(kGames, [kText](const test::CatalogueGame& g) { return LongIndex(g, kText); });
  int64_t peak = 0;
  const bool started = Start(&peak);
  logging::SetLogLineHandler(saved);
  ASSERT_TRUE(started);
  const std::vector<gid> games = root_->get_game_list();
  EXPECT_LT(games.size(), static_cast<size_t>(kGames));
  EXPECT_GT(games.size(), 0u);
  EXPECT_EQ(static_cast<int>(static_cast<size_t>(kGames) - games.size()),
            g_catalogue_full_errors.load())
      << testing::PrintToString(g_catalogue_full_lines);
  size_t kept = 0;
  size_t one_game = 0;
  for (gid id : games) {
    game g;
    ASSERT_TRUE(root_->get_game(id, &g));
    EXPECT_EQ(kMaxPackagesPerIndex, g.tasks_.size());
    kept += held_bytes(g);
    one_game = std::max(one_game, held_bytes(g));
  }
  // The games are alike: one more would not have fit.
  EXPECT_GT(kept + one_game, kMaxCatalogueBytes);
  EXPECT_LE(kept, kMaxCatalogueBytes);
  // The bound, the answers in flight (grown to twice their length) and the
  // parse of one index.
  const int64_t bound = static_cast<int64_t>(kMaxCatalogueBytes) +
                        static_cast<int64_t>(kIndexFetchesInFlight * 2 * index_bytes) +
                        static_cast<int64_t>(8 * index_bytes) + (16 << 20);
  EXPECT_LT(peak, bound);
  printf("the start held at most %lld bytes (bound %lld), kept %zu bytes of %d games\n",
         static_cast<long long>(peak), static_cast<long long>(bound), kept,
         static_cast<int>(games.size()));
}

}  // namespace
}  // namespace p2sp
