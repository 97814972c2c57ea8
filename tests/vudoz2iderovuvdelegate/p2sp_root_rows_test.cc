// Every row of the two transition tables taken through the root's _apply,
// the one place that writes a status and runs a row's effects: each row is
// applied to a download made for it, and each of its effects is looked for
// where it shows (the record, the engine's commands, the reports, the saved
// list, the files). Also that no other code of the layer writes a status.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/wait_for.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/debug_checks.h"
#include "tests/support/http_test_server.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/test_support.h"
#include "vudoz2iderovuvdelegate/p2sp_root.h"

namespace p2sp {

namespace {

// Lines "added <did> <err>", "started ...", "stoped", "removed", "error",
// "completed <did> 0".
class line_delegate : public interface_root_delegate {
 public:
  // Progress and speed calls are dropped, so the lines hold just the added, started, stoped,
  // removed, completed and error reports that a row is judged by.
  void on_initialize_progress(p2sp_error, unsigned, unsigned) override {}
  void on_download_added(did id, p2sp_error err) override { add("added", id, err); }
  void on_download_started(did id, p2sp_error err) override { add("started", id, err); }
  void on_download_stoped(did id, p2sp_error err) override { add("stoped", id, err); }
  void on_download_removed(did id, p2sp_error err) override { add("removed", id, err); }
  void on_download_completed(did id) override { add("completed", id, 0); }
  void on_download_error(did id, p2sp_error err) override { add("error", id, err); }
  void on_download_progress(did, float) override {}
  void on_download_speed(did, unsigned, unsigned) override {}
  void on_total_speed(unsigned, unsigned) override {}

  // Compares whole lines, so a search for "added 1 0" does not find "added 11 0". Lines stay for
  // the delegate's whole life; the did in them is what ties a report to the row that caused it.
  bool has(const std::string& line) {
    std::lock_guard<std::mutex> hold(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

 private:
  // The lock lets one thread report while the test thread searches. The error is written as its
  // number, so a start of download 7 that answers 25 becomes "started 7 25".
  void add(const char* what, did id, int err) {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back(std::string(what) + " " + std::to_string(id) + " " +
                     std::to_string(err));
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Takes every task command; each is noted as "<command> <key>".
class command_engine : public root_engine {
 public:
  // Answers success with no library behind it, and loaded() below says true from the start, so the
  // root finds an engine present and sends its commands here, where they can be looked up.
  p2sp_error load(const base::string16&) override { return p2sp_err_ok; }
  void unload() override {}
  bool loaded() const override { return true; }
  void user_action(int, int, int) override {}
  bool add_task_ex(const std::string& md5,
                   const std::string&,
                   const std::string&,
                   const std::string&) override {
    // Keeps the first argument alone, which for the packages of Make is the key "k<did>"; the
    // other strings play no part in what the rows check.
    return note("add " + md5);
  }
  bool start_task(const std::string& key) override { return note("start " + key); }
  bool stop_task(const std::string& key) override { return note("stop " + key); }
  bool delete_task(const std::string& key) override { return note("delete " + key); }

  bool has(const std::string& command) {
    std::lock_guard<std::mutex> hold(mutex_);
    return std::find(commands_.begin(), commands_.end(), command) != commands_.end();
  }

 private:
  // Returns true for each command, so no refusal ever comes from this engine. The rows for a
  // refusal are reached by passing their trigger straight to _apply.
  bool note(const std::string& command) {
    std::lock_guard<std::mutex> hold(mutex_);
    commands_.push_back(command);
    return true;
  }
  std::mutex mutex_;
  std::vector<std::string> commands_;
};

// Keeps nothing on disk: a restore adds no records, so the root starts without downloads, and a
// save leaves just its count as a trace. The counter belongs to the fixture and must outlive the
// root that owns this store.
class counting_store : public download_list_store {
 public:
  explicit counting_store(std::atomic<int>* saves) : saves_(saves) {}
  void restore(const game_map&, download_records*) override {}
  bool save(const download_records&) override {
    // Atomic, because a save may run on another thread than the test that reads the count.
    ++*saves_;
    return true;
  }

 private:
  std::atomic<int>* saves_;
};

// The download test walks this list, not the enum itself: a trigger left out here has none of its
// rows applied, and no check fails for it. A new trigger must be added by hand.
const download_trigger kDownloadTriggers[] = {
    download_trigger::add_task,          download_trigger::add_failed,
    download_trigger::step_adds_package, download_trigger::step_completes,
    download_trigger::step_failed,       download_trigger::add_result,
    download_trigger::add_refused,       download_trigger::start_task,
    download_trigger::start_result,      download_trigger::start_failed,
    download_trigger::stop_task,         download_trigger::stop_result,
    download_trigger::delete_task,       download_trigger::last_package_deleted,
    download_trigger::package_completed, download_trigger::stop_all_tasks,
    download_trigger::start_all_tasks,   download_trigger::start_next_waiting,
    download_trigger::engine_refused,    download_trigger::replaced,
    download_trigger::restored,
};

// Walked by the package test in the same way, so a new package trigger has to be listed here too
// before its rows are applied.
const package_trigger kPackageTriggers[] = {
    package_trigger::built,       package_trigger::restored,
    package_trigger::step,        package_trigger::engine_refused,
    package_trigger::replaced,    package_trigger::seed_answer,
    package_trigger::add_result,  package_trigger::start_result,
    package_trigger::stop_task,   package_trigger::stop_result,
    package_trigger::delete_task, package_trigger::delete_result,
    package_trigger::completion,
};

// The guards the rows are chosen by: each fact alone and the pairs rows ask.
std::vector<download_guard> DownloadGuards() {
  // Element 0 keeps its defaults and serves the rows that ask for no fact. The indexes run to 12,
  // so a further guard needs the size raised along with it.
  std::vector<download_guard> guards(13);
  guards[1].command = download_stoping;
  guards[2].command = download_starting;
  guards[3].below_limit = true;
  guards[4].forced = true;
  guards[5].has_packages = true;
  guards[6].forced = guards[6].has_packages = true;
  guards[7].package_downloading = true;
  guards[8].first_report = true;
  guards[9].valid = true;
  guards[10].command = download_deleteing;
  guards[11].stop_held = true;
  guards[12].server_failed = true;
  return guards;
}

std::vector<package_guard> PackageGuards() {
  // Element 0 is again the guard with nothing set. The paired entries matter because a row may ask
  // for two facts at once: 3 is an empty seed alone, 4 the same answer for a download that is
  // held.
  std::vector<package_guard> guards(14);
  guards[1].files_complete = true;
  guards[2].prepare_error = true;
  guards[3].seed_empty = true;
  guards[4].seed_empty = guards[4].download_held = true;
  guards[5].seed_parsed = true;
  guards[6].seed_parsed = guards[6].download_held = true;
  guards[7].engine_holds_file = true;
  guards[8].stop_pending = true;
  guards[9].engine_holds_file = guards[9].stop_pending = true;
  guards[10].start_failed = true;
  guards[11].start_failed = guards[11].download_downloading = true;
  guards[12].replaced_plan = true;
  guards[13].key_retiring = true;
  return guards;
}

bool Has(const std::vector<download_effect>& effects, download_effect effect) {
  return std::find(effects.begin(), effects.end(), effect) != effects.end();
}

// A failed stat of whatever cause counts as absence. The delete_files check relies on Make having
// written the files first, so that a false here means they went.
bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

}  // namespace

// Runs a real root against a local HTTP server, with an engine and a store that just take notes. A
// row goes through four stages: Make builds the record, _apply runs under the maps lock, Drain
// lets the posted work finish, and Clear empties the root for the next row. Effects on the record
// are checked before the drain, those seen from outside after it.
class RootRowsTest : public ::testing::Test {
 protected:
  // The settings and routes come before the root is made, because initialize() fetches the
  // catalogue through them. The checks are EXPECTs since a constructor cannot use gtest's ASSERTs,
  // which return from the function.
  RootRowsTest() {
    set_config_value(k_config_beacon_url, "http://127.0.0.1:9/__qls.gif");
    catalogue_ = test::SampleCatalogue(server_.base_url());
    const std::string www = folder_.Child("www");
    // The catalogue is written to disk first and the route bodies are read back from those files,
    // so the write has to succeed before the ReadFile calls below.
    EXPECT_TRUE(test::WriteCatalogue(www, &catalogue_));
    server_.SetRoute("/p2sp_n/p2sp.xml",
                     test::HttpResponse::Ok(test::ReadFile(www + "/p2sp_n/p2sp.xml")));
    server_.SetRoute(
        "/p2sp_n/p2sp_game_list.xml",
        test::HttpResponse::Ok(test::ReadFile(www + "/p2sp_n/p2sp_game_list.xml")));
    for (const test::CatalogueGame& g : catalogue_.games) {
      const std::string path = catalogue_.IndexPath(g.gid);
      server_.SetRoute(path, test::HttpResponse::Ok(test::ReadFile(www + path)));
    }
    set_config_value(k_config_p2sp_xml_url, catalogue_.ConfigUrl());
    set_config_value(k_config_default_save_path, folder_.Child("dl"));
    // No download may become active: a posted start shows as waiting (25).
    set_config_value(k_config_max_active_downloads, "0");
    root_options options;
    // A plain pointer is kept for the checks while the ownership passes to the options and from
    // there to the root; engine_ may be used only as long as the root lives.
    engine_ = new command_engine;
    options.engine.reset(engine_);
    options.downloads.reset(new counting_store(&saves_));
    options.fetch_timeout_ms = 2000;
    root_.reset(new root(&delegate_, std::move(options)));
    EXPECT_TRUE(root_->initialize());
  }

  // The limit of active downloads is a setting outside this fixture, so it is set back from 0 for
  // tests that run later in the same process. release() gives the pointer up to release_root, so
  // root_ does not delete it again. This body runs before the members are destroyed, so the
  // delegate and the server are still there while the root ends.
  ~RootRowsTest() override {
    set_config_value(k_config_max_active_downloads, "3");
    release_root(root_.release());
  }

  // Runs what the worker was handed so far, and what that handed on, a few
  // times over, each time once the work in the downloads' folders given so
  // far ended (its answers are then handed to the worker).
  void Drain() {
    // One round is not enough, since work that a posted function hands on may land behind that
    // round's marker. A posted function can give a folder job, whose answer is posted in turn and
    // then posts a report; four rounds follow such a chain. An effect with a longer chain would
    // need more.
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(test::WaitFor([this] { return root_->_folder_jobs_pending() == 0; },
                                std::chrono::seconds(20)));
      std::promise<void> ran;
      // An empty marker in the worker's queue: once it ran, the work queued ahead of it has run
      // too. The wait must stay inside the round, because the lambda refers to the local promise.
      // The callers here have all let go of the maps lock before they drain.
      root_->_post_function([&ran] { ran.set_value(); });
      ran.get_future().wait();
    }
  }

  // A download in |status| with one package in |package_status| (key
  // "k<did>", its files in the download folder); maps lock held.
  download* Make(int status, int package_status) {
    // The status is set directly, with no trigger, since a row needs a record that already stands
    // in its starting status. The insert takes the record over and gives out the did, so the
    // record is then looked up again by that did.
    std::unique_ptr<download> record(new download);
    record->status_ = status;
    const did id = root_->_insert_new_download(std::move(record));
    download* d = root_->_find_download(id);
    // Indexing creates package 0 in the new download. For did 7 it gets the key "k7", the file
    // "f7" and the block map "k7.bbm".
    task_downloading& td = d->packages_[0];
    td.did_ = id;
    td.md5_ = "k" + std::to_string(id);
    td.status_ = package_status;
    td.size_ = 10;
    td.save_path_ = base::UTF8ToUTF16(folder_.Child("dl") + "/");
    td.file_name_ = base::UTF8ToUTF16("f" + std::to_string(id));
    // Not zero, so that a zero_speed effect can be told from a speed that was never touched.
    td.speed_.download_speed_ = 7;
    // The final file and the block map are really on disk, so that delete_files has something to
    // remove and its check can fail.
    EXPECT_TRUE(test::WriteFileMakingFolders(File(td, td.file_name_), "x"));
    EXPECT_TRUE(
        test::WriteFileMakingFolders(File(td, base::UTF8ToUTF16(td.md5_ + ".bbm")), "x"));
    return d;
  }

  // Waits up to 20 s for a request of |path| at the catalogue's server.
  bool WaitForRequest(const std::string& path) {
    // The requests seen so far are searched before any waiting, so one that came before the call
    // is found at once. One that slips in between the search and the count below costs at most the
    // 100 ms wait, as the next turn finds it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const test::HttpRequest& request : server_.requests()) {
        if (request.path == path)
          return true;
      }
      server_.WaitForRequests(server_.request_count() + 1,
                              std::chrono::milliseconds(100));
    }
    return false;
  }

  // A plain join: the save path must already end in a slash, as the one Make sets does.
  std::string File(const task_downloading& td, const base::string16& name) {
    return base::UTF16ToUTF8(td.save_path_ + name);
  }

  // Forgets every download (the worker drained first).
  void Clear() {
    // Drains before the records go, so that work posted by this row still finds its download and
    // none is left to act during the next row. The waiting download of DownloadRow goes too; if it
    // stayed, the next row's start_next_waiting could pick it in place of the new one.
    Drain();
    base::AutoLock hold(root_->maps_lock_);
    root_->downloads_.clear();
    root_->retired_.clear();
  }

  // The expected result comes from the table itself through next_move, and _apply is then held to
  // it. This checks that the root carries a row out, not that the table holds the right rows.
  // Combinations without a row are applied too and must change nothing.
  void DownloadRow(int from, download_trigger trigger, const download_guard& guard) {
    const download_move move = next_move(from, trigger, guard);
    std::ostringstream trace;
    trace << "from " << from << " trigger " << static_cast<int>(trigger) << " command "
          << guard.command << " below " << guard.below_limit << " forced " << guard.forced
          << " packages " << guard.has_packages << " downloading "
          << guard.package_downloading << " first " << guard.first_report << " valid "
          << guard.valid << " stop_held " << guard.stop_held << " server_failed "
          << guard.server_failed;
    SCOPED_TRACE(trace.str());
    // A stop is sent for a package that is running, so rows that stop get a downloading one. The
    // others get a completed package, which lets a posted step finish the download and makes the
    // completed report appear.
    const bool stops = Has(move.effects, download_effect::send_stop_task) ||
                       Has(move.effects, download_effect::stop_task);
    did id;
    did waiting;
    std::string key;
    bool matched;
    // Read before the row is applied; the later check asks for at least one more save, not for
    // exactly one.
    const int saves = saves_;
    {
      // The lock is held from Make to the last look at the record, so the record is seen as _apply
      // left it, before posted work changes it further.
      base::AutoLock hold(root_->maps_lock_);
      download* d = Make(from, stops ? packet_downloading : packet_completed);
      id = d->did_;
      key = d->packages_[0].md5_;
      // A guard that names no command still gets a value other than 0 in the record, so that
      // clear_command's 0 shows as a write.
      d->command_ = guard.command ? guard.command : 99;
      // Both reports are armed or not as the guard says. A row that notifies has to disarm its
      // flag, which is how a second report of the same thing is kept back.
      d->report_added_ = guard.first_report;
      d->report_started_ = guard.first_report;
      d->speed_.download_speed_ = 7;
      // The one that a posted _start_next_waiting starts.
      std::unique_ptr<download> other(new download);
      other->status_ = download_waiting;
      waiting = root_->_insert_new_download(std::move(other));
      // A total that the speeds of 7 set here do not add up to, so the 0 looked for under
      // update_total_speed has to have been written.
      root_->total_download_speed_ = 12345;
      matched = root_->_apply(d, trigger, guard, p2sp_err_download_setup);
      EXPECT_EQ(move.matched, matched);
      // Looked up anew, because the row may have removed the record; from here on d may dangle and
      // only the id, the key and this result are used.
      download* after = root_->_find_download(id);
      if (!matched) {
        ASSERT_NE(nullptr, after);
        EXPECT_EQ(from, after->status_);
        // Holds because a move that did not match carries no stop effect, so the package was made
        // completed above and has to be so still.
        EXPECT_EQ(packet_completed, after->packages_[0].status_);
      } else if (move.to == k_download_removed) {
        EXPECT_EQ(nullptr, after);
      } else {
        ASSERT_NE(nullptr, after);
        EXPECT_EQ(move.to, after->status_);
      }
      if (after && matched) {
        // Just the effects that show on the record at once are checked here. A report, a save or
        // an engine command may come from posted work and is looked for after the drain.
        for (download_effect effect : move.effects) {
          switch (effect) {
            case download_effect::notify_added:
              EXPECT_FALSE(after->report_added_);
              break;
            case download_effect::notify_started:
              EXPECT_FALSE(after->report_started_);
              break;
            case download_effect::clear_command:
              EXPECT_EQ(0, after->command_);
              break;
            case download_effect::mark_stop:
              EXPECT_EQ(download_stoping, after->command_);
              break;
            case download_effect::mark_start:
              EXPECT_EQ(download_starting, after->command_);
              break;
            case download_effect::mark_delete:
              EXPECT_EQ(download_deleteing, after->command_);
              break;
            case download_effect::rearm_started_report:
              EXPECT_TRUE(after->report_started_);
              break;
            case download_effect::zero_speed:
              EXPECT_EQ(0, after->speed_.download_speed_);
              break;
            case download_effect::send_stop_task:
              // The effect on the download reaches down to its package, which was made downloading
              // and must now be stopping, while the command to the engine is checked further down.
              EXPECT_EQ(packet_stoping, after->packages_[0].status_);
              break;
            case download_effect::delete_packages:
              EXPECT_EQ(packet_deleteing, after->packages_[0].status_);
              break;
            case download_effect::update_total_speed:
              EXPECT_EQ(0, root_->total_download_speed_);
              break;
            default:
              break;
          }
        }
      }
    }
    Drain();
    // The spaces on both sides complete the delegate's line: for did 7 the text "stoped" + " 7 " +
    // "0" is "stoped 7 0".
    const std::string of = " " + std::to_string(id) + " ";
    for (download_effect effect : move.effects) {
      SCOPED_TRACE("effect " + std::to_string(static_cast<int>(effect)));
      switch (effect) {
        case download_effect::notify_added_error:
          EXPECT_TRUE(delegate_.has("added" + of + "13"));
          break;
        case download_effect::notify_added:
          EXPECT_TRUE(delegate_.has("added" + of + "0"));
          break;
        case download_effect::notify_started_queued:
          EXPECT_TRUE(delegate_.has("started" + of + "25"));
          break;
        case download_effect::notify_started:
          EXPECT_TRUE(delegate_.has("started" + of + "0"));
          break;
        case download_effect::notify_stopped:
          EXPECT_TRUE(delegate_.has("stoped" + of + "0"));
          break;
        case download_effect::notify_removed:
          EXPECT_TRUE(delegate_.has("removed" + of + "0"));
          break;
        case download_effect::notify_completed:
          EXPECT_TRUE(delegate_.has("completed" + of + "0"));
          break;
        case download_effect::notify_file_error:
          EXPECT_TRUE(delegate_.has("error" + of + "21"));
          break;
        case download_effect::notify_engine_missing:
          EXPECT_TRUE(delegate_.has("error" + of + "8"));
          break;
        case download_effect::notify_http_error:
          EXPECT_TRUE(delegate_.has("error" + of + "24"));
          break;
        case download_effect::save_downloads:
          EXPECT_LT(saves, saves_.load());
          break;
        case download_effect::start_next_waiting:
          // Asked of the second download, not of the one the row was applied to. With a limit of 0
          // it cannot become active, so being picked shows as a start answered with 25.
          EXPECT_TRUE(delegate_.has("started " + std::to_string(waiting) + " 25"));
          break;
        case download_effect::start_task:
          // Posted: with no room it waits (25).
          EXPECT_TRUE(delegate_.has("started" + of + "25"));
          break;
        case download_effect::stop_task:
        case download_effect::send_stop_task:
          // The two effects share one sign: whether the stop was sent within the row or posted,
          // the engine has noted the key's stop by the end of the drain.
          EXPECT_TRUE(engine_->has("stop " + key));
          break;
        case download_effect::delete_packages:
        case download_effect::delete_held:
          EXPECT_TRUE(engine_->has("delete " + key));
          break;
        case download_effect::advance:
          // The step finds its package complete: the download completes,
          // unless a delete is held on it, which the step carries out.
          if (guard.command == download_deleteing)
            EXPECT_TRUE(engine_->has("delete " + key));
          else
            EXPECT_TRUE(delegate_.has("completed" + of + "0"));
          break;
        default:
          break;  // seen on the record above
      }
    }
    Clear();
  }

  // Works as DownloadRow does, with one thing more to check: _apply returns an outcome that tells
  // the caller how its step goes on, and it has to fit the effects of the row.
  void PackageRow(int from, package_trigger trigger, const package_guard& guard) {
    const package_move move = next_move(from, trigger, guard);
    std::ostringstream trace;
    trace << "from " << from << " trigger " << static_cast<int>(trigger) << " complete "
          << guard.files_complete << " error " << guard.prepare_error << " empty "
          << guard.seed_empty << " parsed " << guard.seed_parsed << " held "
          << guard.download_held << " holds " << guard.engine_holds_file << " pending "
          << guard.stop_pending << " failed " << guard.start_failed << " downloading "
          << guard.download_downloading;
    SCOPED_TRACE(trace.str());
    did id;
    std::string key;
    std::string final_file;
    std::string bitmap;
    package_event event;
    // An error and a seed text go with each row, whether it uses them or not, so that keep_error
    // and keep_seed can be recognised by the values they leave in the package.
    event.err = p2sp_err_seed_parse;
    event.seed = "the seed";
    {
      base::AutoLock hold(root_->maps_lock_);
      // A download the step may run (2) unless the guard says otherwise.
      const int status = guard.download_downloading ? download_downloading
                         : guard.download_held      ? download_stopped
                                                    : download_adding;
      download* d = Make(status, from);
      id = d->did_;
      task_downloading* td = &d->packages_[0];
      // The key and both paths are copied out now, because the row may erase the package and td
      // must not be read after that.
      key = td->md5_;
      final_file = File(*td, td->file_name_);
      bitmap = File(*td, base::UTF8ToUTF16(key + ".bbm"));
      const package_outcome outcome = root_->_apply(d, td, trigger, guard, event);
      EXPECT_EQ(move.matched, outcome != package_outcome::no_row);
      // Uses find, since indexing would create package 0 again and hide that the row erased it.
      auto after = d->packages_.find(0);
      if (!move.matched) {
        ASSERT_NE(d->packages_.end(), after);
        EXPECT_EQ(from, after->second.status_);
      } else if (move.to == k_package_erased) {
        EXPECT_EQ(d->packages_.end(), after);
      } else {
        ASSERT_NE(d->packages_.end(), after);
        EXPECT_EQ(move.to, after->second.status_);
      }
      for (package_effect effect : move.effects) {
        SCOPED_TRACE("effect " + std::to_string(static_cast<int>(effect)));
        switch (effect) {
          case package_effect::next_package:
            // The outcome is for the caller that runs the step: go on to the next package, wait
            // for work that was started, or end the step.
            EXPECT_EQ(package_outcome::next_package, outcome);
            break;
          case package_effect::fetch_seed:
            EXPECT_EQ(package_outcome::work_started, outcome);
            break;
          case package_effect::report_error:
            EXPECT_EQ(package_outcome::step_ended, outcome);
            break;
          case package_effect::keep_error:
            EXPECT_EQ(p2sp_err_seed_parse, after->second.error_);
            break;
          case package_effect::step_ends_quietly:
            EXPECT_EQ(package_outcome::step_ended, outcome);
            break;
          case package_effect::keep_seed:
            EXPECT_EQ("the seed", after->second.seed_);
            break;
          case package_effect::send_add_task_ex:
            EXPECT_EQ(package_outcome::work_started, outcome);
            break;
          case package_effect::send_start_task:
          case package_effect::wait_for_replaced:
            EXPECT_EQ(package_outcome::work_started, outcome);
            break;
          case package_effect::retire: {
            // A retired package is found by its key in the root's own list, no longer through the
            // download, and must carry the status the row moved it to.
            task_downloading* retired = root_->_retired_package(key);
            ASSERT_NE(nullptr, retired);
            EXPECT_EQ(move.to, retired->status_);
            break;
          }
          case package_effect::mark_run:
            // Asks just that some time was written, not which one.
            EXPECT_NE(0, after->second.times_.run_);
            break;
          case package_effect::mark_end:
            EXPECT_NE(0, after->second.times_.end_);
            break;
          case package_effect::zero_speed:
            // The row may erase the package as well as zero its speed; then there is no record
            // left to look at.
            if (after != d->packages_.end()) {
              EXPECT_EQ(0, after->second.speed_.download_speed_);
            }
            break;
          default:
            break;
        }
      }
    }
    Drain();
    const std::string of = " " + std::to_string(id) + " ";
    for (package_effect effect : move.effects) {
      SCOPED_TRACE("effect " + std::to_string(static_cast<int>(effect)));
      switch (effect) {
        case package_effect::report_error:
          EXPECT_TRUE(delegate_.has("added" + of + "6"));
          break;
        case package_effect::fetch_seed:
          // A wait of its own is needed here: Drain covers the folder jobs and the worker's queue,
          // while the fetch reaches the server in its own time.
          EXPECT_TRUE(WaitForRequest("/p2sp_n/0/" + key + ".xml"));
          break;
        case package_effect::next_step:
          // The step hands the seeded package to the engine.
          EXPECT_TRUE(engine_->has("add " + key));
          break;
        case package_effect::send_add_task_ex:
          EXPECT_TRUE(engine_->has("add " + key));
          break;
        case package_effect::send_start_task:
          EXPECT_TRUE(engine_->has("start " + key));
          break;
        case package_effect::send_stop_task:
          EXPECT_TRUE(engine_->has("stop " + key));
          break;
        case package_effect::send_delete_task:
          EXPECT_TRUE(engine_->has("delete " + key));
          break;
        case package_effect::delete_files:
          // Make wrote both files for this package, so finding them gone shows that the effect
          // removed the file and its block map.
          EXPECT_FALSE(Exists(final_file));
          EXPECT_FALSE(Exists(bitmap));
          break;
        default:
          break;
      }
    }
    Clear();
  }

  test::ScopedTempFolder folder_;
  test::HttpTestServer server_;
  test::Catalogue catalogue_;
  // Declared before root_, like the server and the save counter, because the root holds pointers
  // to them and members are destroyed in reverse order.
  line_delegate delegate_;
  command_engine* engine_ = nullptr;
  std::atomic<int> saves_{0};
  std::unique_ptr<root> root_;
};

// For each starting status this applies 21 triggers with 13 guards, 273 cases. The loop takes the
// statuses as consecutive numbers from 0 with download_completed as the highest, so a status
// numbered above it would be passed over.
TEST_F(RootRowsTest, EveryDownloadRowWritesItsStatusAndRunsItsEffects) {
  // The synthetic records meet the debug checks of the work that follows.
  test::ScopedDebugChecks checks;
  int rows = 0;
  for (download_trigger trigger : kDownloadTriggers) {
    for (int from = 0; from <= download_completed; ++from) {
      for (const download_guard& guard : DownloadGuards()) {
        // Counts the cases that match, so one table row may count several times under different
        // guards. The floor of 100 at the end keeps the test from passing on tables that match
        // next to nothing.
        rows += next_move(from, trigger, guard).matched;
        DownloadRow(from, trigger, guard);
      }
    }
  }
  EXPECT_LT(100, rows);
}

// Here it is 13 triggers with 14 guards, 182 cases for each package status from packet_none to
// packet_deleteing, which must stay the two ends of the range.
TEST_F(RootRowsTest, EveryPackageRowWritesItsStatusAndRunsItsEffects) {
  test::ScopedDebugChecks checks;
  int rows = 0;
  for (package_trigger trigger : kPackageTriggers) {
    for (int from = packet_none; from <= packet_deleteing; ++from) {
      for (const package_guard& guard : PackageGuards()) {
        rows += next_move(from, trigger, guard).matched;
        PackageRow(from, trigger, guard);
      }
    }
  }
  EXPECT_LT(100, rows);
}

// Only the tables' writer sets a status: no other source of the layer
// assigns one. The records' shown copy takes each record's status as it
// stands, field for field: a copy, not a change.
TEST(RootRowsSourceTest, OnlyTheTablesWriteAStatus) {
  // Reads the sources themselves at run time, so the source tree named at build time has to be
  // there when the test runs.
  const std::string folder = std::string(QUILLON_SOURCE_DIR) + "/vudoz2iderovuvdelegate/";
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  ASSERT_NE(nullptr, dir) << folder;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // Takes just names that end in ".cc"; headers are not searched. The length is tested first, so
    // that the start position of the comparison cannot wrap below zero for short names.
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".cc") == 0)
      names.push_back(name);
  }
  closedir(dir);
  // Keeps the test from passing on a wrong or nearly empty folder, where no line would be found to
  // object to.
  EXPECT_LT(20u, names.size());
  // Matches "d->status_ = to;" but not "d->status_ == to", because the character after the first
  // equals sign must not be another one. A longer name that ends in status_ matches as well.
  const std::regex write("status_\\s*=[^=]");
  // Takes a whole line such as "  to.status_ = from.status_;" and no other form: both sides must
  // be a plain name with a dot, so an arrow or a constant on the right counts as a write.
  const std::regex copy("^\\s*(\\w+)\\.status_ = \\w+\\.status_;$");
  int writes = 0;
  int copies = 0;
  for (const std::string& name : names) {
    std::ifstream in(folder + name);
    ASSERT_TRUE(in.good()) << folder + name;
    std::string line;
    while (std::getline(in, line)) {
      if (!std::regex_search(line, write))
        continue;
      // The exception holds for this one file; the same line in another source falls through to
      // the check below and fails it.
      if (name == "p2sp_records.cc" && std::regex_search(line, copy)) {
        ++copies;
        continue;
      }
      EXPECT_EQ("p2sp_transitions.cc", name) << line;
      ++writes;
    }
  }
  // Exact counts, not limits: a third assignment fails the test even inside p2sp_transitions.cc,
  // and so does one that disappears. Whoever adds or removes one on purpose has to change the
  // number here.
  EXPECT_EQ(2, writes);
  EXPECT_EQ(2, copies);
}

}  // namespace p2sp
