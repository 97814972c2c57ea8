// What the once-a-second refresh costs the GUI thread with a realistic root:
// 70 games of 50 packages each served by nginx, 10 of them installed (a
// detection routine each, one patch below the server) and 10 downloading
// over the fake engine library, so that the my-games list holds 20 rows.
// The application object runs with the main window shown (cover flow,
// library tiles, footer, my-games rows), the tray and the details window of
// a downloading game.
//
// BM_ViewsFanOut times one P2SPInfoUpdated (the root timer's tick) across
// every view but the my-games rows, BM_MygameRows the refresh of the 20 rows
// alone, BM_ViewsAndRows both as one tick, and BM_NoTick nothing (the
// probe's baseline). Each tick includes the repaints it schedules. A probe
// thread takes the root's maps lock every 100 us and reports the longest it
// waited for it ("probe_max_wait_ms"); "tick_max_ms" is the longest tick.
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
#include <QListWidget>
#include <QWidget>

#include "benchmark/benchmark.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/details_window.h"
#include "cvgame30/main_window.h"
#include "cvgame30/mygame_pane.h"
#include "cvgame30/mygame_row.h"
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
const int kPackagesPerGame = 50;
const int kInstalled = 10;
const int kDownloads = 10;
const char kInstalledVersion[] = "1.2.771";  // one patch below the server's

p2sp::root* g_root = nullptr;
cvgameAppDelegate* g_app = nullptr;
std::vector<CustomListItem*> g_rows;

// Runs |tick| and the events it posts (repaints) once per iteration on this
// (the GUI) thread with the probe running; between two ticks the probe has
// its turn, as it would in the second between them.
template <typename Tick>
void TimeWithProbe(benchmark::State& state, Tick tick) {
  if (!g_root || !g_app || static_cast<int>(g_rows.size()) != kInstalled + kDownloads) {
    state.SkipWithError("the application did not start with its 20 rows");
    return;
  }
  bench::LockProbe probe(&g_root->maps_lock());
  double max_tick = 0;
  for (auto _ : state) {
    const auto start = clock_type::now();
    tick();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    const double seconds =
        std::chrono::duration<double>(clock_type::now() - start).count();
    state.SetIterationTime(seconds);
    max_tick = std::max(max_tick, seconds);
    probe.WaitForTurn();
  }
  probe.Stop();
  state.counters["tick_max_ms"] = max_tick * 1000;
  state.counters["probe_max_wait_ms"] = probe.max_wait_ms();
}

void RefreshRows() {
  for (CustomListItem* row : g_rows)
    row->UpdateItemInfo();
}

void BM_ViewsFanOut(benchmark::State& state) {
  TimeWithProbe(state, [] { g_app->rooTimerOut(); });
}
BENCHMARK(BM_ViewsFanOut)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MygameRows(benchmark::State& state) {
  TimeWithProbe(state, [] { RefreshRows(); });
}
BENCHMARK(BM_MygameRows)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ViewsAndRows(benchmark::State& state) {
  TimeWithProbe(state, [] {
    g_app->rooTimerOut();
    RefreshRows();
  });
}
BENCHMARK(BM_ViewsAndRows)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_NoTick(benchmark::State& state) {
  TimeWithProbe(state, [] {});
}
BENCHMARK(BM_NoTick)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMillisecond);

// A chain of patches up to the server's version below its full package,
// |count| packages in all.
void GivePackages(test::CatalogueGame* game, int count) {
  std::vector<test::CataloguePackage> packages = game->packages;  // full, 771 -> 772
  for (int i = 0; static_cast<int>(packages.size()) < count; ++i) {
    test::CataloguePackage patch = packages.back();
    patch.start = "1.2." + std::to_string(770 - i);
    patch.end = "1.2." + std::to_string(771 - i);
    patch.md5.clear();
    packages.push_back(patch);
  }
  game->packages = packages;
}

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
    for (test::CatalogueGame& g : catalogue.games)
      GivePackages(&g, kPackagesPerGame);
    if (!test::WriteCatalogue(www, &catalogue))
      return false;
    const std::vector<int>& ids = test::DetectableGameIds();
    for (int i = 0; i < kInstalled; ++i) {
      const test::CatalogueGame& g = catalogue.games[i];
      if (g.gid != ids[i] ||
          !test::InstallDetectableGame(store(), folder_.Child("games"), g.gid,
                                       g.registrykey, kInstalledVersion)) {
        fprintf(stderr, "cannot install game %d\n", g.gid);
        return false;
      }
    }
    // Games without a routine, to download.
    for (int i = 0; i < kDownloads; ++i)
      downloads_.push_back(catalogue.games[catalogue.games.size() - 1 - i].gid);
    p2sp::set_config_value(p2sp::k_config_beacon_url, "http://127.0.0.1:9/__qls.gif");
    p2sp::set_config_value(p2sp::k_config_p2sp_xml_url, catalogue.ConfigUrl());
    p2sp::set_config_value(p2sp::k_config_engine_dll, FAKE_ZARNITH3_LIBRARY);
    p2sp::set_config_value(p2sp::k_config_default_save_path, folder_.Child("dl"));
    p2sp::set_config_value(p2sp::k_config_download_list_file, folder_.Child("m0.xml"));
    return true;
  }

  // The registry store the games are installed in.
  std::string store() const { return folder_.Child("registry"); }
  const std::vector<p2sp::gid>& downloads() const { return downloads_; }

 private:
  test::ScopedTempFolder folder_;
  std::unique_ptr<test::NginxServer> nginx_;
  std::vector<p2sp::gid> downloads_;
};

// Starts the downloads, shows the main window with its my-games list built
// anew and the details window of the first download; fills g_rows.
bool ShowViews(const Scene& scene, std::unique_ptr<GameInfoDetailsWidget>* details) {
  for (p2sp::gid id : scene.downloads()) {
    p2sp::p2sp_error err = p2sp::p2sp_err_ok;
    g_root->add_task(id, false, &err);
    if (err != p2sp::p2sp_err_ok) {
      fprintf(stderr, "cannot start the download of game %d: %d\n", id, err);
      return false;
    }
  }
  g_app->showMainWidget();
  cvgame30* window = g_app->getMainWindow();
  MainMygameWidget* pane = window ? window->findChild<MainMygameWidget*>() : nullptr;
  if (!pane)
    return false;
  pane->InitData();
  for (int i = 0; i < pane->rowCount(); ++i)
    g_rows.push_back(pane->rowAt(i));
  // The rows refresh on their own in BM_MygameRows; the fan-out is the rest.
  for (CustomListItem* row : g_rows)
    QObject::disconnect(g_app, &cvgameAppDelegate::P2SPInfoUpdated, row, nullptr);
  details->reset(new GameInfoDetailsWidget(nullptr, {}));
  (*details)->ShowGameInfo(scene.downloads().front());
  QCoreApplication::processEvents();
  fprintf(stderr, "%zu my-games rows, %zu games\n", g_rows.size(),
          g_root->get_game_list().size());
  return true;
}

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
    std::unique_ptr<GameInfoDetailsWidget> details;
    if (fakes->Init())
      g_app = fakes->app();
    else
      fprintf(stderr, "the application object did not start\n");
    if (g_app && g_root && !ShowViews(scene, &details))
      fprintf(stderr, "the views could not be shown\n");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
      result = 1;
    else
      benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    details.reset();
    g_rows.clear();
    g_app = nullptr;
  }
  folders.TearDown();
  return result;
}
