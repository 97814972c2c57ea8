/*
 * Tests Bind and Closure: which targets and arguments can be bound, how the bound values are
 * stored, and when they are released. Bind returns a holder for reference-counted storage, a
 * Closure takes that storage over, and copies of the closure share it. Free functions report
 * through a global string, while member functions report through their receiver. Small counting
 * types reveal copies and destructions, and the later tests run or drop closures on other threads.
 */
#include "base/bind.h"

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "base/callback.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Shared by the Record functions and cleared by the fixture before each test.
std::string g_log;

void Record0() {
  g_log += "0;";
}
void Record1(int a) {
  g_log += std::to_string(a) + ";";
}
void Record2(int a, int64_t b) {
  g_log += std::to_string(a) + "," + std::to_string(b) + ";";
}
void Record3(int a, int64_t b, float c) {
  g_log += std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) + ";";
}
void Record4(int a, int64_t b, float c, const std::string& d) {
  Record3(a, b, c);
  g_log += d + ";";
}
// Each longer variant calls the one before it, so its output begins with theirs. The parameters
// mix widths, references and values to cover different kinds of bound arguments.
void Record5(int a, int64_t b, float c, const std::string& d, std::string e) {
  Record4(a, b, c, d);
  g_log += e + ";";
}
void Record6(int a, int64_t b, float c, const std::string& d, std::string e, char f) {
  Record5(a, b, c, d, e);
  g_log += std::string(1, f) + ";";
}

int ReturnsValue(int a) {
  g_log += "returns;";
  return a;
}

// Takes a pointer, so copies of the closure all count into the same variable.
void CountCall(std::atomic<int>* calls) {
  calls->fetch_add(1);
}

// Counts how often it is copied, to show that copying closures never copies
// the bound values.
struct CopyCounter {
  explicit CopyCounter(int* copies) : copies(copies) {}
  // With no move constructor declared, moves of a temporary are counted as copies too.
  CopyCounter(const CopyCounter& other) : copies(other.copies) { ++*copies; }
  int* copies;
};

void TakesCopyCounter(const CopyCounter& counter) {}

// Records its own destruction; bound by value, it lives in the storage.
struct Sentinel {
  explicit Sentinel(int* destructions) : destructions(destructions) {}
  Sentinel(const Sentinel& other) : destructions(other.destructions) {}
  ~Sentinel() {
    if (alive)
      ++*destructions;
  }
  // The moved-from object is marked dead so that its destructor does not count. One value handed
  // through several moves is thus counted once, when its last holder goes.
  Sentinel(Sentinel&& other) : destructions(other.destructions) { other.alive = false; }
  int* destructions;
  bool alive = true;
};

void TakesSentinel(const Sentinel&) {}

enum Colour { RED, GREEN };

struct Record {
  int id;
  std::string name;
};

class Receiver {
 public:
  void Method1() { log_ += "m1;"; }
  void Method2(int a) { log_ += "m2:" + std::to_string(a) + ";"; }
  void Method3(int64_t a, Colour c) {
    log_ += "m3:" + std::to_string(a) + "," + std::to_string(c) + ";";
  }
  void Method4(const std::string& text, Record record, float f) {
    log_ += "m4:" + text + "," + std::to_string(record.id) + record.name + "," +
            std::to_string(f) + ";";
  }
  void Method6(int a, int b, int c, int d, const std::string& e) {
    log_ += "m6:" + std::to_string(a + b + c + d) + e + ";";
  }
  // Returns a value and is const, so binding it covers both a discarded result and a const
  // receiver. It counts its calls separately because it does not write to the log.
  int ConstMethod() const {
    ++const_calls_;
    return 7;
  }

  const std::string& log() const { return log_; }
  int const_calls() const { return const_calls_; }

 private:
  std::string log_;
  mutable int const_calls_ = 0;
};

class BindTest : public testing::Test {
 protected:
  void SetUp() override { g_log.clear(); }
};

TEST_F(BindTest, FunctionsWithZeroToSixBoundValues) {
  // Each holder returned by Bind is converted to a Closure here. The value 1 << 40 does not fit in
  // 32 bits and would show up any narrowing in the storage.
  Closure calls[] = {
      Bind(&Record0),
      Bind(&Record1, 1),
      Bind(&Record2, 2, int64_t(1) << 40),
      Bind(&Record3, 3, int64_t(-3), 0.5f),
      Bind(&Record4, 4, int64_t(4), 1.5f, std::string("four")),
      Bind(&Record5, 5, int64_t(5), 2.5f, std::string("five"), std::string("V")),
      Bind(&Record6, 6, int64_t(6), 3.5f, std::string("six"), std::string("VI"), 'x'),
  };
  for (const Closure& call : calls)
    call.Run();
  EXPECT_EQ(
      "0;1;2,1099511627776;3,-3,0.500000;4,4,1.500000;four;"
      "5,5,2.500000;five;V;6,6,3.500000;six;VI;x;",
      g_log);
}

TEST_F(BindTest, StorageTypesAreNamedByBoundValueCount) {
  // Checked at compile time. The receiver of a member function counts as a bound value, so a
  // method with one argument uses InvokerStorage2. The null pointers are harmless because decltype
  // does not evaluate its operand.
  static_assert(std::is_same<decltype(Bind(&Record1, 1)),
                             internal::InvokerStorageHolder<
                                 internal::InvokerStorage1<void (*)(int), int> > >::value,
                "");
  typedef void (*ExitFunc)(void*);
  static_assert(std::is_same<decltype(Bind(ExitFunc(), static_cast<void*>(NULL))),
                             internal::InvokerStorageHolder<
                                 internal::InvokerStorage1<ExitFunc, void*> > >::value,
                "");
  static_assert(
      std::is_same<
          decltype(Bind(&Receiver::Method2, Unretained(static_cast<Receiver*>(NULL)), 1)),
          internal::InvokerStorageHolder<internal::InvokerStorage2<
              void (Receiver::*)(int), internal::UnretainedWrapper<Receiver>, int> > >::
          value,
      "");
}

TEST_F(BindTest, ResultOfTheTargetIsDiscarded) {
  Closure call = Bind(&ReturnsValue, 3);
  call.Run();
  EXPECT_EQ("returns;", g_log);
}

TEST_F(BindTest, MemberFunctionsThroughUnretained) {
  // Unretained holds no reference, so the receiver has to outlive every run of these closures.
  Receiver receiver;
  Record record = {9, "rec"};
  Closure calls[] = {
      Bind(&Receiver::Method1, Unretained(&receiver)),
      Bind(&Receiver::Method2, Unretained(&receiver), -2),
      Bind(&Receiver::Method3, Unretained(&receiver), int64_t(1) << 33, GREEN),
      Bind(&Receiver::Method4, Unretained(&receiver), "text", record, 0.25f),
      Bind(&Receiver::Method6, Unretained(&receiver), 1, 2, 3, 4, std::string("!")),
      Bind(&Receiver::ConstMethod, Unretained(static_cast<const Receiver*>(&receiver))),
  };
  // The record was copied when it was bound, so the log below still shows "rec".
  record.name = "changed after binding";
  for (const Closure& call : calls)
    call.Run();
  EXPECT_EQ("m1;m2:-2;m3:8589934592,1;m4:text,9rec,0.250000;m6:10!;", receiver.log());
  EXPECT_EQ(1, receiver.const_calls());
}

TEST_F(BindTest, CharPointerBecomesStringWhenTheCallRuns) {
  Receiver receiver;
  char text[] = "first";
  const char* pointer = text;
  // The pointer itself is bound, not the characters, so the buffer must stay valid until the
  // closure runs.
  Closure call =
      Bind(&Receiver::Method4, Unretained(&receiver), pointer, Record{1, ""}, 0.f);
  text[0] = 'F';  // The text is read only when the call runs.
  call.Run();
  EXPECT_EQ("m4:First,1,0.000000;", receiver.log());
}

TEST_F(BindTest, RunningDoesNotConsumeTheClosure) {
  std::atomic<int> calls(0);
  Closure call = Bind(&CountCall, &calls);
  call.Run();
  call.Run();
  Closure copy = call;
  copy.Run();
  EXPECT_EQ(3, calls);
  EXPECT_FALSE(call.is_null());
}

TEST_F(BindTest, CopiesShareOneStorageDeletedAfterTheLastCopy) {
  int destructions = 0;
  int copies = 0;
  {
    // Allocated on the heap so that each closure can be destroyed at a chosen moment while the
    // others live on.
    Closure* original = new Closure(Bind(&TakesSentinel, Sentinel(&destructions)));
    Closure* copy1 = new Closure(*original);
    Closure copy2 = *copy1;
    EXPECT_TRUE(original->Equals(copy2));

    delete original;
    EXPECT_EQ(0, destructions);
    delete copy1;
    EXPECT_EQ(0, destructions);
    copy2.Run();
  }
  EXPECT_EQ(1, destructions);

  Closure counted = Bind(&TakesCopyCounter, CopyCounter(&copies));
  // Binding may copy the value, so the count is taken afterwards; copying and running the closure
  // must not raise it.
  int copies_after_bind = copies;
  Closure a = counted;
  Closure b = a;
  a.Run();
  EXPECT_EQ(copies_after_bind, copies);
}

TEST_F(BindTest, HolderIsLeftEmptyByTheClosure) {
  auto holder = Bind(&Record1, 5);
  EXPECT_TRUE(holder.invoker_storage_->HasOneRef());
  // The conversion moves the storage out of the holder, which therefore cannot supply a second
  // closure.
  Closure call(holder);
  EXPECT_EQ(NULL, holder.invoker_storage_.get());
  call.Run();
  EXPECT_EQ("5;", g_log);

  // A holder never turned into a closure frees its storage.
  int destructions = 0;
  Bind(&TakesSentinel, Sentinel(&destructions));
  EXPECT_EQ(1, destructions);
}

TEST_F(BindTest, EmptyResetAndEquality) {
  Closure empty;
  EXPECT_TRUE(empty.is_null());
  EXPECT_TRUE(empty.Equals(Closure()));

  Closure a = Bind(&Record1, 1);
  Closure b = Bind(&Record1, 1);
  Closure a_copy = a;
  // Equality compares the shared storage, not the target and its arguments, so two identical
  // bindings differ.
  EXPECT_FALSE(a.Equals(b));
  EXPECT_TRUE(a.Equals(a_copy));

  // Drops only this closure's reference to the storage.
  a.Reset();
  EXPECT_TRUE(a.is_null());
  EXPECT_TRUE(a.Equals(empty));
  a_copy.Run();  // The copy keeps the storage alive.
  EXPECT_EQ("1;", g_log);

  Closure moved = std::move(b);
  EXPECT_TRUE(b.is_null());
  EXPECT_FALSE(moved.is_null());
}

// A minimal worker: closures queued from one thread run on another.
class Worker {
 public:
  // The thread starts at once and uses the mutex, the condition and the queue, so thread_ is
  // declared last and constructed after them.
  Worker() : thread_([this] { Loop(); }) {}
  ~Worker() {
    // A null closure is the stop signal. It joins the end of the queue, so tasks posted earlier
    // run before the thread exits.
    Post(Closure());
    thread_.join();
  }

  void Post(const Closure& task) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(task);
    ready_.notify_one();
  }

 private:
  void Loop() {
    for (;;) {
      // Declared inside the loop so that the worker's reference is released after each run instead
      // of being held while it waits.
      Closure task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers spurious wake-ups and tasks queued before the wait began.
        ready_.wait(lock, [this] { return !queue_.empty(); });
        task = queue_.front();
        queue_.pop_front();
      }
      if (task.is_null())
        return;
      // Runs outside the lock, so other threads can post in the meantime.
      task.Run();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Closure> queue_;
  std::thread thread_;
};

class ThreadRecorder {
 public:
  // Uses no lock: the worker is the only writer, and the test reads the fields after joining it.
  void Note(const std::string& text, int value) {
    log_ += text + std::to_string(value) + ";";
    thread_ = std::this_thread::get_id();
  }
  std::string log_;
  std::thread::id thread_;
};

TEST_F(BindTest, ClosuresRunOnAnotherThread) {
  ThreadRecorder recorder;
  int destructions = 0;
  {
    Worker worker;
    for (int i = 0; i < 3; ++i)
      worker.Post(
          Bind(&ThreadRecorder::Note, Unretained(&recorder), std::string("n"), i));
    worker.Post(Bind(&TakesSentinel, Sentinel(&destructions)));
  }  // Joins the worker before the recorder goes.
  EXPECT_EQ("n0;n1;n2;", recorder.log_);
  EXPECT_NE(std::this_thread::get_id(), recorder.thread_);
  EXPECT_EQ(1, destructions);
}

TEST_F(BindTest, CopiesDroppedOnManyThreadsDeleteTheStorageOnce) {
  int destructions = 0;
  {
    Closure shared = Bind(&TakesSentinel, Sentinel(&destructions));
    std::thread threads[4];
    for (std::thread& thread : threads) {
      // Captures by value, so each thread owns a closure and copies it 10000 times. The reference
      // count is thereby changed from four threads at once.
      thread = std::thread([shared] {
        for (int i = 0; i < 10000; ++i) {
          Closure copy = shared;
          copy.Run();
        }
      });
    }
    for (std::thread& thread : threads)
      thread.join();
    // The local closure still holds the storage, whatever the threads have released.
    EXPECT_EQ(0, destructions);
  }
  EXPECT_EQ(1, destructions);
}

class CountedReceiver : public RefCountedThreadSafe<CountedReceiver> {
 public:
  void Touch() { ++touches; }
  int touches = 0;

 private:
  // The destructor is private, so the object can be deleted only through its reference count.
  friend class RefCountedThreadSafe<CountedReceiver>;
  ~CountedReceiver() {}
};

TEST_F(BindTest, CountedReceiverIsKeptAliveByTheClosure) {
  scoped_refptr<CountedReceiver> receiver(new CountedReceiver);
  // Passing a scoped_refptr instead of Unretained makes the closure hold a reference of its own,
  // which Reset gives back.
  Closure call = Bind(&CountedReceiver::Touch, receiver);
  EXPECT_FALSE(receiver->HasOneRef());
  call.Run();
  EXPECT_EQ(1, receiver->touches);
  call.Reset();
  EXPECT_TRUE(receiver->HasOneRef());
}

}  // namespace
}  // namespace base
