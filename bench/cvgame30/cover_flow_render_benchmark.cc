// One frame of the cover flow: QGraphicsScene::render of the 1000 × 542
// scene with the eighteen preferred games into an image, offscreen, with the
// program's resource file and fonts. BM_CoverFlowMoveFrame advances every
// card's move by one frame before rendering (a frame of a move after a
// setIndex); BM_CoverFlowStillFrame renders the settled layout. Goal: under
// 8 ms per frame.
#include <stdlib.h>

#include <QApplication>
#include <QGraphicsScene>
#include <QImage>
#include <QPainter>
#include <QResource>

#include "benchmark/benchmark.h"
#include "cvgame30/cover_flow.h"
#include "cvgame30/game_card.h"
#include "tests/desktop_support/fake_root.h"
#include "tests/desktop_support/recording_card_host.h"

namespace {

constexpr p2sp::gid kGames[] = {12, 8, 2801, 4, 16, 33, 3, 26, 68,
                                5,  1, 2,    7, 11, 6,  9, 10, 21};

// The cover flow of a 1000 × 542 pane over a scripted root.
class CoverFlowScene {
 public:
  CoverFlowScene() : host_(&root_) {
    for (p2sp::gid id : kGames) {
      p2sp::game game;
      game.gid_ = id;
      game.name_ = u"剑侠情缘" + std::u16string(id % 3, u'体');
      root_.SetGame(game);
    }
    pane_.resize(1000, 542);
    flow_ = new GameCoverFlowWidget(&pane_, &host_);
    flow_->setGeometry(0, 0, 1000, 542);
    flow_->InitData();
  }

  GameCoverFlowWidget* flow() { return flow_; }

  void Render(QImage* image) {
    image->fill(Qt::transparent);
    QPainter painter(image);
    flow_->scene()->render(&painter, QRectF(image->rect()),
                           QRectF(-500, -286, 1000, 542));
  }

 private:
  test::FakeRoot root_{nullptr};
  test::RecordingCardHost host_;
  QWidget pane_;
  GameCoverFlowWidget* flow_;
};

void BM_CoverFlowMoveFrame(benchmark::State& state) {
  CoverFlowScene scene;
  QImage image(1000, 542, QImage::Format_ARGB32_Premultiplied);
  scene.flow()->setIndex(5);
  int step = 0;
  for (auto _ : state) {
    for (GameCardItem* card : scene.flow()->cards())
      card->animationStep(step);
    step = (step + 7) % 101;
    scene.Render(&image);
  }
  if (scene.flow()->CardCount() != 18)
    state.SkipWithError("the cover flow has no eighteen cards");
}
BENCHMARK(BM_CoverFlowMoveFrame)->Unit(benchmark::kMillisecond);

void BM_CoverFlowStillFrame(benchmark::State& state) {
  CoverFlowScene scene;
  QImage image(1000, 542, QImage::Format_ARGB32_Premultiplied);
  for (GameCardItem* card : scene.flow()->cards())
    card->animationStoped();
  for (auto _ : state)
    scene.Render(&image);
}
BENCHMARK(BM_CoverFlowStillFrame)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("QT_FONT_DPI", "96", 1);
  setenv("FONTCONFIG_FILE", QUILLON_SOURCE_DIR "/fonts/fonts.conf", 1);
  QApplication application(argc, argv);
  if (!QResource::registerResource(QUILLON_PROGRAM_FOLDER "/resource.rcc"))
    return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
