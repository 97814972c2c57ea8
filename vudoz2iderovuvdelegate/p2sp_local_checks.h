// Where the reads of the games' local checks are made. A check reads the
// registration store and the game's folder (the program, its version file),
// which may sit on a share that stops answering: a process with a thread
// waiting there cannot end until the share answers. So the program has its
// look program (platform/look_program.h) make them, for many games at once,
// each game answering on its own; the root replays what each read
// (remembered_local_reader) on its own records. Without the look program
// (tests over a store of their own), threads of this process read.
//
// Every call, from any thread.
#ifndef VUDOZ2IDEROVUVDELEGATE_P2SP_LOCAL_CHECKS_H_
#define VUDOZ2IDEROVUVDELEGATE_P2SP_LOCAL_CHECKS_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vudoz2iderovuvdelegate/p2sp_local_reader.h"
#include "vudoz2iderovuvdelegate/p2sp_xml.h"

namespace p2sp {

// The reads of the checks of some games, as each game's come.
class local_check_batch {
 public:
  explicit local_check_batch(std::set<gid> games);

  // Called, on the thread that answers, outside the batch's lock, with the
  // id of each game as it answers. Set before the reads start.
  void set_listener(std::function<void(gid)> listener);

  // What the check of |id| read (replayed); null: it could not be read (the
  // look program failed). Once per game; later ones are dropped.
  void answer(gid id, std::shared_ptr<const remembered_local_reader> reads);
  // Answers null for every game still unanswered.
  void fail_unanswered();

  // Waits until every game answered, |deadline| passed or |cancelled|
  // answered true (asked every 100 ms); whether every game answered.
  bool wait_until(std::chrono::steady_clock::time_point deadline,
                  const std::function<bool()>& cancelled);
  // Waits until every game answered.
  void wait();

  const std::set<gid>& games() const { return games_; }
  bool complete() const;
  // Whether |id| answered, and its reads into |reads| (null when it could
  // not be read).
  bool answered(gid id, std::shared_ptr<const remembered_local_reader>* reads) const;

 private:
  const std::set<gid> games_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void(gid)> listener_;
  std::map<gid, std::shared_ptr<const remembered_local_reader>> answers_;  // by mutex_
};

class local_check_runner {
 public:
  virtual ~local_check_runner() {}
  // Starts the reads of the checks of |games| (copies of the records; what
  // they read is never written back) into |batch| and returns at once. A
  // game whose folder does not answer holds no other game's answer.
  virtual void start(const game_map& games, std::shared_ptr<local_check_batch> batch) = 0;
  // As start, but the games may answer with what another start's reads,
  // begun at |since| or later, read of the same games (see
  // make_sharing_check_runner). This one: start.
  virtual void start_or_join(const game_map& games,
                             std::shared_ptr<local_check_batch> batch,
                             std::chrono::steady_clock::time_point since);
};

// A thread of this process for each start, reading game after game through
// |reader| (null: the user's store and the file system): a game whose
// folder does not answer holds the games after it.
std::shared_ptr<local_check_runner> make_thread_check_runner(
    std::shared_ptr<const local_game_reader> reader);

// One look program for each start, reading the registry store |store_path|
// (empty: the user's) and the file system, up to 64 games at once, each
// answering as it ends; a thread of this process reads its answers (a pipe, never a
// game's folder) and reaps it. When it cannot be started or says no whole answer, the
// games it did not answer answer null.
std::shared_ptr<local_check_runner> make_look_program_check_runner(
    const std::string& store_path);

// Starts the reads through |inner|, and lets a start_or_join whose games
// another start is reading, or read, take those reads instead of starting
// its own (a game's reads are a function of its registry key, version file,
// index path, program and whether it has a version, and of what is on the
// disk): when that start began at |since| or later, asked for at most
// kLookCheckThreads games (each read on its own thread, none waiting behind
// another game's folder) and for every one of the joining games with the
// same fields. The joining games then answer as that start's do: when a
// folder does not answer, neither do they; when its look program failed,
// null. The last few starts are kept for joining, also once answered.
std::shared_ptr<local_check_runner> make_sharing_check_runner(
    std::shared_ptr<local_check_runner> inner);

// The look program's threads at most: as many games may wait on folders
// that do not answer before the others wait for them.
constexpr size_t kLookCheckThreads = 64;

// The look program's mode that makes the checks' reads.
extern const char kLookChecksMode[];
// In the look program: the reads of the games that |arguments| (after the
// program's name) name, each written to the answer descriptor as it ends.
// Answers the exit code (2: arguments that ask for no checks).
int run_look_checks(const std::vector<std::string>& arguments);

}  // namespace p2sp

#endif  // VUDOZ2IDEROVUVDELEGATE_P2SP_LOCAL_CHECKS_H_
