#include "cvgame30/game_refresher.h"

#include <system_error>
#include <thread>
#include <utility>

#include <QDebug>
#include <QMetaObject>
#include <QPointer>

#include "base/utf_string_conversions.h"
#include "cvgame30/path_look.h"
#include "cvgame30/refresh_read.h"
#include "vudoz2iderovuvdelegate/p2sp_interface.h"

GameRefresher::GameRefresher(std::function<p2sp::interface_root*()> root, QObject* parent)
    : QObject(parent), root_(std::move(root)) {
  relay_->target = this;
}

GameRefresher::~GameRefresher() {
  Stop();
}

void GameRefresher::Stop() {
  stopped_ = true;
  {
    std::lock_guard<std::mutex> hold(relay_->mutex);
    relay_->target = nullptr;
  }
  games_.clear();
  ended_.clear();
}

void GameRefresher::Refresh(p2sp::gid game_id, std::function<void()> then) {
  if (stopped_)
    return;
  const auto running = games_.find(game_id);
  if (running != games_.end()) {
    running->second.again = true;
    if (then)
      running->second.then_again.push_back(std::move(then));
    return;
  }
  Running& run = games_[game_id];
  if (then)
    run.then.push_back(std::move(then));
  Begin(game_id);
}

void GameRefresher::RefreshAll() {
  p2sp::interface_root* root = root_ ? root_() : nullptr;
  if (stopped_ || !root)
    return;
  for (p2sp::gid game_id : root->get_game_list())
    Refresh(game_id);
}

void GameRefresher::Begin(p2sp::gid game_id) {
  p2sp::interface_root* root = root_ ? root_() : nullptr;
  if (!root) {
    End(game_id, false);
    return;
  }
  // A game the root does not know is left to the root's refresh.
  p2sp::game game;
  if (!root->get_game(game_id, &game) || game.exe_path_.empty()) {
    Read(game_id);
    return;
  }
  // A folder that does not answer already holds the look's child, not a
  // thread of the program's.
  PathLookRequest request;
  request.path = base::UTF16ToUTF8(game.exe_path_);
  PathLook::Start(request)->WhenAnswered(this, [this, game_id](const PathLookAnswer&) {
    if (!stopped_)
      Read(game_id);
  });
}

void GameRefresher::Read(p2sp::gid game_id) {
  p2sp::interface_root* root = root_ ? root_() : nullptr;
  std::shared_ptr<p2sp::game_refresh> refresh =
      root ? root->begin_refresh_game(game_id) : nullptr;
  if (!refresh) {
    End(game_id, false);
    return;
  }
  const std::shared_ptr<Relay> relay = relay_;
  auto read = [relay, refresh, game_id] {
    NameRefreshThread();
    refresh->read();
    std::lock_guard<std::mutex> hold(relay->mutex);
    if (GameRefresher* target = relay->target) {
      QMetaObject::invokeMethod(
          target, [target, game_id, refresh] { target->Apply(game_id, refresh); },
          Qt::QueuedConnection);
    }
  };
  try {
    std::thread(std::move(read)).detach();
  } catch (const std::system_error& error) {
    // Never read on this thread: the game keeps its state until a later
    // request.
    qDebug() << "GameRefresher: no thread to refresh game" << game_id << error.what();
    End(game_id, false);
  }
}

void GameRefresher::Apply(p2sp::gid game_id,
                          std::shared_ptr<p2sp::game_refresh> refresh) {
  if (stopped_)
    return;
  p2sp::interface_root* root = root_ ? root_() : nullptr;
  End(game_id, root && root->end_refresh(refresh.get()));
}

void GameRefresher::End(p2sp::gid game_id, bool applied) {
  const auto running = games_.find(game_id);
  if (running == games_.end())
    return;
  Running& run = running->second;
  changed_ = changed_ || applied;
  for (auto& then : run.then)
    ended_.push_back(std::move(then));
  run.then.clear();
  if (!flush_posted_) {
    flush_posted_ = true;
    QMetaObject::invokeMethod(
        this, [this] { Flush(); }, Qt::QueuedConnection);
  }
  if (!run.again) {
    games_.erase(running);
    return;
  }
  run.again = false;
  run.then.swap(run.then_again);
  Begin(game_id);
}

void GameRefresher::Flush() {
  flush_posted_ = false;
  if (stopped_)
    return;
  std::vector<std::function<void()>> ended;
  ended.swap(ended_);
  // A caller's |then| may end the services, and this object with them.
  const QPointer<GameRefresher> self(this);
  if (changed_) {
    changed_ = false;
    emit Refreshed();
  }
  for (const auto& then : ended) {
    if (!self || stopped_)
      return;
    then();
  }
}
