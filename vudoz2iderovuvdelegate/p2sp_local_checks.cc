/*
 * Gets the reads that games' local checks make of the registration store and the games' folders,
 * and hands them out game by game. A runner starts the reads and returns; each result then reaches
 * the local_check_batch, which keeps the first answer for each game, wakes its waiters and calls
 * its listener. The reads are made by a thread of this process or by a look program whose argument
 * list is built here and taken apart again in run_look_checks. A sharing runner can wrap another
 * runner and pass one start's answers on to several batches. Failures become null answers, so that
 * waiters are released.
 */
#include "vudoz2iderovuvdelegate/p2sp_local_checks.h"

#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>

#include "base/logging.h"
#include "base/threading/platform_thread.h"
#include "base/utf_string_conversions.h"
#include "vudoz2iderovuvdelegate/p2sp_check_games.h"
#include "vudoz2iderovuvdelegate/p2sp_look_answers.h"

namespace p2sp {

// First argument of a checks run: the runner puts it there, and run_look_checks refuses a list
// that begins with anything else.
const char kLookChecksMode[] = "checks";

namespace {

// Each game's fields in the look program's arguments: its id, registry key,
// version file, index path, program, and whether it has a version ("1").
constexpr size_t kGameArguments = 6;
// The longest answer of one game (a version file is read whole).
constexpr uint32_t kMaxAnswerBytes = 64u << 20;

// Reads what checking |copy| reads, through |live|.
std::shared_ptr<const remembered_local_reader> ReadChecks(game copy,
                                                          const local_game_reader& live) {
  // The checks run on a copy taken by value, so whatever they write into the game is dropped; what
  // counts is what |reads| gathered while they asked it. It is put in replay only after both
  // checks have run.
  auto reads = std::make_shared<remembered_local_reader>(live);
  check_game(&copy, *reads);
  evaluate_local_state(&copy, *reads);
  reads->replay();
  return reads;
}

// Reads within this process, one detached thread for each start. Nothing joins that thread, so it
// works only on what it captured.
class thread_check_runner : public local_check_runner {
 public:
  explicit thread_check_runner(std::shared_ptr<const local_game_reader> reader)
      : reader_(std::move(reader)) {}

  void start(const game_map& games, std::shared_ptr<local_check_batch> batch) override {
    std::vector<game> copies;
    for (const auto& entry : games) {
      if (!batch->games().count(entry.first))
        continue;
      // Only games that are both in the map and in the batch are read; the full records are copied
      // because the caller's map may be gone before the thread reads them.
      copies.push_back(entry.second);
      copies.back().tasks_.clear();  // the checks read no package
    }
    // One thread, game after game, holding its own share of the reader and
    // the batch.
    auto read = [reader = reader_, batch, copies = std::move(copies)] {
      base::PlatformThread::SetName("local-check");
      for (const game& copy : copies) {
        batch->answer(copy.gid_,
                      ReadChecks(copy, reader ? *reader : default_local_game_reader()));
      }
    };
    try {
      // The closure holds its own copy of |batch|, so the parameter is still valid in the catch,
      // where every game is answered null and waiters do not hang on a thread that never began.
      std::thread(std::move(read)).detach();
    } catch (const std::system_error& error) {
      LOG(ERROR) << "no thread for the games' checks: " << error.what();
      batch->fail_unanswered();
    }
  }

 private:
  const std::shared_ptr<const local_game_reader> reader_;
};

// Has a look program make the reads: turns the games into arguments, then each answer's bytes back
// into a reader for the batch.
class look_program_check_runner : public local_check_runner {
 public:
  explicit look_program_check_runner(std::string store_path)
      : store_path_(std::move(store_path)) {}

  void start(const game_map& games, std::shared_ptr<local_check_batch> batch) override {
    // The list is the mode, the store path, then kGameArguments entries for each game: two games
    // make 2 + 2 * 6 = 14 arguments. The order must match the indices run_look_checks reads.
    std::vector<std::string> arguments = {kLookChecksMode, store_path_};
    for (const auto& entry : games) {
      if (!batch->games().count(entry.first))
        continue;
      const game& g = entry.second;
      arguments.push_back(std::to_string(entry.first));
      arguments.push_back(g.registrykey_);
      arguments.push_back(base::UTF16ToUTF8(g.version_file_));
      arguments.push_back(g.index_xml_);
      arguments.push_back(base::UTF16ToUTF8(g.exe_path_));
      // Only whether a version is known is passed on, not which one.
      arguments.push_back(g.local_ver_.empty() ? "0" : "1");
    }
    look_answer_reader reader;
    reader.thread_name = "local-checks";
    reader.max_bytes = kMaxAnswerBytes;
    reader.expects = [batch](uint32_t key) {
      return batch->games().count(static_cast<gid>(key)) != 0;
    };
    // Bytes that do not load are refused and leave the game unanswered here; the null for it comes
    // from |ended|.
    reader.take = [batch](uint32_t key, const std::string& bytes) {
      std::shared_ptr<const remembered_local_reader> reads =
          remembered_local_reader::load(bytes);
      if (!reads)
        return false;
      batch->answer(static_cast<gid>(key), std::move(reads));
      return true;
    };
    // The games it did not answer answer null.
    reader.ended = [batch] {
      if (!batch->complete())
        LOG(ERROR) << "the look program ended without the checks of every game";
      batch->fail_unanswered();
    };
    if (!start_look_program_answers(arguments, "the games' checks", std::move(reader)))
      batch->fail_unanswered();
  }

 private:
  const std::string store_path_;
};

// What a game's reads depend on besides the disk: the fields the look
// program is given.
std::string CheckKey(const game& g) {
  // Each field is preceded by its length in bytes, so that neighbouring fields cannot run
  // together: "ab", "c" gives "2:ab1:c", while "a", "bc" gives "1:a2:bc". A field added to the
  // look program's arguments must be added here too, or a start could be joined for different
  // reads.
  std::string key;
  for (const std::string& field : {g.registrykey_, base::UTF16ToUTF8(g.version_file_),
                                   g.index_xml_, base::UTF16ToUTF8(g.exe_path_)}) {
    key += std::to_string(field.size());
    key += ':';
    key += field;
  }
  key += g.local_ver_.empty() ? '0' : '1';
  return key;
}

// The last starts kept for joining.
constexpr size_t kKeptStarts = 4;

// Puts a batch of its own between the inner runner and the callers' batches, so that callers
// arriving later can be attached to reads already under way or ended.
class sharing_check_runner : public local_check_runner {
 public:
  explicit sharing_check_runner(std::shared_ptr<local_check_runner> inner)
      : inner_(std::move(inner)) {}

  void start(const game_map& games, std::shared_ptr<local_check_batch> batch) override {
    auto started = std::make_shared<run>();
    started->began = std::chrono::steady_clock::now();
    for (gid id : batch->games()) {
      const auto found = games.find(id);
      // A game missing from |games| gets no key, so no later caller asking for it can join this
      // start.
      if (found != games.end())
        started->keys.emplace(id, CheckKey(found->second));
    }
    started->reads = std::make_shared<local_check_batch>(batch->games());
    started->answered = std::make_shared<fanout>();
    started->answered->batches.push_back(batch);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      runs_.push_front(started);
      // Dropping the oldest start only ends joining it; batches already attached are still
      // answered through the fanout the listener holds.
      if (runs_.size() > kKeptStarts)
        runs_.pop_back();
    }
    // The reads' answers go to every batch joined to them, whether or not
    // the run is still kept. The listener runs within the reads' answer.
    local_check_batch* reads = started->reads.get();
    // The listener belongs to |reads|, so capturing a shared pointer to it would make a cycle that
    // never frees the batch. It is set before the inner start so that no answer is missed.
    started->reads->set_listener([answered = started->answered, reads](gid id) {
      std::vector<std::shared_ptr<local_check_batch>> batches;
      {
        // The list is copied so that the callers' listeners, run by forward, are not called under
        // this mutex.
        std::lock_guard<std::mutex> hold(answered->mutex);
        batches = answered->batches;
      }
      forward(*reads, id, batches);
    });
    inner_->start(games, started->reads);
  }

  void start_or_join(const game_map& games,
                     std::shared_ptr<local_check_batch> batch,
                     std::chrono::steady_clock::time_point since) override {
    std::map<gid, std::string> keys;
    for (gid id : batch->games()) {
      const auto found = games.find(id);
      if (found == games.end())
        return start(games, batch);
      keys.emplace(id, CheckKey(found->second));
    }
    std::shared_ptr<run> joined;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      for (const std::shared_ptr<run>& r : runs_) {
        if (r->began < since)
          break;  // the rest began earlier still
        // A start of 65 games is never joined: its last game could be waiting behind the folders
        // of the others.
        if (r->keys.size() <= kLookCheckThreads && covers(*r, keys)) {
          joined = r;
          break;
        }
      }
    }
    if (!joined)
      return start(games, batch);
    {
      // Attached first, then given the earlier answers. An answer landing in between may be
      // forwarded twice, and the batch drops the second; in the opposite order it could be lost.
      std::lock_guard<std::mutex> hold(joined->answered->mutex);
      joined->answered->batches.push_back(batch);
    }
    // What the reads answered before the join.
    for (gid id : batch->games())
      forward(*joined->reads, id, {batch});
  }

 private:
  // The batches a start's reads answer.
  struct fanout {
    std::mutex mutex;
    std::vector<std::shared_ptr<local_check_batch>> batches;  // by mutex
  };
  // A start: when it began, each game's key, its reads and whom they answer.
  struct run {
    std::chrono::steady_clock::time_point began;
    std::map<gid, std::string> keys;
    std::shared_ptr<local_check_batch> reads;
    std::shared_ptr<fanout> answered;
  };

  // The start may have read more than is asked: one of games 1, 2 and 3 covers a request for 2 if
  // the keys are equal.
  static bool covers(const run& r, const std::map<gid, std::string>& keys) {
    for (const auto& entry : keys) {
      const auto found = r.keys.find(entry.first);
      if (found == r.keys.end() || found->second != entry.second)
        return false;
    }
    return true;
  }

  // Answers |id| in |batches| with what |reads| has for it, once it has.
  static void forward(const local_check_batch& reads,
                      gid id,
                      const std::vector<std::shared_ptr<local_check_batch>>& batches) {
    std::shared_ptr<const remembered_local_reader> answer;
    // A null answer counts as answered and is forwarded as well, so a failed read reaches every
    // attached batch.
    if (!reads.answered(id, &answer))
      return;
    for (const std::shared_ptr<local_check_batch>& batch : batches)
      batch->answer(id, answer);
  }

  const std::shared_ptr<local_check_runner> inner_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<run>> runs_;  // newest first; by mutex_
};

}  // namespace

// Without sharing there is nothing to join, so the time is ignored.
void local_check_runner::start_or_join(const game_map& games,
                                       std::shared_ptr<local_check_batch> batch,
                                       std::chrono::steady_clock::time_point) {
  start(games, std::move(batch));
}

local_check_batch::local_check_batch(std::set<gid> games) : games_(std::move(games)) {}

void local_check_batch::set_listener(std::function<void(gid)> listener) {
  std::lock_guard<std::mutex> hold(mutex_);
  listener_ = std::move(listener);
}

// Ids outside the batch and second answers are dropped, which is why equal sizes of |answers_| and
// |games_| mean complete. The listener is copied under the lock and called after it, since it may
// call back into answered(), which takes the same mutex.
void local_check_batch::answer(gid id,
                               std::shared_ptr<const remembered_local_reader> reads) {
  std::function<void(gid)> listener;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!games_.count(id) || !answers_.emplace(id, std::move(reads)).second)
      return;
    listener = listener_;
    changed_.notify_all();
  }
  if (listener)
    listener(id);
}

// Needs no check of who has answered: answer() ignores those, so this may be called repeatedly or
// while real answers still arrive.
void local_check_batch::fail_unanswered() {
  for (gid id : games_)
    answer(id, nullptr);
}

bool local_check_batch::wait_until(std::chrono::steady_clock::time_point deadline,
                                   const std::function<bool()>& cancelled) {
  std::unique_lock<std::mutex> hold(mutex_);
  // |cancelled| is called with the lock held, so it must not call this batch's locking methods.
  // Nothing signals a cancel, hence the short waits: with 250 ms left they last at most 100, 100
  // and 50 ms.
  while (answers_.size() < games_.size() && !(cancelled && cancelled())) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      break;
    changed_.wait_until(hold, std::min(deadline, now + std::chrono::milliseconds(100)));
  }
  return answers_.size() == games_.size();
}

void local_check_batch::wait() {
  std::unique_lock<std::mutex> hold(mutex_);
  changed_.wait(hold, [this] { return answers_.size() == games_.size(); });
}

bool local_check_batch::complete() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return answers_.size() == games_.size();
}

bool local_check_batch::answered(
    gid id,
    std::shared_ptr<const remembered_local_reader>* reads) const {
  std::lock_guard<std::mutex> hold(mutex_);
  const auto it = answers_.find(id);
  if (it == answers_.end())
    return false;
  *reads = it->second;
  return true;
}

std::shared_ptr<local_check_runner> make_thread_check_runner(
    std::shared_ptr<const local_game_reader> reader) {
  return std::make_shared<thread_check_runner>(std::move(reader));
}

std::shared_ptr<local_check_runner> make_sharing_check_runner(
    std::shared_ptr<local_check_runner> inner) {
  return std::make_shared<sharing_check_runner>(std::move(inner));
}

std::shared_ptr<local_check_runner> make_look_program_check_runner(
    const std::string& store_path) {
  return std::make_shared<look_program_check_runner>(store_path);
}

int run_look_checks(const std::vector<std::string>& arguments) {
  // The mode and store path alone pass, as a run of no games; 13 arguments fail, since 11 is no
  // multiple of 6.
  if (arguments.size() < 2 || arguments[0] != kLookChecksMode ||
      (arguments.size() - 2) % kGameArguments) {
    return 2;
  }
  std::shared_ptr<const local_game_reader> reader(
      make_registry_local_game_reader(arguments[1]));
  std::vector<std::pair<gid, game>> games;
  for (size_t at = 2; at < arguments.size(); at += kGameArguments) {
    game g;
    char* end = nullptr;
    const long id = strtol(arguments[at].c_str(), &end, 10);
    // strtol stops at the first character it cannot use, so "12x" leaves |end| on the x and is
    // refused. An empty text would leave it on the terminator and pass as 0, hence the separate
    // test.
    if (arguments[at].empty() || *end)
      return 2;
    g.gid_ = static_cast<gid>(id);
    g.registrykey_ = arguments[at + 1];
    g.version_file_ = base::UTF8ToUTF16(arguments[at + 2]);
    g.index_xml_ = arguments[at + 3];
    g.exe_path_ = base::UTF8ToUTF16(arguments[at + 4]);
    // Any version will do here: it only makes |local_ver_| non-empty, as it was in the record the
    // argument came from.
    if (arguments[at + 5] == "1")
      g.local_ver_.parse("1", ".");
    games.emplace_back(g.gid_, std::move(g));
  }
  // The id goes out as the key by which the runner finds the game in its batch. ReadChecks takes
  // its own copy of the game, so the shared vector is only read.
  return write_look_answers(
      games.size(), kLookCheckThreads, kMaxAnswerBytes, [&](size_t at) {
        return look_answer{static_cast<uint32_t>(games[at].first),
                           ReadChecks(games[at].second, *reader)->save()};
      });
}

}  // namespace p2sp
