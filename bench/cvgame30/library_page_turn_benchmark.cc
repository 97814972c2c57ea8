// One frame of a library page turn: the scene rectangle moved by the turn's
// frame slot (bar and shelves follow) and the 1000 x 542 scene rendered into
// an image, with 20 tiles (three pages) of the scripted root's catalogue.
// The argument is the number of tiles. Offscreen; the view is shown so that
// its items are laid out as on screen.
#include <stdlib.h>

#include <memory>

#include <QApplication>
#include <QGraphicsScene>
#include <QImage>
#include <QPainter>

#include "bench/cvgame30/desktop_bench_main.h"
#include "benchmark/benchmark.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/game_library.h"
#include "tests/desktop_support/app_with_fakes.h"

namespace {

test::AppWithFakes* g_fakes = nullptr;

void SetGames(test::FakeRoot* root, int count) {
  for (p2sp::gid id = 1; id <= 1000; ++id)
    root->RemoveGame(id);
  for (p2sp::gid id = 1; id <= count; ++id) {
    p2sp::game game;
    game.gid_ = id;
    game.name_ = id % 5 == 0 ? u"体验服" : u"游戏";
    game.class_ = id % 4;
    root->SetGame(game);
  }
}

void BM_LibraryPageTurnFrame(benchmark::State& state) {
  const int tiles = static_cast<int>(state.range(0));
  SetGames(g_fakes->roots().root(), tiles);
  GameLibraryWidget view(nullptr);
  view.resize(1000, 542);
  view.show();
  view.InitData();
  g_fakes->app()->rooTimerOut();
  QCoreApplication::processEvents();
  if (view.tiles().size() != tiles) {
    state.SkipWithError("the tiles were not built");
    return;
  }
  QImage image(1000, 542, QImage::Format_ARGB32_Premultiplied);
  auto render = [&view, &image] {
    image.fill(Qt::transparent);
    QPainter painter(&image);
    view.scene()->render(&painter, QRectF(0, 0, 1000, 542), view.sceneRect());
  };
  // Page 0 drawn: the first tile's picture where its slot is.
  view.FrameAnimating(-500);
  render();
  if (qAlpha(image.pixel(189, 150)) != 255) {
    state.SkipWithError("the first tile is not drawn");
    return;
  }
  // A turn from page 0 to page 1 in 30 frames, over and over.
  constexpr int kFrames = 30;
  int step = 0;
  for (auto _ : state) {
    view.FrameAnimating(-500 + 1000 * step / kFrames);
    step = (step + 1) % (kFrames + 1);
    render();
    benchmark::DoNotOptimize(image.constBits());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibraryPageTurnFrame)->Arg(20)->Unit(benchmark::kMillisecond);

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
