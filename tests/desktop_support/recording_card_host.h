// test::RecordingCardHost: a GameCardHost over a test's own root (a FakeRoot
// with no delegate) that records the actions of cards as lines ("details
// <gid>", "download <gid>", "animation <gid> to <x>,<y>") and connects no
// signal, so that tests call the views' slots themselves. GUI thread.
#ifndef TESTS_DESKTOP_SUPPORT_RECORDING_CARD_HOST_H_
#define TESTS_DESKTOP_SUPPORT_RECORDING_CARD_HOST_H_

#include <string>
#include <vector>

#include "cvgame30/game_card.h"
#include "tests/desktop_support/fake_root.h"

namespace test {

class RecordingCardHost : public GameCardHost {
 public:
  // |root| (not owned) may be null: the views then have no root.
  explicit RecordingCardHost(p2sp::interface_root* root) : root_(root) {}

  const std::vector<std::string>& lines() const { return lines_; }
  void ClearLines() { lines_.clear(); }
  void SetRoot(p2sp::interface_root* root) { root_ = root; }

  p2sp::interface_root* root() override { return root_; }
  QObject* notifier() override { return nullptr; }
  void ShowGameDetails(p2sp::gid id) override {
    lines_.push_back("details " + std::to_string(id));
  }
  bool DownloadGame(p2sp::gid id) override {
    lines_.push_back("download " + std::to_string(id));
    return false;
  }
  void ShowInstallAnimation(p2sp::gid id, QPoint, QPoint to) override {
    lines_.push_back("animation " + std::to_string(id) + " to " + std::to_string(to.x()) +
                     "," + std::to_string(to.y()));
  }

 private:
  p2sp::interface_root* root_;
  std::vector<std::string> lines_;
};

}  // namespace test

#endif  // TESTS_DESKTOP_SUPPORT_RECORDING_CARD_HOST_H_
