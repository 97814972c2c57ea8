// What activating the main window costs: the application object re-checks
// every game (their local checks read the registration store and the games'
// folders) and the game list follows once. A real root over 70 games served
// by nginx, the 20 games that have a detection routine installed (registry
// store entries in a private store, program and version files in a private
// folder), started once with the fake engine library; the application
// object runs with it as the program makes it (scripted account client and
// tray).
//
// BM_RefreshAllGames times the root's refresh alone, made and waited for on
// the GUI thread; BM_WindowActivation the window's activation event as Qt
// delivers it, followed until the game list was refreshed and every thread
// and process it started ended: its time is the GUI thread's busy time in
// that span (every event and call the activation led to), and it reports
// the whole span ("total_ms") and the CPU the process and its children
// spent in it ("cpu_ms"); BM_NoActivation nothing (the probe's baseline).
// In each, a probe thread takes the maps lock every 100 us, as the root's
// worker and the other windows do, and reports the longest it waited for it
// ("probe_max_wait_ms"): one that comes during a refresh waits for the rest
// of it. The processes and threads an activation starts are counted from
// outside: run the activation case under strace (docs/benchmarks.md).
//
// BM_OverlappingActivations/N: N activations delivered back to back, each
// while the one before still reads (as an activation, then the library's
// download click, which re-checks every game again), followed until every
// game of every refresh they began was applied: "looks" counts the
// refreshes begun (one look program each), "list_refreshes" the game list's
// changes, per iteration.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

#include "bench/cvgame30/real_root_probe.h"
#include "benchmark/benchmark.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/main_window.h"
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

// The program's root, counting the refreshes begun (one look program each)
// and the games they begun and applied.
class CountingRoot : public p2sp::root {
 public:
  CountingRoot(p2sp::interface_root_delegate* delegate, p2sp::root_options options)
      : p2sp::root(delegate, std::move(options)) {}

  std::shared_ptr<p2sp::game_refresh> begin_refresh_games(
      const std::vector<p2sp::gid>& ids) override {
    std::shared_ptr<p2sp::game_refresh> refresh = p2sp::root::begin_refresh_games(ids);
    if (refresh) {
      ++begun;
      games_begun += static_cast<long>(ids.size());
    }
    return refresh;
  }
  void end_refresh_answered(p2sp::game_refresh* refresh,
                            std::vector<p2sp::gid>* applied) override {
    const size_t before = applied->size();
    p2sp::root::end_refresh_answered(refresh, applied);
    games_applied += static_cast<long>(applied->size() - before);
    if (applied->size() > before)
      unlisted = true;
  }

  // The GUI thread's.
  long begun = 0;
  long games_begun = 0;
  long games_applied = 0;
  // Games were applied since the game list last changed.
  bool unlisted = false;
};

CountingRoot* g_root = nullptr;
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

// The GUI thread's time in event deliveries (every event and posted call
// reaches the application's notify once at the top), while counting.
class TimedApplication : public QApplication {
 public:
  TimedApplication(int& argc, char** argv) : QApplication(argc, argv) {}

  bool notify(QObject* receiver, QEvent* event) override {
    if (depth_++ || !counting_ || receiver == ignored_) {
      const bool result = QApplication::notify(receiver, event);
      --depth_;
      return result;
    }
    const auto start = clock_type::now();
    const bool result = QApplication::notify(receiver, event);
    busy_ += clock_type::now() - start;
    --depth_;
    return result;
  }

  // |ignored|: the benchmark's own timer, whose events are not counted.
  void Count(bool counting, QObject* ignored = nullptr) {
    counting_ = counting;
    ignored_ = ignored;
  }
  double TakeBusySeconds() {
    const double seconds = std::chrono::duration<double>(busy_).count();
    busy_ = clock_type::duration::zero();
    return seconds;
  }

 private:
  int depth_ = 0;
  bool counting_ = false;
  QObject* ignored_ = nullptr;
  clock_type::duration busy_ = clock_type::duration::zero();
};

TimedApplication* g_application = nullptr;

// The CPU this process and its reaped children have spent, in ms.
double CpuMs() {
  double ms = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage usage;
    getrusage(who, &usage);
    ms += (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
          (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  }
  return ms;
}

// This process's threads, and into |children| their children (the
// benchmark's nginx among them).
int Threads(int* children) {
  int count = 0;
  *children = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.')
        continue;
      ++count;
      const std::string list =
          std::string("/proc/self/task/") + entry->d_name + "/children";
      if (FILE* file = fopen(list.c_str(), "r")) {
        int pid = 0;
        while (fscanf(file, "%d", &pid) == 1)
          ++*children;
        fclose(file);
      }
    }
    closedir(tasks);
  }
  return count;
}

void BM_WindowActivation(benchmark::State& state) {
  if (!g_root || !g_app) {
    state.SkipWithError("the application did not start");
    return;
  }
  int lists = 0;
  const QMetaObject::Connection counted = QObject::connect(
      g_app, &cvgameAppDelegate::sigRefreshGameList, [&lists] { ++lists; });
  bench::LockProbe probe(&g_root->maps_lock());
  double total_ms = 0, cpu_ms = 0, refreshes = 0;
  int children = 0;
  const int threads_at_rest = Threads(&children);
  const int children_at_rest = children;
  for (auto _ : state) {
    const int lists_before = lists;
    const double cpu_before = CpuMs();
    const auto start = clock_type::now();
    QEventLoop loop;
    QTimer look;
    g_application->Count(true, &look);
    QEvent activate(QEvent::WindowActivate);
    QCoreApplication::sendEvent(g_app->getMainWindow(), &activate);
    // Until the list was refreshed and every thread and process the
    // activation started has ended, waking every 2 ms to look.
    look.setInterval(2);
    QObject::connect(&look, &QTimer::timeout, [&] {
      if (lists > lists_before && Threads(&children) <= threads_at_rest &&
          children <= children_at_rest) {
        loop.quit();
      }
    });
    look.start();
    loop.exec();
    g_application->Count(false);
    const auto end = clock_type::now();
    state.SetIterationTime(g_application->TakeBusySeconds());
    total_ms += std::chrono::duration<double, std::milli>(end - start).count();
    cpu_ms += CpuMs() - cpu_before;
    refreshes += lists - lists_before;
    probe.WaitForTurn();
  }
  probe.Stop();
  QObject::disconnect(counted);
  const double n = static_cast<double>(state.iterations());
  state.counters["total_ms"] = total_ms / n;
  state.counters["cpu_ms"] = cpu_ms / n;
  state.counters["list_refreshes"] = refreshes / n;
  state.counters["probe_max_wait_ms"] = probe.max_wait_ms();
  const int installed = static_cast<int>(test::DetectableGameIds().size());
  if (GamesNeedingUpgrade() != installed)
    state.SkipWithError("the installed games were not found");
}
BENCHMARK(BM_WindowActivation)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

void BM_OverlappingActivations(benchmark::State& state) {
  if (!g_root || !g_app) {
    state.SkipWithError("the application did not start");
    return;
  }
  const int activations = static_cast<int>(state.range(0));
  int lists = 0;
  const QMetaObject::Connection counted =
      QObject::connect(g_app, &cvgameAppDelegate::sigRefreshGameList, [&lists] {
        ++lists;
        g_root->unlisted = false;
      });
  double total_ms = 0, cpu_ms = 0, refreshes = 0, looks = 0;
  int children = 0;
  const int threads_at_rest = Threads(&children);
  const int children_at_rest = children;
  for (auto _ : state) {
    const int lists_before = lists;
    const long begun_before = g_root->begun;
    const double cpu_before = CpuMs();
    const auto start = clock_type::now();
    QEventLoop loop;
    QTimer look;
    g_application->Count(true, &look);
    for (int i = 0; i < activations; ++i) {
      QEvent activate(QEvent::WindowActivate);
      QCoreApplication::sendEvent(g_app->getMainWindow(), &activate);
    }
    // Until every game begun was applied, the list changed after the last
    // application and every thread and process started has ended.
    bool gave_up = false;
    look.setInterval(2);
    QObject::connect(&look, &QTimer::timeout, [&] {
      if (clock_type::now() - start > std::chrono::seconds(120)) {
        fprintf(stderr, "not settled: %ld of %ld games applied, threads %d\n",
                g_root->games_applied, g_root->games_begun, Threads(&children));
        gave_up = true;
        loop.quit();
        return;
      }
      if (g_root->games_applied == g_root->games_begun && !g_root->unlisted &&
          Threads(&children) <= threads_at_rest && children <= children_at_rest) {
        loop.quit();
      }
    });
    look.start();
    loop.exec();
    g_application->Count(false);
    const auto end = clock_type::now();
    state.SetIterationTime(g_application->TakeBusySeconds());
    total_ms += std::chrono::duration<double, std::milli>(end - start).count();
    cpu_ms += CpuMs() - cpu_before;
    refreshes += lists - lists_before;
    looks += static_cast<double>(g_root->begun - begun_before);
    if (gave_up) {
      state.SkipWithError("the refreshes did not settle");
      break;
    }
  }
  QObject::disconnect(counted);
  const double n = static_cast<double>(state.iterations());
  state.counters["total_ms"] = total_ms / n;
  state.counters["cpu_ms"] = cpu_ms / n;
  state.counters["list_refreshes"] = refreshes / n;
  state.counters["looks"] = looks / n;
  const int installed = static_cast<int>(test::DetectableGameIds().size());
  if (GamesNeedingUpgrade() != installed)
    state.SkipWithError("the installed games were not found");
}
BENCHMARK(BM_OverlappingActivations)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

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
    TimedApplication application(argc, argv);
    g_application = &application;
    auto fakes = std::make_unique<test::AppWithFakes>();
    if (!fakes->ok())
      return 1;
    // The real root, made as the program makes it but reading the
    // benchmark's store, counting its refreshes.
    const std::string store = scene.store();
    fakes->services().create_root = [store](p2sp::interface_root_delegate* delegate) {
      p2sp::root_options options = p2sp::default_root_options();
      options.local_reader.reset(p2sp::make_registry_local_game_reader(store).release());
      g_root = new CountingRoot(delegate, std::move(options));
      return static_cast<p2sp::interface_root*>(g_root);
    };
    fakes->services().release_root = [](p2sp::interface_root* made) {
      g_root = nullptr;
      p2sp::release_root(made);
    };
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
