/*
 * Refreshes games in batches whose reads answer from other threads, and applies the answers on the
 * GUI thread. A request marks its games in games_ and Begin starts a batch; the answers are posted
 * through the relay to Answered, and Apply hands them to the root. End then closes each game's
 * run, and Flush, posted to the event loop, emits the signal and calls the waiting callers. A
 * request for a game already in games_ is only noted there, and End passes it on to BeginAgain or
 * GatherAgain.
 */
#include "cvgame30/game_refresher.h"

#include <utility>

#include <QMetaObject>
#include <QPointer>
#include <QTimer>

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
    // A reading thread posts while it holds this mutex, so once the target is cleared here none
    // can still be using the object. Calls queued before that are stopped by stopped_ or die with
    // the object.
    std::lock_guard<std::mutex> hold(relay_->mutex);
    relay_->target = nullptr;
  }
  games_.clear();
  batches_.clear();
  ended_.clear();
  again_.clear();
}

void GameRefresher::Refresh(p2sp::gid game_id, std::function<void()> then) {
  if (stopped_)
    return;
  const auto running = games_.find(game_id);
  if (running != games_.end()) {
    // The run under way may have read the folder before this request, so its answer cannot serve
    // it. Five requests during one run still make only one more run.
    running->second.again = true;
    if (then)
      running->second.then_again.push_back(std::move(then));
    return;
  }
  Running& run = games_[game_id];
  if (then)
    run.then.push_back(std::move(then));
  Begin({game_id});
}

void GameRefresher::RefreshAll() {
  p2sp::interface_root* root = root_ ? root_() : nullptr;
  if (stopped_ || !root)
    return;
  RefreshGames(root->get_game_list());
}

void GameRefresher::RefreshGames(const std::vector<p2sp::gid>& game_ids) {
  if (stopped_)
    return;
  std::vector<p2sp::gid> fresh;
  for (p2sp::gid game_id : game_ids) {
    const auto running = games_.find(game_id);
    if (running != games_.end()) {
      running->second.again = true;
      continue;
    }
    // Creating the entry is what marks the game as running, and it must be there before Begin,
    // since End looks it up. An id listed twice is found running the second time and gets one
    // further run.
    games_[game_id];
    fresh.push_back(game_id);
  }
  if (!fresh.empty())
    Begin(fresh);
}

void GameRefresher::Begin(const std::vector<p2sp::gid>& game_ids) {
  p2sp::interface_root* root = root_ ? root_() : nullptr;
  std::vector<p2sp::gid> known;
  if (root && game_ids.size() == 1) {
    known = game_ids;  // the root's refresh says whether it knows the game
  } else if (root) {
    const std::vector<p2sp::gid> listed = root->get_game_list();
    const std::set<p2sp::gid> games(listed.begin(), listed.end());
    for (p2sp::gid game_id : game_ids) {
      if (games.count(game_id))
        known.push_back(game_id);
      else
        End(game_id, false);
    }
  } else {
    for (p2sp::gid game_id : game_ids)
      End(game_id, false);
  }
  if (known.empty()) {
    // The games ended just above may have had folded runs. End cleared their |again|, so this
    // recursion stops when no more are left.
    BeginAgain();
    return;
  }
  std::shared_ptr<p2sp::game_refresh> refresh = root->begin_refresh_games(known);
  if (!refresh) {
    for (p2sp::gid game_id : known)
      End(game_id, false);
    BeginAgain();
    return;
  }
  const uint64_t serial = ++next_batch_;
  Batch& batch = batches_[serial];
  batch.refresh = refresh;
  batch.waiting.insert(known.begin(), known.end());
  const std::shared_ptr<Relay> relay = relay_;
  // The callback holds the relay and not this object, because a read on a hanging share may
  // outlive it.
  refresh->start([relay, serial](p2sp::gid game_id) {
    std::lock_guard<std::mutex> hold(relay->mutex);
    if (GameRefresher* target = relay->target) {
      QMetaObject::invokeMethod(
          target, [target, serial, game_id] { target->Answered(serial, game_id); },
          Qt::QueuedConnection);
    }
  });
  QTimer::singleShot(kSettleMs, this, [this, serial] { Settle(serial); });
}

void GameRefresher::Answered(uint64_t serial, p2sp::gid game_id) {
  const auto found = batches_.find(serial);
  // An id no longer in |waiting| has answered before, and the repeat is dropped.
  if (stopped_ || found == batches_.end() || !found->second.waiting.erase(game_id))
    return;
  Batch& batch = found->second;
  batch.answered.insert(game_id);
  // If A and B answer within 500 ms and C after 3 s, Settle applies A and B together and C is
  // applied alone here, as late.
  if (batch.waiting.empty() || batch.settled)
    Apply(serial, batch.settled);
}

void GameRefresher::Settle(uint64_t serial) {
  const auto found = batches_.find(serial);
  if (stopped_ || found == batches_.end())
    return;
  found->second.settled = true;
  if (!found->second.answered.empty())
    Apply(serial);
}

void GameRefresher::Apply(uint64_t serial, bool late) {
  const auto found = batches_.find(serial);
  if (found == batches_.end())
    return;
  std::set<p2sp::gid> answered;
  answered.swap(found->second.answered);
  // Held here because the batch, with its own reference, may be erased next.
  const std::shared_ptr<p2sp::game_refresh> refresh = found->second.refresh;
  if (found->second.waiting.empty())
    batches_.erase(found);
  p2sp::interface_root* root = root_ ? root_() : nullptr;
  std::vector<p2sp::gid> applied;
  if (root)
    root->end_refresh_answered(refresh.get(), &applied);
  const std::set<p2sp::gid> known(applied.begin(), applied.end());
  for (p2sp::gid game_id : answered)
    End(game_id, known.count(game_id) != 0);
  if (late)
    GatherAgain();
  else
    BeginAgain();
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
  // Posted once for the runs that end together, so they give one signal, and no caller's code runs
  // inside the loops that call End.
  if (!flush_posted_) {
    flush_posted_ = true;
    QMetaObject::invokeMethod(
        this, [this] { Flush(); }, Qt::QueuedConnection);
  }
  if (!run.again) {
    games_.erase(running);
    return;
  }
  // The entry stays in games_, so requests made before the next run begins are still folded into
  // it.
  run.again = false;
  run.then.swap(run.then_again);
  again_.push_back(game_id);
}

void GameRefresher::BeginAgain() {
  if (again_.empty() || stopped_)
    return;
  std::vector<p2sp::gid> again;
  again.swap(again_);
  Begin(again);
}

void GameRefresher::GatherAgain() {
  if (again_.empty() || gathering_again_ || stopped_)
    return;
  gathering_again_ = true;
  QTimer::singleShot(kSettleMs, this, [this] {
    gathering_again_ = false;
    BeginAgain();
  });
}

void GameRefresher::Flush() {
  flush_posted_ = false;
  if (stopped_)
    return;
  // Swapped out first, so a callback that asks for another refresh cannot change the list being
  // walked.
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
