// A P2SP root for window tests: query_value answers what the test set (or
// false), initialize() notes the thread it ran on and blocks until released;
// every other operation answers nothing. Thread-safe where the windows call
// it off the GUI thread (initialize).
#ifndef TESTS_DESKTOP_SUPPORT_ANSWERING_ROOT_H_
#define TESTS_DESKTOP_SUPPORT_ANSWERING_ROOT_H_

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vudoz2iderovuvdelegate/p2sp_interface.h"

namespace test {

// Lets a test hold a window's start-up at a chosen point. The thread that calls initialize()
// leaves its notes and sleeps there until ReleaseInitialize() wakes it, while the test reads the
// notes or sets values from another thread. One mutex guards the value table, the release flag and
// the notes. The release has to come before the test joins a thread that is inside initialize(),
// or that join never ends. The remaining overrides touch no state and return false, an empty
// container or k_no_did.
class AnsweringRoot : public p2sp::interface_root {
 public:
  // Replaces an earlier value of the same key. An empty string counts as set: query_value() then
  // returns true with empty text.
  void SetValue(int key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[key] = value;
  }
  // Lets every initialize() return (and those to come).
  void ReleaseInitialize() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex that initialize() holds while it tests the flag, so the wake-up cannot
    // fall between that test and the sleep. Nothing sets it back to false.
    released_ = true;
    changed_.notify_all();
  }
  // Counts calls on entry, so it already gives 1 while the first call is still blocked.
  int initialize_calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return initialize_calls_;
  }
  // The thread of the latest call; before the first one, a default id that matches no running
  // thread.
  std::thread::id initialize_thread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return initialize_thread_;
  }

  bool initialize() override {
    std::unique_lock<std::mutex> lock(mutex_);
    // Both notes are written before the wait, so a test can see them while the call is blocked.
    ++initialize_calls_;
    initialize_thread_ = std::this_thread::get_id();
    // The wait gives up the mutex while it sleeps, which keeps the other locked methods usable.
    // The predicate covers spurious wake-ups and a release that came before the call.
    changed_.wait(lock, [this] { return released_; });
    return true;
  }
  bool uninitialize() override { return true; }
  bool query_value(int key, std::string* value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = values_.find(key);
    // For a key that was not set, *value keeps what the caller had in it.
    if (found == values_.end())
      return false;
    *value = found->second;
    return true;
  }

  std::map<int, base::string16> get_class_list() override { return {}; }
  std::map<int, std::vector<p2sp::gid>> get_class_game_list(int) override { return {}; }
  std::vector<p2sp::gid> get_game_list() override { return {}; }
  std::vector<p2sp::gid> get_local_game_list() override { return {}; }
  bool get_game(p2sp::gid, p2sp::game*) override { return false; }
  bool get_download(p2sp::did, p2sp::download*) override { return false; }
  bool get_did(p2sp::gid, bool, p2sp::did*) override { return false; }
  bool get_did_list(std::vector<p2sp::did>*) override { return false; }
  bool get_downloading_gid_list(std::vector<p2sp::gid>*) override { return false; }
  bool game_not_installed(p2sp::gid) override { return false; }
  bool game_playable(p2sp::gid) override { return false; }
  bool game_need_upgrade(p2sp::gid) override { return false; }
  bool game_has_download(p2sp::gid) override { return false; }
  bool game_has_waiting_download(p2sp::gid) override { return false; }
  void set_default_save_path(const base::string16&) override {}
  void set_max_download_speed(int) override {}
  void set_max_upload_speed(int) override {}
  bool is_download_stopped(p2sp::did) override { return false; }
  bool is_download_downloading(p2sp::did) override { return false; }
  bool is_download_started(p2sp::did) override { return false; }
  bool get_download_progress(p2sp::gid, float*) override { return false; }
  bool get_download_total_size(p2sp::did, p2sp::uintx64*) override { return false; }
  bool get_download_done_size(p2sp::did, p2sp::uintx64*) override { return false; }
  bool get_download_speed(p2sp::did, int*) override { return false; }
  void get_total_speed(int*, int*) override {}
  // The error argument is left unwritten; the returned id alone says that no task was made.
  p2sp::did add_task(p2sp::gid, bool, p2sp::p2sp_error*) override {
    return p2sp::k_no_did;
  }
  void start_task(p2sp::did) override {}
  void stop_task(p2sp::did) override {}
  void delete_task(p2sp::did, p2sp::p2sp_error) override {}
  void stop_all_tasks() override {}
  void start_all_tasks() override {}
  bool refresh_game(p2sp::gid) override { return false; }
  bool refresh_all_games() override { return false; }
  bool match_game_task(p2sp::gid, const std::string&) override { return false; }
  bool get_install_index(p2sp::did, int*) override { return false; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, std::string> values_;
  bool released_ = false;
  int initialize_calls_ = 0;
  std::thread::id initialize_thread_;
};

}  // namespace test

#endif  // TESTS_DESKTOP_SUPPORT_ANSWERING_ROOT_H_
