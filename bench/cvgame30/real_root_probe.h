// What the desktop benchmarks over a real delegate root share: the root made
// as the program makes it but reading a private registry store, and a probe
// thread that measures how long others wait for the root's maps lock while
// the GUI thread works.
#ifndef BENCH_CVGAME30_REAL_ROOT_PROBE_H_
#define BENCH_CVGAME30_REAL_ROOT_PROBE_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/synchronization/lock.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "vudoz2iderovuvdelegate/p2sp_local_reader.h"
#include "vudoz2iderovuvdelegate/p2sp_root.h"

namespace bench {

// Makes |fakes|' application object create a real p2sp::root whose local
// check reads the store file |store|; |*root| holds it while it lives.
inline void UseRealRoot(test::AppWithFakes* fakes, const std::string& store, p2sp::root** root) {
  fakes->services().create_root = [store, root](p2sp::interface_root_delegate* delegate) {
    p2sp::root_options options = p2sp::default_root_options();
    options.local_reader.reset(p2sp::make_registry_local_game_reader(store).release());
    *root = new p2sp::root(delegate, std::move(options));
    return static_cast<p2sp::interface_root*>(*root);
  };
  fakes->services().release_root = [root](p2sp::interface_root* made) {
    *root = nullptr;
    p2sp::release_root(made);
  };
}

// Takes |lock| every 100 us on a thread of its own until Stop, keeping the
// longest wait.
class LockProbe {
 public:
  explicit LockProbe(base::Lock* lock) : lock_(lock), thread_([this] { Run(); }) {}
  ~LockProbe() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
  }
  // Waits until an acquisition of the probe begun after this call is done.
  void WaitForTurn() const {
    const long before = count_.load();
    while (count_.load() <= before + 1)
      std::this_thread::yield();
  }
  // After Stop.
  double max_wait_ms() const { return max_wait_us_ / 1000; }

 private:
  void Run() {
    while (!stop_) {
      const auto before = std::chrono::steady_clock::now();
      lock_->Acquire();
      const auto after = std::chrono::steady_clock::now();
      lock_->Release();
      max_wait_us_ = std::max(
          max_wait_us_, std::chrono::duration<double, std::micro>(after - before).count());
      ++count_;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

  base::Lock* const lock_;
  std::atomic<bool> stop_{false};
  double max_wait_us_ = 0;  // the probe thread's until Stop
  std::atomic<long> count_{0};
  std::thread thread_;
};

}  // namespace bench

#endif  // BENCH_CVGAME30_REAL_ROOT_PROBE_H_
