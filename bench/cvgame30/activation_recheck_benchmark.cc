// What activating the main window costs the GUI thread: the application
// object re-checks every game (cvgameAppDelegate::RecheckAllGames, the
// root's refresh_all_games under its maps lock) and signals the game list.
// A real root over 70 games served by nginx, the 20 games that have a
// detection routine installed (registry store entries in a private store,
// program and version files in a private folder), started once with the
// fake engine library; the application object runs with it as the program
// makes it (scripted account client and tray).
//
// BM_RefreshAllGames times the root's refresh alone on the GUI thread,
// BM_WindowActivation the window's activation event as Qt delivers it, and
// BM_NoActivation nothing (the probe's baseline). In each, a probe thread
// takes the maps lock every 100 us, as the root's worker and the other
// windows do, and reports the longest it waited for it ("probe_max_wait_ms"):
// one that comes during a refresh waits for the rest of it.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QEvent>

#include "benchmark/benchmark.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/main_window.h"
#include "bench/cvgame30/real_root_probe.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/engine_folders_environment.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_support.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"
#include "vudoz2iderovuvdelegate/p2sp_local_reader.h"
#include "vudoz2iderovuvdelegate/p2sp_root.h"

namespace {

typedef std::chrono::steady_clock clock_type;

const int kGames = 70;
const char kInstalledVersion[] = "1.2.771";  // one patch below the server's

p2sp::root* g_root = nullptr;
cvgameAppDelegate* g_app = nullptr;

// The installed games the root reports as needing their patch.
int GamesNeedingUpgrade() {
  int count = 0;
  for (p2sp::gid id : g_root->get_game_list())
    count += g_root->game_need_upgrade(id) ? 1 : 0;
  return count;
}

// Runs |activation| once per iteration on this (the GUI) thread with the
// probe running, then checks that the installed games are still found.
// Activations are far apart in use: between two, the probe has its turn (a
// mutex handed back at once would otherwise starve it).
template <typename Activation>
void TimeWithProbe(benchmark::State& state, Activation activation) {
  if (!g_root || !g_app) {
    state.SkipWithError("the application did not start");
    return;
  }
  bench::LockProbe probe(&g_root->maps_lock());
  for (auto _ : state) {
    const auto start = clock_type::now();
    activation();
    state.SetIterationTime(
        std::chrono::duration<double>(clock_type::now() - start).count());
    probe.WaitForTurn();
  }
  probe.Stop();
  state.counters["probe_max_wait_ms"] = probe.max_wait_ms();
  const int installed = static_cast<int>(test::DetectableGameIds().size());
  if (GamesNeedingUpgrade() != installed)
    state.SkipWithError("the installed games were not found");
}

void BM_RefreshAllGames(benchmark::State& state) {
  TimeWithProbe(state, [] { g_root->refresh_all_games(); });
}
BENCHMARK(BM_RefreshAllGames)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_WindowActivation(benchmark::State& state) {
  TimeWithProbe(state, [] {
    QEvent activate(QEvent::WindowActivate);
    QCoreApplication::sendEvent(g_app->getMainWindow(), &activate);
  });
}
BENCHMARK(BM_WindowActivation)->UseManualTime()->Unit(benchmark::kMillisecond);

// The probe's own longest wait with nothing holding the lock but the root's
// worker (the scheduler's noise on this machine), as the other two count it.
void BM_NoActivation(benchmark::State& state) {
  TimeWithProbe(state, [] {});
}
BENCHMARK(BM_NoActivation)
    ->UseManualTime()
    ->Iterations(1000)
    ->Unit(benchmark::kMillisecond);

// The catalogue on nginx, the installed games and the configuration that
// points a root at them; the folder and the server live as long as it.
class Scene {
 public:
  bool Set() {
    if (!test::NginxServer::IsAvailable()) {
      fprintf(stderr, "nginx is not installed\n");
      return false;
    }
    const std::string www = folder_.Child("www");
    if (!test::WriteFileMakingFolders(www + "/.keep", ""))
      return false;
    nginx_.reset(new test::NginxServer(www));
    if (!nginx_->Start()) {
      fprintf(stderr, "nginx: %s\n", nginx_->error().c_str());
      return false;
    }
    test::Catalogue catalogue = test::DetectableGamesCatalogue(nginx_->Url(""), kGames);
    if (!test::WriteCatalogue(www, &catalogue))
      return false;
    for (const test::CatalogueGame& g : catalogue.games) {
      const std::vector<int>& ids = test::DetectableGameIds();
      if (std::count(ids.begin(), ids.end(), g.gid) &&
          !test::InstallDetectableGame(store(), folder_.Child("games"), g.gid,
                                       g.registrykey, kInstalledVersion)) {
        fprintf(stderr, "cannot install game %d\n", g.gid);
        return false;
      }
    }
    p2sp::set_config_value(p2sp::k_config_beacon_url, "http://127.0.0.1:9/__qls.gif");
    p2sp::set_config_value(p2sp::k_config_p2sp_xml_url, catalogue.ConfigUrl());
    p2sp::set_config_value(p2sp::k_config_engine_dll, FAKE_ZARNITH3_LIBRARY);
    p2sp::set_config_value(p2sp::k_config_default_save_path, folder_.Child("dl"));
    p2sp::set_config_value(p2sp::k_config_download_list_file, folder_.Child("m0.xml"));
    return true;
  }

  // The registry store the games are installed in.
  std::string store() const { return folder_.Child("registry"); }

 private:
  test::ScopedTempFolder folder_;
  std::unique_ptr<test::NginxServer> nginx_;
};

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillon-bench-bus", 1);
  test::EngineFoldersEnvironment folders;
  folders.SetUp();
  int result = 0;
  {
    Scene scene;
    if (!scene.Set())
      return 1;
    QApplication application(argc, argv);
    auto fakes = std::make_unique<test::AppWithFakes>();
    if (!fakes->ok())
      return 1;
    // The real root, made as the program makes it but reading the
    // benchmark's store.
    bench::UseRealRoot(fakes.get(), scene.store(), &g_root);
    if (fakes->Init())
      g_app = fakes->app();
    else
      fprintf(stderr, "the application object did not start\n");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
      result = 1;
    else
      benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_app = nullptr;
  }
  folders.TearDown();
  return result;
}
