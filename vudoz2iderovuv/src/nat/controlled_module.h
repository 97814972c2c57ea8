// controlled_module: a worker that runs on a thread of its own. start() runs
// on_start on the new thread and returns its result; the thread then calls
// work() until a stop is requested, running_ is cleared or work() returns
// false, and on_exit runs however the loop is left (also by an exception).
//
// Hold it by std::shared_ptr: the thread co-owns it until its loop has ended,
// so its owner may let go at any time without freeing what the thread uses.
// start, stop and the owner's release run on the owner's thread; the hooks
// run on the worker thread.
#ifndef NAT_CONTROLLED_MODULE_H_
#define NAT_CONTROLLED_MODULE_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace ql {
namespace nat {

class controlled_module_implement;

class controlled_module : public std::enable_shared_from_this<controlled_module> {
 public:
  // The pause of the default work hook, in milliseconds.
  static const unsigned kDefaultInterval = 1000;

  controlled_module();
  virtual ~controlled_module();
  controlled_module(const controlled_module&) = delete;
  controlled_module& operator=(const controlled_module&) = delete;

  // Starts the thread and waits until on_start has run on it; returns its
  // result (false too when on_start threw or no thread could be started).
  // Called once.
  bool start();
  // Asks the loop to end and waits until it has: true once it has ended,
  // false when |seconds| (0: no limit) ran out first. running_ is left as it
  // is; callers that want the current pass shortened clear it first.
  bool stop(unsigned seconds);
  // The same with a limit in milliseconds (0: no limit).
  bool stop_within(std::chrono::milliseconds limit);

  bool running() const { return running_; }

 protected:
  virtual bool on_start() { return true; }
  virtual void on_exit() {}
  // Sleeps interval_ milliseconds (less when a stop is requested meanwhile)
  // and returns true.
  virtual bool work();

  // Worker thread: waits |duration| unless a stop is requested first; false
  // when one is.
  bool pause(std::chrono::milliseconds duration);
  bool stop_requested() const;

  unsigned interval_;
  // Set by the worker thread to the result of on_start; cleared by whoever
  // ends the worker.
  std::atomic<bool> running_;

 private:
  // The thread body.
  void run();

  const std::unique_ptr<controlled_module_implement> impl_;
  std::thread thread_;
};

}  // namespace nat
}  // namespace ql

#endif  // NAT_CONTROLLED_MODULE_H_
