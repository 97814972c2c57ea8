/*
 * Checks when reference-counted objects die, using objects whose destructors bump a counter that
 * the test owns. scoped_refptr takes and drops the references, and each lifetime test reads the
 * counter around the moment the last reference goes. The closing tests call the counting and
 * compare-and-swap primitives directly on plain integers, where the return values matter as much
 * as the stored ones.
 */
#include "base/ref_counted.h"

#include <atomic>
#include <thread>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/atomicops.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// The private destructor with the base as friend means only the final release can delete the
// object; a stack instance would not compile. The counter is atomic because that release may run
// on any thread, and it must outlive the object.
class Counted : public RefCountedThreadSafe<Counted> {
 public:
  explicit Counted(std::atomic<int>* deletions) : deletions_(deletions) {}

 private:
  friend class RefCountedThreadSafe<Counted>;
  ~Counted() { deletions_->fetch_add(1); }

  std::atomic<int>* deletions_;
};

class SingleThreadCounted : public RefCounted<SingleThreadCounted> {
 public:
  explicit SingleThreadCounted(int* deletions) : deletions_(deletions) {}

 private:
  friend class RefCounted<SingleThreadCounted>;
  ~SingleThreadCounted() { ++*deletions_; }

  int* deletions_;
};

TEST(RefCountedTest, LastReleaseDeletesOnce) {
  int deletions = 0;
  {
    scoped_refptr<SingleThreadCounted> first(new SingleThreadCounted(&deletions));
    EXPECT_TRUE(first->HasOneRef());
    {
      scoped_refptr<SingleThreadCounted> second = first;
      EXPECT_FALSE(first->HasOneRef());
    }
    EXPECT_TRUE(first->HasOneRef());
    EXPECT_EQ(0, deletions);
  }
  EXPECT_EQ(1, deletions);
}

TEST(RefCountedTest, AssignmentTakesNewBeforeReleasingOld) {
  std::atomic<int> deletions(0);
  Counted* a = new Counted(&deletions);
  Counted* b = new Counted(&deletions);
  scoped_refptr<Counted> ref(a);
  ref = a;  // Self-assignment keeps the object.
  EXPECT_EQ(0, deletions);
  EXPECT_TRUE(a->HasOneRef());

  // Dropping the only reference to a deletes it here, so a must not be used after this line.
  ref = b;
  EXPECT_EQ(1, deletions);
  EXPECT_EQ(b, ref.get());

  ref = NULL;
  EXPECT_EQ(2, deletions);
}

TEST(RefCountedTest, SwapExchangesWithoutCounting) {
  std::atomic<int> deletions(0);
  scoped_refptr<Counted> a(new Counted(&deletions));
  scoped_refptr<Counted> b;
  Counted* raw = a.get();
  a.swap(b);
  EXPECT_EQ(NULL, a.get());
  EXPECT_EQ(raw, b.get());
  EXPECT_TRUE(raw->HasOneRef());

  Counted* plain = NULL;
  // The reference now sits in a bare pointer that will not release it.
  b.swap(&plain);
  EXPECT_EQ(raw, plain);
  EXPECT_EQ(NULL, b.get());
  b.swap(&plain);  // Give the reference back so it is released.
  EXPECT_EQ(0, deletions);
}

TEST(RefCountedTest, ReferencesTakenAndDroppedAcrossThreads) {
  const int kThreads = 4;
  const int kCopies = 10000;
  std::atomic<int> deletions(0);
  {
    scoped_refptr<Counted> shared(new Counted(&deletions));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Capturing by copy gives each thread a reference of its own, on top of the 10000 it takes
      // and drops in the loop.
      threads.emplace_back([shared] {
        for (int i = 0; i < kCopies; ++i) {
          scoped_refptr<Counted> copy(shared);
        }
      });
    }
    // The count is only settled after the joins; before them a thread could still hold a
    // reference.
    for (std::thread& thread : threads)
      thread.join();
    EXPECT_TRUE(shared->HasOneRef());
    EXPECT_EQ(0, deletions);
  }
  EXPECT_EQ(1, deletions);
}

TEST(RefCountedTest, LastReleaseOnAnotherThreadDeletes) {
  std::atomic<int> deletions(0);
  scoped_refptr<Counted> ref(new Counted(&deletions));
  // The move leaves ref empty, so the assignment inside the thread drops the sole reference there.
  // Joining first makes the counter ready to read.
  std::thread([moved = std::move(ref)]() mutable { moved = NULL; }).join();
  EXPECT_EQ(1, deletions);
}

TEST(AtomicRefCountTest, IncreaseAndDecreaseReportWhetherStillHeld) {
  AtomicRefCount count = 0;
  EXPECT_TRUE(AtomicRefCountIsZero(&count));
  AtomicRefCountInc(&count);
  EXPECT_TRUE(AtomicRefCountIsOne(&count));
  AtomicRefCountIncN(&count, 3);
  EXPECT_EQ(4, count);
  // 4 - 2 leaves 2 and the next decrement leaves 1, both still held; the last one reaches 0 and
  // reports false.
  EXPECT_TRUE(AtomicRefCountDecN(&count, 2));
  EXPECT_TRUE(AtomicRefCountDec(&count));
  EXPECT_FALSE(AtomicRefCountDec(&count));
  EXPECT_TRUE(AtomicRefCountIsZero(&count));
}

TEST(AtomicOpsTest, CompareAndSwapReturnsPreviousValue) {
  subtle::Atomic32 value = 0;
  EXPECT_EQ(0, subtle::NoBarrier_CompareAndSwap(&value, 0, 1));
  EXPECT_EQ(1, value);
  // The value found is 1, not the expected 0, so 2 is not stored.
  EXPECT_EQ(1, subtle::Acquire_CompareAndSwap(&value, 0, 2));  // No swap.
  EXPECT_EQ(1, subtle::NoBarrier_Load(&value));
  EXPECT_EQ(1, subtle::Acquire_CompareAndSwap(&value, 1, 2));
  EXPECT_EQ(2, value);

  subtle::AtomicWord word = 0;
  int target = 0;
  subtle::AtomicWord pointer = reinterpret_cast<subtle::AtomicWord>(&target);
  EXPECT_EQ(0, subtle::Acquire_CompareAndSwap(&word, 0, 1));
  subtle::NoBarrier_Store(&word, pointer);
  EXPECT_EQ(pointer, subtle::NoBarrier_Load(&word));

  subtle::NoBarrier_Store(&value, 40);
  // Increments return the new value: 40 + 5 is 45, then 45 - 1 is 44.
  EXPECT_EQ(45, subtle::NoBarrier_AtomicIncrement(&value, 5));
  EXPECT_EQ(44, subtle::Barrier_AtomicIncrement(&value, -1));
}

}  // namespace
}  // namespace base
