// headless_client: the delegate layer without windows. Starts a p2sp root
// against a publisher's configuration, downloads one game through the engine
// library with live progress per package, then checks every package file
// against its key (the file's MD5).
//
//   headless_client --config-url URL --game GID --save FOLDER
//                   [--engine LIBRARY] [--list FILE] [--limit BYTES_PER_S]
//                   [--peer-threshold BYTES] [--timeout SECONDS]
//
// --engine defaults to the build's libzarnith3.so, --list to FOLDER/m0.xml;
// the look program that makes the work in the download's folder
// (platform/look_program.h) is the build's quillon_look. --peer-threshold
// sets the size above which the engine takes blocks from peers too
// (configuration 43; the server's p2sp.xml never changes it), for the
// rendezvous servers that p2sp.xml lists. A download that stops with an
// error ends the run at once, its cause and remedy on standard error. Exit
// status 0 when the game arrived whole, 1 on bad arguments, 2 when the start
// failed, 3 when the download failed or timed out, 4 when a file does not
// match its key.

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "base/utf_string_conversions.h"
#include "platform/look_program.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"
#include "vudoz2iderovuvdelegate/p2sp_root.h"
#include "vudoz2iderovuvdelegate/p2sp_wininet_api.h"

namespace {

const double kMiB = 1024.0 * 1024.0;

// What a missing or damaged part of the build means and its remedy, for the
// errors that name one; empty for the others.
std::string PartMissingText(p2sp::p2sp_error err, const std::string& engine) {
  switch (err) {
    case p2sp::p2sp_err_engine_missing:
    case p2sp::p2sp_err_engine_load:
    case p2sp::p2sp_err_engine_export:
      return "the engine library " + engine +
             " is missing or damaged: reinstall it (build the zarnith3 target)";
    case p2sp::p2sp_err_look_program_missing:
      return "the look program " + platform::LookProgramPath() +
             " is missing or damaged: reinstall it (build the quillon_look target)";
    default:
      return std::string();
  }
}

// Prints the progress of every package at most twice a second and
// waits for the end of the download. Called on the root's worker.
class Client : public p2sp::interface_root_delegate {
 public:
  explicit Client(p2sp::interface_root* root) : root_(root) {}

  void on_initialize_progress(p2sp::p2sp_error, unsigned, unsigned) override {}
  void on_download_added(p2sp::did id, p2sp::p2sp_error err) override {
    if (err)
      Finish(err);
  }
  void on_download_started(p2sp::did, p2sp::p2sp_error err) override {
    if (err && err != p2sp::p2sp_err_queued)
      Finish(err);
  }
  void on_download_stoped(p2sp::did, p2sp::p2sp_error) override {}
  void on_download_removed(p2sp::did, p2sp::p2sp_error err) override {
    Finish(err ? err : p2sp::p2sp_err_no_download);
  }
  void on_download_completed(p2sp::did id) override {
    Print(id, true);
    Finish(p2sp::p2sp_err_ok);
  }
  void on_download_error(p2sp::did id, p2sp::p2sp_error err) override {
    fprintf(stderr, "download error %d\n", err);
    // One that stopped the download ends the run: nothing starts it again.
    if (root_->is_download_stopped(id))
      Finish(err);
  }
  void on_download_progress(p2sp::did id, float) override { Print(id, false); }
  void on_download_speed(p2sp::did, unsigned download, unsigned) override {
    speed_ = download;
  }
  void on_total_speed(unsigned, unsigned) override {}

  // The end result; false after |seconds| without one.
  bool Wait(int seconds, p2sp::p2sp_error* result) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!done_cv_.wait_for(hold, std::chrono::seconds(seconds), [this] { return done_; }))
      return false;
    *result = result_;
    return true;
  }

 private:
  void Finish(p2sp::p2sp_error err) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (done_)
      return;
    done_ = true;
    result_ = err;
    done_cv_.notify_all();
  }

  void Print(p2sp::did id, bool last) {
    const auto now = std::chrono::steady_clock::now();
    if (!last && now - printed_ < std::chrono::milliseconds(500))
      return;
    printed_ = now;
    p2sp::download d;
    if (!root_->get_download(id, &d))
      return;
    for (const auto& entry : d.packages_) {
      const p2sp::task_downloading& p = entry.second;
      const double percent =
          p.size_ ? 100.0 * static_cast<double>(p.progress_.verified_) / p.size_ : 100.0;
      printf(
          "  package %d/%zu %-28s %8.1f / %8.1f MiB %5.1f%%  http %.1f MiB  peers %.1f "
          "MiB\n",
          entry.first + 1, d.packages_.size(), base::UTF16ToUTF8(p.name_).c_str(),
          p.progress_.verified_ / kMiB, p.size_ / kMiB, percent,
          p.progress_.http_verified_ / kMiB, p.progress_.p2p_verified_ / kMiB);
    }
    printf("  %.1f MiB/s\n", speed_ / kMiB);
    fflush(stdout);
  }

  p2sp::interface_root* const root_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  p2sp::p2sp_error result_ = p2sp::p2sp_err_ok;
  std::chrono::steady_clock::time_point printed_;
  unsigned speed_ = 0;
};

// The delegate is needed before the root exists: it learns the root after.
class Forwarder : public p2sp::interface_root_delegate {
 public:
  explicit Forwarder(std::string engine) : engine_(std::move(engine)) {}
  Client* client = nullptr;
  void on_initialize_progress(p2sp::p2sp_error e, unsigned s, unsigned t) override {
    if (!e)
      return;
    fprintf(stderr, "start: error %d (step %u of %u)\n", e, s, t);
    const std::string why = PartMissingText(e, engine_);
    if (!why.empty())
      fprintf(stderr, "%s\n", why.c_str());
  }
  void on_download_added(p2sp::did id, p2sp::p2sp_error e) override {
    client->on_download_added(id, e);
  }
  void on_download_started(p2sp::did id, p2sp::p2sp_error e) override {
    client->on_download_started(id, e);
  }
  void on_download_stoped(p2sp::did id, p2sp::p2sp_error e) override {
    client->on_download_stoped(id, e);
  }
  void on_download_removed(p2sp::did id, p2sp::p2sp_error e) override {
    client->on_download_removed(id, e);
  }
  void on_download_completed(p2sp::did id) override { client->on_download_completed(id); }
  void on_download_error(p2sp::did id, p2sp::p2sp_error e) override {
    client->on_download_error(id, e);
  }
  void on_download_progress(p2sp::did id, float r) override {
    client->on_download_progress(id, r);
  }
  void on_download_speed(p2sp::did id, unsigned d, unsigned u) override {
    client->on_download_speed(id, d, u);
  }
  void on_total_speed(unsigned d, unsigned u) override { client->on_total_speed(d, u); }

 private:
  const std::string engine_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string config_url, save, engine = ZARNITH3_LIBRARY, list, limit = "0",
                                peer_threshold;
  int gid = -1, timeout = 600;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--config-url")
      config_url = value;
    else if (name == "--game")
      gid = atoi(value.c_str());
    else if (name == "--save")
      save = value;
    else if (name == "--engine")
      engine = value;
    else if (name == "--list")
      list = value;
    else if (name == "--limit")
      limit = value;
    else if (name == "--peer-threshold")
      peer_threshold = value;
    else if (name == "--timeout")
      timeout = atoi(value.c_str());
    else
      config_url.clear();
  }
  if (config_url.empty() || save.empty() || gid < 0 || argc % 2 == 0) {
    fprintf(stderr,
            "usage: headless_client --config-url URL --game GID --save FOLDER "
            "[--engine LIBRARY] [--list FILE] [--limit BYTES_PER_S] "
            "[--peer-threshold BYTES] [--timeout S]\n");
    return 1;
  }
  p2sp::set_config_value(p2sp::k_config_p2sp_xml_url, config_url);
  p2sp::set_config_value(p2sp::k_config_default_save_path, save);
  p2sp::set_config_value(p2sp::k_config_download_list_file,
                         list.empty() ? save + "/m0.xml" : list);
  p2sp::set_config_value(p2sp::k_config_max_download_speed, limit);
  if (!peer_threshold.empty())
    p2sp::set_config_value(p2sp::k_config_min_use_p2p_size, peer_threshold);
  p2sp::set_config_value(p2sp::k_config_engine_dll, engine);

  Forwarder forwarder(engine);
  p2sp::interface_root* root = p2sp::create_root(&forwarder);
  Client client(root);
  forwarder.client = &client;
  if (!root->initialize()) {
    p2sp::release_root(root);
    return 2;
  }
  p2sp::p2sp_error err = p2sp::p2sp_err_ok;
  const p2sp::did id = root->add_task(gid, false, &err);
  if (err != p2sp::p2sp_err_ok) {
    fprintf(stderr, "add: error %d\n", err);
    const std::string why = PartMissingText(err, engine);
    if (!why.empty())
      fprintf(stderr, "%s\n", why.c_str());
    p2sp::release_root(root);
    return 3;
  }
  printf("Downloading game %d:\n", gid);
  p2sp::p2sp_error result = p2sp::p2sp_err_ok;
  if (!client.Wait(timeout, &result) || result != p2sp::p2sp_err_ok) {
    fprintf(stderr, "download failed: %d\n", result);
    const std::string why = PartMissingText(result, engine);
    if (!why.empty())
      fprintf(stderr, "%s\n", why.c_str());
    p2sp::release_root(root);
    return 3;
  }
  p2sp::download d;
  int status = 0;
  if (root->get_download(id, &d)) {
    for (const auto& entry : d.packages_) {
      const base::string16 path = entry.second.save_path_ + entry.second.file_name_;
      const bool match = p2sp::get_file_md5(path) == entry.second.md5_;
      printf("%s %s\n", match ? "ok     " : "WRONG  ", base::UTF16ToUTF8(path).c_str());
      if (!match)
        status = 4;
    }
  }
  root->uninitialize();
  p2sp::release_root(root);
  return status;
}
