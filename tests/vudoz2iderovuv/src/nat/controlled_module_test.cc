// The worker base: the start hand-shake on the worker thread, stops with and
// without a limit, a start-up hook that declines or throws, a work hook that
// throws, and a worker that outlives its owner's reference.

#include "nat/controlled_module.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "gtest/gtest.h"

namespace {

using ql::nat::controlled_module;

// What the hooks saw, shared with the test thread and outliving the worker.
struct Record {
  // Guards the fields below, which the worker thread changes while the test waits on them.
  std::mutex mutex;
  std::condition_variable changed;
  std::thread::id start_thread;
  int starts = 0;
  int works = 0;
  int exits = 0;
  bool destroyed = false;
  // While false, work() waits in the hook.
  bool open = true;

  template <typename Predicate>
  bool WaitUntil(Predicate predicate) {
    // The predicate runs with the mutex held, so it must not call Change() or lock again. After 20
    // seconds the result is false, so a stuck worker fails the test instead of hanging it.
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), predicate);
  }
  // Applies a change under the lock and notifies after releasing it, so a woken thread does not
  // run straight into a held mutex.
  void Change(const std::function<void()>& change) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      change();
    }
    changed.notify_all();
  }
};

// Reports each hook to the shared Record and fails where the constructor arguments say.
class TestModule : public controlled_module {
 public:
  enum class Start { kAccept, kDecline, kThrow };

  TestModule(std::shared_ptr<Record> record, Start start, bool throw_in_work = false)
      : record_(std::move(record)), start_(start), throw_in_work_(throw_in_work) {
    interval_ = 1;
  }
  ~TestModule() override {
    // record_ is still alive in the destructor's body, and the test's own reference keeps the
    // Record for reading afterwards.
    record_->Change([this] { record_->destroyed = true; });
  }

 protected:
  bool on_start() override {
    // Recorded before the outcome is chosen, so a start that throws or declines is counted too.
    record_->Change([this] {
      record_->start_thread = std::this_thread::get_id();
      ++record_->starts;
    });
    if (start_ == Start::kThrow)
      throw std::runtime_error("start");
    return start_ == Start::kAccept;
  }
  bool work() override {
    // Counted before the throw and before the wait, so a test can see that the hook was entered
    // while it is still held there.
    record_->Change([this] { ++record_->works; });
    if (throw_in_work_)
      throw std::runtime_error("work");
    std::unique_lock<std::mutex> lock(record_->mutex);
    // Waiting gives up the mutex, which lets the test set open through Change().
    record_->changed.wait(lock, [this] { return record_->open; });
    // Released before the base hook runs, so the Record is not locked for as long as that takes.
    lock.unlock();
    return controlled_module::work();
  }
  void on_exit() override {
    record_->Change([this] { ++record_->exits; });
  }

 private:
  std::shared_ptr<Record> record_;
  const Start start_;
  const bool throw_in_work_;
};

TEST(ControlledModuleTest, StartRunsTheStartHookOnTheWorkerThreadThenLoops) {
  auto record = std::make_shared<Record>();
  auto module = std::make_shared<TestModule>(record, TestModule::Start::kAccept);
  EXPECT_TRUE(module->start());
  EXPECT_TRUE(module->running());
  // start() returns after the start hook has given its answer, so the thread id is already set.
  EXPECT_NE(std::this_thread::get_id(), record->start_thread);
  // A second call shows that the loop goes round and does not end after one pass.
  EXPECT_TRUE(record->WaitUntil([&] { return record->works >= 2; }));
  EXPECT_TRUE(module->stop(0));
  EXPECT_EQ(1, record->exits);
  EXPECT_EQ(1, record->starts);
}

TEST(ControlledModuleTest, AStopWithALimitSaysWhetherTheLoopHasEnded) {
  auto record = std::make_shared<Record>();
  // Set before start(), so that the first work() is sure to be held.
  record->open = false;
  auto module = std::make_shared<TestModule>(record, TestModule::Start::kAccept);
  ASSERT_TRUE(module->start());
  // The hook must have been entered first: a stop that came earlier could end the loop before any
  // work, and the limited stop would then succeed.
  ASSERT_TRUE(record->WaitUntil([&] { return record->works == 1; }));
  // The work hook holds the loop.
  EXPECT_FALSE(module->stop_within(std::chrono::milliseconds(10)));
  EXPECT_EQ(0, record->exits);
  record->Change([&] { record->open = true; });
  EXPECT_TRUE(module->stop(1));
  EXPECT_EQ(1, record->exits);
  // The request of the stop that timed out stays in force: once let go, the loop ends without
  // another work().
  EXPECT_EQ(1, record->works);
  // Once ended, any stop returns at once.
  EXPECT_TRUE(module->stop_within(std::chrono::milliseconds(1)));
}

TEST(ControlledModuleTest, AStartHookThatDeclinesOrThrowsRunsTheEndSteps) {
  for (TestModule::Start start :
       {TestModule::Start::kDecline, TestModule::Start::kThrow}) {
    SCOPED_TRACE(start == TestModule::Start::kThrow ? "throws" : "declines");
    auto record = std::make_shared<Record>();
    auto module = std::make_shared<TestModule>(record, start);
    EXPECT_FALSE(module->start());
    EXPECT_FALSE(module->running());
    // Waited for because start() may report the failure before the worker thread has reached
    // on_exit().
    EXPECT_TRUE(record->WaitUntil([&] { return record->exits == 1; }));
    // The loop is over: a stop returns at once.
    EXPECT_TRUE(module->stop_within(std::chrono::milliseconds(1)));
    EXPECT_EQ(0, record->works);
  }
}

TEST(ControlledModuleTest, AWorkHookThatThrowsEndsTheLoopWithTheEndSteps) {
  auto record = std::make_shared<Record>();
  auto module = std::make_shared<TestModule>(record, TestModule::Start::kAccept, true);
  // The start itself succeeds; the exception comes from the first work() on the worker thread.
  ASSERT_TRUE(module->start());
  EXPECT_TRUE(record->WaitUntil([&] { return record->exits == 1; }));
  EXPECT_TRUE(module->stop(0));
  // The hook that threw is not tried again.
  EXPECT_EQ(1, record->works);
  EXPECT_EQ(1, record->exits);
  EXPECT_FALSE(module->running());
}

TEST(ControlledModuleTest, TheThreadKeepsTheWorkerAliveAfterItsOwnerLetGo) {
  auto record = std::make_shared<Record>();
  record->open = false;
  auto module = std::make_shared<TestModule>(record, TestModule::Start::kAccept);
  ASSERT_TRUE(module->start());
  ASSERT_TRUE(record->WaitUntil([&] { return record->works == 1; }));
  std::weak_ptr<controlled_module> watched = module;
  // Usable after the reset because the running thread holds its own reference, but only while
  // work() is held.
  controlled_module* raw = module.get();
  module.reset();
  EXPECT_FALSE(watched.expired());
  EXPECT_FALSE(record->destroyed);
  // Asked to stop, the thread ends its loop and lets go last.
  EXPECT_FALSE(raw->stop_within(std::chrono::milliseconds(1)));
  // From here the worker may be destroyed at any moment, so raw is not touched again and the
  // Record is asked instead.
  record->Change([&] { record->open = true; });
  EXPECT_TRUE(record->WaitUntil([&] { return record->destroyed; }));
  // The end steps ran before the object went, and ran once.
  EXPECT_EQ(1, record->exits);
}

}  // namespace
