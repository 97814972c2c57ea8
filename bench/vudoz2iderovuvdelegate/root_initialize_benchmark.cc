// The delegate root's start against a loopback server that delays every
// answer by d: p2sp.xml, the game list and then 100 indexes fetched in
// parallel, so a start should take about 3 d, not 100 d. Reports the wall
// time per start and its ratio to d ("per_delay").

#include <chrono>
#include <memory>
#include <string>

#include "benchmark/benchmark.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"
#include "vudoz2iderovuvdelegate/p2sp_root.h"

namespace {

// Ignores every notification, since the benchmark judges a start by the result of initialize() and
// the size of the game list.
class silent_delegate : public p2sp::interface_root_delegate {
 public:
  void on_initialize_progress(p2sp::p2sp_error, unsigned, unsigned) override {}
  void on_download_added(p2sp::did, p2sp::p2sp_error) override {}
  void on_download_started(p2sp::did, p2sp::p2sp_error) override {}
  void on_download_stoped(p2sp::did, p2sp::p2sp_error) override {}
  void on_download_removed(p2sp::did, p2sp::p2sp_error) override {}
  void on_download_completed(p2sp::did) override {}
  void on_download_error(p2sp::did, p2sp::p2sp_error) override {}
  void on_download_progress(p2sp::did, float) override {}
  void on_download_speed(p2sp::did, unsigned, unsigned) override {}
  void on_total_speed(unsigned, unsigned) override {}
};

void BM_InitializeWithDelayedServer(benchmark::State& state) {
  const int games = static_cast<int>(state.range(0));
  const std::chrono::milliseconds delay(state.range(1));
  test::ScopedTempFolder folder;
  test::HttpTestServer server;
  // The catalogue is built around the server's own base URL, so the server has to exist first.
  test::Catalogue catalogue = test::ManyGamesCatalogue(server.base_url(), games);
  if (!test::WriteCatalogue(folder.path(), &catalogue)) {
    state.SkipWithError("cannot write the catalogue");
    return;
  }
  // One path names both the file under the folder and the route. The file is read here, once, so
  // the timed starts include no disk read by the server.
  auto serve = [&](const std::string& path) {
    test::HttpResponse answer =
        test::HttpResponse::Ok(test::ReadFile(folder.path() + path));
    answer.delay_before_headers = delay;
    server.SetRoute(path, answer);
  };
  serve("/p2sp_n/p2sp.xml");
  serve("/p2sp_n/p2sp_game_list.xml");
  for (const test::CatalogueGame& g : catalogue.games)
    serve(catalogue.IndexPath(g.gid));
  p2sp::set_config_value(p2sp::k_config_p2sp_xml_url, catalogue.ConfigUrl());
  // Keeps beacon requests on loopback and away from the delayed server.
  p2sp::set_config_value(p2sp::k_config_beacon_url, "http://127.0.0.1:9/__qls.gif");

  silent_delegate delegate;
  double total_seconds = 0;
  for (auto _ : state) {
    // Each iteration starts a new root; building it and uninitializing it stay outside the
    // measured time.
    std::unique_ptr<p2sp::root> root(new p2sp::root(&delegate, p2sp::root_options()));
    const auto start = std::chrono::steady_clock::now();
    const bool ok = root->initialize();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    total_seconds += seconds;
    state.SetIterationTime(seconds);
    // A start that lost some games could look fast, so the count must match too. The error does
    // not leave the loop body, and the root is still uninitialized.
    if (!ok || root->get_game_list().size() != static_cast<size_t>(games))
      state.SkipWithError("the start failed");
    root->uninitialize();
  }
  // Both times are in seconds: five starts taking 3.0 s in all at a 200 ms delay give 3.0 / 5 /
  // 0.2 = 3.
  const double delay_seconds = std::chrono::duration<double>(delay).count();
  state.counters["per_delay"] = total_seconds / state.iterations() / delay_seconds;
}

}  // namespace

// The arguments are the number of games and the delay in milliseconds. One and 100 games at 200 ms
// should give similar ratios if the indexes load in parallel. Fixed costs weigh most at short
// delays: 20 ms adds 0.4 to the ratio at 50 ms but 0.04 at 500 ms.
BENCHMARK(BM_InitializeWithDelayedServer)
    ->Args({1, 200})
    ->Args({100, 50})
    ->Args({100, 200})
    ->Args({100, 500})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

BENCHMARK_MAIN();
