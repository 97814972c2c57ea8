// GameRefresher: the rechecks of the games' local checks that the windows
// ask for (an activation, the library's download click, an install's end, a
// missing program, the watch of the games left to their setup), made so that
// nothing on the GUI thread waits on a game's folder, which may sit on a
// share that stops answering. Each game is refreshed on its own: a look at
// its program first when the root knows one (PathLook, off the program, so a
// folder that already hangs holds no thread of ours), then the refresh's
// reads (p2sp::game_refresh) on a thread of their own, and what they read is
// applied to the root on the GUI thread. One refresh per game at a time: a
// request for a game whose refresh is under way is folded into one more run
// after it, so a game whose folder hangs holds no other game's refresh and
// its own requests do not pile up.
//
// Lives on the GUI thread; every call and callback is there. Stop (at the
// quit, before the root goes) drops every answer still to come: a read left
// on a share touches only its own copies and never reaches the root, this
// object or a callback.
#ifndef CVGAME30_GAME_REFRESHER_H_
#define CVGAME30_GAME_REFRESHER_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
  // Refresh of every game the root knows.
  void RefreshAll();
  // Drops every refresh under way and every request; later calls do
  // nothing.
  void Stop();

  // Games whose refresh is under way (a look or the reads).
  size_t running() const { return games_.size(); }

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
  // What the reads' threads reach: the object to post to, cleared by Stop.
  struct Relay {
    std::mutex mutex;
    GameRefresher* target = nullptr;  // guarded by mutex
  };

  void Begin(p2sp::gid game_id);
  void Read(p2sp::gid game_id);
  void Apply(p2sp::gid game_id, std::shared_ptr<p2sp::game_refresh> refresh);
  // Ends a run of |game_id| (|applied|: the root knew the game), and starts
  // the folded one.
  void End(p2sp::gid game_id, bool applied);
  // Emits Refreshed once for the runs ended since, then runs their |then|s.
  void Flush();

  const std::function<p2sp::interface_root*()> root_;
  const std::shared_ptr<Relay> relay_ = std::make_shared<Relay>();
  bool stopped_ = false;
  std::map<p2sp::gid, Running> games_;
  // Ended runs not flushed yet.
  bool flush_posted_ = false;
  bool changed_ = false;
  std::vector<std::function<void()>> ended_;
};

#endif  // CVGAME30_GAME_REFRESHER_H_
