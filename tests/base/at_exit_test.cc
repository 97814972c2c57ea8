/*
 * Exercises AtExitManager, which keeps callbacks and closures and runs them when it is destroyed
 * or when ProcessCallbacksNow is called. Callbacks append short words to a shared string, so its
 * final text shows which ones ran and in what order. Most managers live in an inner block, because
 * the end of that block is what triggers the callbacks. The last fixture turns debug checks on and
 * captures their messages to show how misuse is reported.
 */
#include "base/at_exit.h"

#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/logging.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Written by the callbacks and cleared by the fixture before each test.
std::string g_order;

// The registration signature takes a void pointer, hence the const_cast on string literals at the
// call sites; the text is only read.
void Append(void* text) {
  g_order += static_cast<const char*>(text);
}

// Registers "inner" while running, then notes itself.
void RegisterWhileRunning(void* text) {
  g_order += static_cast<const char*>(text);
  AtExitManager::RegisterCallback(&Append, const_cast<char*>("inner;"));
}

// Records its destruction, to show whether a dropped closure was released.
struct Sentinel {
  // Each copy shares the counter, and declaring the copy constructor leaves the type without a
  // move constructor. A temporary and the copy bound from it therefore count as two destructions.
  explicit Sentinel(int* destructions) : destructions(destructions) {}
  Sentinel(const Sentinel& other) = default;
  ~Sentinel() { ++*destructions; }
  int* destructions;
};

void TakesSentinel(const Sentinel&) {
  g_order += "sentinel;";
}

class AtExitTest : public testing::Test {
 protected:
  void SetUp() override { g_order.clear(); }
};

TEST_F(AtExitTest, NewestRunsFirstEachOnce) {
  {
    AtExitManager manager;
    AtExitManager::RegisterCallback(&Append, const_cast<char*>("first;"));
    AtExitManager::RegisterCallback(&Append, const_cast<char*>("second;"));
    // Tasks and callbacks share one stack, so this closure runs before the two plain callbacks
    // registered earlier.
    AtExitManager::RegisterTask(Bind(&Append, const_cast<char*>("third;")));
    EXPECT_EQ("", g_order);
  }
  EXPECT_EQ("third;second;first;", g_order);
}

TEST_F(AtExitTest, NullCallbackIsIgnored) {
  {
    AtExitManager manager;
    AtExitManager::RegisterCallback(&Append, const_cast<char*>("kept;"));
    AtExitManager::RegisterCallback(NULL, NULL);
  }
  EXPECT_EQ("kept;", g_order);
}

TEST_F(AtExitTest, ProcessCallbacksNowRunsAndForgets) {
  AtExitManager manager;
  AtExitManager::RegisterCallback(&Append, const_cast<char*>("a;"));
  AtExitManager::ProcessCallbacksNow();
  EXPECT_EQ("a;", g_order);
  // The first call emptied the stack, so this one adds nothing, yet the manager still accepts the
  // registration that follows.
  AtExitManager::ProcessCallbacksNow();
  EXPECT_EQ("a;", g_order);
  AtExitManager::RegisterCallback(&Append, const_cast<char*>("b;"));
  AtExitManager::ProcessCallbacksNow();
  EXPECT_EQ("a;b;", g_order);
}

TEST_F(AtExitTest, RegisteringWithoutManagerNeitherRunsNorKeeps) {
  int destructions = 0;
  {
    Sentinel sentinel(&destructions);
    AtExitManager::RegisterTask(Bind(&TakesSentinel, sentinel));
  }
  // The local and the bound copy are both gone: nothing holds the closure.
  EXPECT_EQ(2, destructions);
  AtExitManager::RegisterCallback(&Append, const_cast<char*>("dropped;"));
  AtExitManager::ProcessCallbacksNow();
  { AtExitManager manager; }
  // The fresh manager ran nothing either, so work registered while no manager existed is not saved
  // up for a later one.
  EXPECT_EQ("", g_order);
}

TEST_F(AtExitTest, CallbackRegisteringAnotherRunsItAfterItselfOnce) {
  {
    AtExitManager manager;
    AtExitManager::RegisterCallback(&Append, const_cast<char*>("first;"));
    // This callback is on top and runs first. It pushes "inner;" above "first;", so the new entry
    // is taken next, before the older one.
    AtExitManager::RegisterCallback(&RegisterWhileRunning, const_cast<char*>("outer;"));
  }
  EXPECT_EQ("outer;inner;first;", g_order);
}

TEST_F(AtExitTest, SecondManagerReplacesTheFirst) {
  {
    AtExitManager first;
    AtExitManager::RegisterCallback(&Append, const_cast<char*>("to-first;"));
    {
      // The newer manager becomes the current one and receives the registrations. Its destruction
      // runs its own callback and leaves no manager current; the first is not reinstated.
      AtExitManager second;
      AtExitManager::RegisterCallback(&Append, const_cast<char*>("to-second;"));
    }
    EXPECT_EQ("to-second;", g_order);

    // No manager is current any more: this registration is dropped.
    int destructions = 0;
    AtExitManager::RegisterTask(Bind(&TakesSentinel, Sentinel(&destructions)));
    EXPECT_EQ(2, destructions);
  }
  // The first manager found no current manager and ran none of its work.
  EXPECT_EQ("to-second;", g_order);

  // The process is usable again with a fresh manager.
  {
    AtExitManager again;
    AtExitManager::RegisterCallback(&Append, const_cast<char*>("again;"));
  }
  EXPECT_EQ("to-second;again;", g_order);
}

TEST_F(AtExitTest, RegistrationsFromManyThreadsAllRun) {
  const int kThreads = 4;
  const int kPerThread = 250;
  // A plain int is enough: the threads only pass its address along, and the increments happen on
  // this thread when the manager is destroyed, after the joins.
  int runs = 0;
  {
    AtExitManager manager;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&runs] {
        for (int i = 0; i < kPerThread; ++i) {
          AtExitManager::RegisterCallback(
              [](void* count) { ++*static_cast<int*>(count); }, &runs);
        }
      });
    }
    for (std::thread& thread : threads)
      thread.join();
    EXPECT_EQ(0, runs);
  }
  EXPECT_EQ(kThreads * kPerThread, runs);
}

// Lets the plain handler function reach the messages of the running fixture; it is valid only
// between SetUp and TearDown.
std::vector<std::string>* g_messages = NULL;

bool CaptureLine(int severity,
                 const char* file,
                 int line,
                 size_t message_start,
                 const std::string& text) {
  // Cuts off the log prefix and keeps the message itself.
  g_messages->push_back(text.substr(message_start));
  return true;
}

// Switches debug checks on and collects their messages instead of writing them.
class AtExitDebugCheckTest : public AtExitTest {
 protected:
  void SetUp() override {
    AtExitTest::SetUp();
    // The order matters: CaptureLine uses this pointer, so it is set before the handler is
    // installed, and the checks are enabled last. TearDown undoes the steps in reverse.
    g_messages = &messages_;
    saved_handler_ = logging::GetLogLineHandler();
    logging::SetLogLineHandler(&CaptureLine);
    logging::g_dcheck_state = logging::ENABLE_DCHECK;
  }
  void TearDown() override {
    logging::g_dcheck_state = logging::DISABLE_DCHECK;
    logging::SetLogLineHandler(saved_handler_);
    g_messages = NULL;
  }

  bool Logged(const std::string& text) const {
    for (const std::string& message : messages_) {
      // A substring match, so that a caller may leave out the "Check failed" part.
      if (message.find(text) != std::string::npos)
        return true;
    }
    return false;
  }

  std::vector<std::string> messages_;
  logging::LogLineHandlerFunction saved_handler_ = NULL;
};

TEST_F(AtExitDebugCheckTest, MisuseIsReported) {
  // A failed check is logged and execution carries on, so the callback is still dropped, as the
  // empty g_order at the end confirms.
  AtExitManager::RegisterCallback(&Append, const_cast<char*>("dropped;"));
  EXPECT_TRUE(
      Logged("Check failed: false. Tried to RegisterCallback without an AtExitManager"));
  AtExitManager::ProcessCallbacksNow();
  EXPECT_TRUE(Logged("Tried to ProcessCallbacksNow without an AtExitManager"));

  {
    AtExitManager first;
    {
      AtExitManager second;
      EXPECT_TRUE(Logged("Check failed: !g_top_manager. "));
    }
    // Empties the list after the second manager has gone, so that the message expected below can
    // only come from the first manager's destructor.
    messages_.clear();
  }
  EXPECT_TRUE(Logged("Tried to ~AtExitManager without an AtExitManager"));
  EXPECT_EQ("", g_order);
}

}  // namespace
}  // namespace base
