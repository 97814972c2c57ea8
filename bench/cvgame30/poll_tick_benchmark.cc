// The desktop program's once-a-second poll on the GUI thread: the
// application object's timer tick (rooTimerOut) and what P2SPInfoUpdated()
// runs, the footer's counts and speeds, the tray title's count and the main
// window's slot, against the scripted root holding a number of downloads
// (the argument). Offscreen; the main window is built but not shown, as
// while it sits in the tray.
#include <stdlib.h>

#include <memory>

#include <QApplication>
#include <QLabel>

#include "bench/cvgame30/desktop_bench_main.h"
#include "benchmark/benchmark.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/main_window.h"
#include "cvgame30/systray_menu.h"
#include "tests/desktop_support/app_with_fakes.h"

namespace {

test::AppWithFakes* g_fakes = nullptr;

void SetDownloads(test::FakeRoot* root, int count) {
  for (p2sp::did did = 1; did <= 1000; ++did)
    root->RemoveDownload(did);
  for (p2sp::did did = 1; did <= static_cast<p2sp::did>(count); ++did) {
    p2sp::download download;
    download.did_ = did;
    download.gid_ = 100 + did;
    download.status_ =
        did % 4 == 0 ? p2sp::download_completed : p2sp::download_downloading;
    root->SetDownload(download);
  }
  root->SetTotalSpeed(3 << 20, 200 << 10);
}

// The footer must show the root's count of unfinished downloads.
void CheckFooter(benchmark::State& state) {
  const int downloads = static_cast<int>(state.range(0));
  QLabel* count = g_fakes->app()->getMainWindow()->findChild<QLabel*>("label_task_count");
  if (!count || count->text() != QString::number(downloads - downloads / 4))
    state.SkipWithError("the footer did not refresh");
}

void BM_PollTick(benchmark::State& state) {
  cvgameAppDelegate* app = g_fakes->app();
  SetDownloads(g_fakes->roots().root(), static_cast<int>(state.range(0)));
  // The tray menu with its title, as run() gives the tray icon.
  cvSystrayMenu menu(app->getMainWindow());
  for (auto _ : state)
    app->rooTimerOut();
  CheckFooter(state);
}
BENCHMARK(BM_PollTick)->Arg(0)->Arg(20)->Arg(200)->Unit(benchmark::kMicrosecond);

// The window on screen: the speeds change every tick and the repaint that
// follows (the event loop's turn after the tick) is counted too.
void BM_PollTickShownWithRepaint(benchmark::State& state) {
  cvgameAppDelegate* app = g_fakes->app();
  test::FakeRoot* root = g_fakes->roots().root();
  SetDownloads(root, static_cast<int>(state.range(0)));
  cvSystrayMenu menu(app->getMainWindow());
  app->showMainWidget();
  QCoreApplication::processEvents();
  int speed = 1;
  for (auto _ : state) {
    root->SetTotalSpeed(speed << 10, speed);
    speed = speed % 900 + 1;
    app->rooTimerOut();
    QCoreApplication::processEvents();
  }
  CheckFooter(state);
  app->getMainWindow()->hide();
}
BENCHMARK(BM_PollTickShownWithRepaint)->Arg(20)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  bench::DesktopBenchProcess process;
  QApplication application(argc, argv);
  auto fakes = std::make_unique<test::AppWithFakes>();
  if (!fakes->ok() || !fakes->Init())
    return 1;
  g_fakes = fakes.get();
  const int result = bench::RunSpecifiedBenchmarks(argc, argv);
  g_fakes = nullptr;
  return result;
}
