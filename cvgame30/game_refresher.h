// GameRefresher: the rechecks of the games' local checks that the windows
// ask for (an activation, the library's download click, an install's end, a
// missing program, the watch of the games left to their setup, the games
// the start could not check), made so that nothing of the program waits on
// a game's folder, which may sit on a share that stops answering. The games
// asked together are refreshed together (p2sp::game_refresh::start: the
// program's look program reads them, each game answering on its own), and
// what they read is applied to the root on the GUI thread: all at once when
// every game answered within kSettle, else those answered by then and each
// later one as it answers, so that a refresh changes the game list once and
// a game whose folder hangs holds no other game. One refresh per game at a
// time: a request for a game whose refresh is under way is folded into one
// more run after it, so its requests do not pile up; the games whose runs
// end together (one application of answers) run again together, in one
// refresh, not one each; those ended by answers that come one by one after
// kSettle are gathered for kSettle more before they run again together, so
// that a slow refresh's late answers do not start a refresh each.
//
// Lives on the GUI thread; every call and callback is there. Stop (at the
// quit, before the root goes) drops every answer still to come: reads left
// on a share never reach the root, this object or a callback.
#ifndef CVGAME30_GAME_REFRESHER_H_
#define CVGAME30_GAME_REFRESHER_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <QObject>

#include "vudoz2iderovuvdelegate/p2sp_records.h"

namespace p2sp {
class game_refresh;
class interface_root;
}  // namespace p2sp

class GameRefresher : public QObject {
  Q_OBJECT

 public:
  // |root| answers the root to refresh, or null (then nothing is refreshed).
  explicit GameRefresher(std::function<p2sp::interface_root*()> root,
                         QObject* parent = nullptr);
  // Stop().
  ~GameRefresher() override;

  // Refreshes |game_id|; once a refresh that began after this call is
  // applied, emits Refreshed (when the root knew the game) and then calls
  // |then|. |then| is also called when there is no root or the refresh
  // could not be made; never after Stop.
  void Refresh(p2sp::gid game_id, std::function<void()> then = {});
  // Refresh of every game the root knows, together.
  void RefreshAll();
  // Refresh of |game_ids| together.
  void RefreshGames(const std::vector<p2sp::gid>& game_ids);
  // Drops every refresh under way and every request; later calls do
  // nothing.
  void Stop();

  // Games whose refresh is under way.
  size_t running() const { return games_.size(); }

  // How long the answers of a refresh are gathered before those that came
  // are applied without the others.
  static constexpr int kSettleMs = 500;

 signals:
  // The root's games changed as refreshes applied (once for those that
  // were applied together).
  void Refreshed();

 private:
  // A game's refresh under way: the callers waiting for it, and those
  // waiting for one more run after it.
  struct Running {
    std::vector<std::function<void()>> then;
    bool again = false;
    std::vector<std::function<void()>> then_again;
  };
  // A refresh of some games under way: its reads, the games that answered
  // and were not applied yet, and whether it stopped gathering them.
  struct Batch {
    std::shared_ptr<p2sp::game_refresh> refresh;
    std::set<p2sp::gid> waiting;
    std::set<p2sp::gid> answered;
    bool settled = false;
  };
  // What the reads' threads reach: the object to post to, cleared by Stop.
  struct Relay {
    std::mutex mutex;
    GameRefresher* target = nullptr;  // guarded by mutex
  };

  // Starts one refresh of |game_ids| (none of them running yet).
  void Begin(const std::vector<p2sp::gid>& game_ids);
  void Answered(uint64_t batch, p2sp::gid game_id);
  void Settle(uint64_t batch);
  // Applies what the answered games of |batch| read; |late|: answers that
  // came one by one after the batch settled, whose folded runs are gathered
  // (GatherAgain) rather than begun at once.
  void Apply(uint64_t batch, bool late = false);
  // Ends a run of |game_id| (|applied|: the root knew the game); a folded
  // run is kept for BeginAgain.
  void End(p2sp::gid game_id, bool applied);
  // Starts the folded runs of the games ended since, together.
  void BeginAgain();
  // Starts them kSettle from now, with those ended meanwhile.
  void GatherAgain();
  // Emits Refreshed once for the runs ended since, then runs their |then|s.
  void Flush();

  const std::function<p2sp::interface_root*()> root_;
  const std::shared_ptr<Relay> relay_ = std::make_shared<Relay>();
  bool stopped_ = false;
  std::map<p2sp::gid, Running> games_;
  std::map<uint64_t, Batch> batches_;
  uint64_t next_batch_ = 0;
  // Ended runs not flushed yet.
  bool flush_posted_ = false;
  bool changed_ = false;
  std::vector<std::function<void()>> ended_;
  // Games whose folded run is to begin.
  std::vector<p2sp::gid> again_;
  // A GatherAgain's start is pending.
  bool gathering_again_ = false;
};

#endif  // CVGAME30_GAME_REFRESHER_H_
