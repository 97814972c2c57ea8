// test::RecordingCardHost: a GameCardHost over a test's own root (a FakeRoot
// with no delegate) that records the actions of the views as lines
// ("details <gid>", "download <gid>", "upgrade <gid>", "launch <gid>",
// "animation <gid> to <x>,<y>", "refresh"). Its signals come from
// |notifier| (for example the application object of test::AppWithFakes);
// without one the views connect to nothing and tests call their slots
// themselves. GUI thread.
#ifndef TESTS_DESKTOP_SUPPORT_RECORDING_CARD_HOST_H_
#define TESTS_DESKTOP_SUPPORT_RECORDING_CARD_HOST_H_

#include <string>
#include <vector>

#include <QObject>

#include "cvgame30/game_card_host.h"
#include "tests/desktop_support/fake_root.h"

namespace test {

class RecordingCardHost : public GameCardHost {
 public:
  // |root| (not owned) may be null: the views then have no root. |notifier|
  // (not owned) is what toQObject() returns.
  explicit RecordingCardHost(p2sp::interface_root* root, QObject* notifier = nullptr)
      : root_(root), notifier_(notifier) {}

  const std::vector<std::string>& lines() const { return lines_; }
  void ClearLines() { lines_.clear(); }
  void SetRoot(p2sp::interface_root* root) { root_ = root; }

  p2sp::interface_root* getRootInterface() const override { return root_; }
  QObject* toQObject() override { return notifier_; }
  void ShowGameDetails(p2sp::gid id) override {
    lines_.push_back("details " + std::to_string(id));
  }
  bool DownloadGame(p2sp::gid id) override {
    lines_.push_back("download " + std::to_string(id));
    return false;
  }
  bool UpgradeGame(p2sp::gid id) override {
    lines_.push_back("upgrade " + std::to_string(id));
    return false;
  }
  bool LaunchGame(p2sp::gid id) override {
    lines_.push_back("launch " + std::to_string(id));
    return false;
  }
  void ShowInstallAnimation(p2sp::gid id, QPoint, QPoint to) override {
    lines_.push_back("animation " + std::to_string(id) + " to " + std::to_string(to.x()) +
                     "," + std::to_string(to.y()));
  }
  void notifyP2SPInfoUpdated() override { lines_.push_back("refresh"); }

 private:
  p2sp::interface_root* root_;
  QObject* notifier_;
  std::vector<std::string> lines_;
};

}  // namespace test

#endif  // TESTS_DESKTOP_SUPPORT_RECORDING_CARD_HOST_H_
