// The engine's callbacks at the rate of a 1 GiB/s download, through the
// fake engine library into a running root: 65,536 block-state and 4,096
// progress callbacks (one second of such a download) fired as fast as the
// engine thread can. Reports the callbacks per second the engine thread
// makes (it never waits on the worker), the time the worker needs after the
// last callback to have reported every progress ("drain_ms"), the mean
// post-to-report latency of a progress callback ("latency_us") and the
// process CPU time spent per second of such load ("cpu_share"; the root's
// worker plus the fake's thread, so an upper bound of the worker's share).

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "benchmark/benchmark.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/fake_engine/fake_engine_control.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"
#include "vudoz2iderovuvdelegate/p2sp_root.h"

namespace {

typedef std::chrono::steady_clock clock_type;

class counting_delegate : public p2sp::interface_root_delegate {
 public:
  void on_initialize_progress(p2sp::p2sp_error, unsigned, unsigned) override {}
  void on_download_added(p2sp::did, p2sp::p2sp_error) override {}
  void on_download_started(p2sp::did, p2sp::p2sp_error err) override {
    std::lock_guard<std::mutex> hold(mutex_);
    started_ = true;
    changed_.notify_all();
  }
  void on_download_stoped(p2sp::did, p2sp::p2sp_error) override {}
  void on_download_removed(p2sp::did, p2sp::p2sp_error) override {}
  void on_download_completed(p2sp::did) override {}
  void on_download_error(p2sp::did, p2sp::p2sp_error) override {}
  void on_download_progress(p2sp::did, float) override {
    const auto now = clock_type::now();
    std::lock_guard<std::mutex> hold(mutex_);
    ++progress_;
    latency_sum_ += std::chrono::duration<double, std::micro>(now - fired_).count();
    last_ = now;
    changed_.notify_all();
  }
  void on_download_speed(p2sp::did, unsigned, unsigned) override {}
  void on_total_speed(unsigned, unsigned) override {}

  bool wait_started() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(30), [this] { return started_; });
  }
  void reset(clock_type::time_point fired) {
    std::lock_guard<std::mutex> hold(mutex_);
    progress_ = 0;
    latency_sum_ = 0;
    fired_ = fired;
  }
  // Waits for |count| progress reports; the time of the last one.
  clock_type::time_point wait_progress(int count, double* latency_us) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [&] { return progress_ >= count; });
    *latency_us = latency_sum_ / progress_;
    return last_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  int progress_ = 0;
  double latency_sum_ = 0;
  clock_type::time_point fired_, last_;
};

double ProcessCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

void BM_EngineCallbacksAtOneGibPerSecond(benchmark::State& state) {
  const int blocks = 65536;
  const int progress = 4096;
  test::ScopedTempFolder folder;
  test::HttpTestServer server;
  test::Catalogue catalogue = test::DownloadCatalogue(server.base_url(), 1 << 20, 1024);
  if (!test::WriteCatalogue(folder.path(), &catalogue)) {
    state.SkipWithError("cannot write the catalogue");
    return;
  }
  const std::string www = folder.path();
  auto serve = [&](const std::string& path) {
    server.SetRoute(path, test::HttpResponse::Ok(test::ReadFile(www + path)));
  };
  serve("/p2sp_n/p2sp.xml");
  serve("/p2sp_n/p2sp_game_list.xml");
  for (const test::CatalogueGame& g : catalogue.games) {
    serve(catalogue.IndexPath(g.gid));
    for (const test::CataloguePackage& p : g.packages)
      serve("/p2sp_n/0/" + p.md5 + ".xml");
  }
  p2sp::set_config_value(p2sp::k_config_p2sp_xml_url, catalogue.ConfigUrl());
  p2sp::set_config_value(p2sp::k_config_beacon_url, "http://127.0.0.1:9/__qls.gif");
  p2sp::set_config_value(p2sp::k_config_engine_dll, FAKE_ZARNITH3_LIBRARY);
  p2sp::set_config_value(p2sp::k_config_default_save_path, folder.Child("dl"));
  p2sp::set_config_value(p2sp::k_config_download_list_file, folder.Child("m0.xml"));
  p2sp::set_config_value(p2sp::k_config_max_download_speed, "0");
  p2sp::set_config_value(p2sp::k_config_min_use_p2p_size, "2147483647");
  test::FakeEngineControl* control = test::FakeEngineControlOf(FAKE_ZARNITH3_LIBRARY);
  control->Reset();

  counting_delegate delegate;
  std::unique_ptr<p2sp::root> root(
      new p2sp::root(&delegate, p2sp::default_root_options()));
  p2sp::p2sp_error err = p2sp::p2sp_err_ok;
  if (!root->initialize() || (root->add_task(4, false, &err), err) ||
      !delegate.wait_started()) {
    state.SkipWithError("the download did not start");
    return;
  }
  const std::string key = catalogue.games[1].packages[0].md5;
  double fire_seconds = 0, drain_ms = 0, latency = 0, cpu = 0;
  for (auto _ : state) {
    const double cpu_before = ProcessCpuSeconds();
    const auto start = clock_type::now();
    delegate.reset(start);
    control->Flood(key, blocks, progress);
    const auto fired = clock_type::now();
    double latency_us = 0;
    const auto last = delegate.wait_progress(progress, &latency_us);
    cpu += ProcessCpuSeconds() - cpu_before;
    fire_seconds += std::chrono::duration<double>(fired - start).count();
    drain_ms += last > fired
                    ? std::chrono::duration<double, std::milli>(last - fired).count()
                    : 0.0;
    latency += latency_us;
    state.SetIterationTime(std::chrono::duration<double>(last - start).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["callbacks_per_s"] = (blocks + progress) * n / fire_seconds;
  state.counters["drain_ms"] = drain_ms / n;
  state.counters["latency_us"] = latency / n;
  // One iteration is one second of a 1 GiB/s download's callbacks.
  state.counters["cpu_share"] = cpu / n;
  root->uninitialize();
}
BENCHMARK(BM_EngineCallbacksAtOneGibPerSecond)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
