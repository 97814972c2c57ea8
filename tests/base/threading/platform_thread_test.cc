/*
 * Runs small bodies through PlatformThread and checks what they recorded about the thread they ran
 * on. RecordingBody::Run notes id, names and stack size and sets ran last; the tests read these
 * fields after Join, or poll ran when the thread is detached. Other tests cover failed creation,
 * sleeping and the priority calls, whose log output is captured through a temporary handler.
 */
#include "base/threading/platform_thread.h"

#include <pthread.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "base/logging.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Notes what it saw on the thread that ran it.
class RecordingBody : public ThreadBody {
 public:
  void Run() override {
    id = PlatformThread::CurrentId();
    name_before = PlatformThread::GetName();
    if (name_to_set) {
      PlatformThread::SetName(name_to_set);
      name_after = PlatformThread::GetName();
      char kernel[32] = {};
      pthread_getname_np(pthread_self(), kernel, sizeof(kernel));
      kernel_name = kernel;
    }
    pthread_attr_t attributes;
    // pthread_getattr_np initializes the attributes only on success, so they are read and
    // destroyed only then.
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstacksize(&attributes, &stack_size);
      pthread_attr_destroy(&attributes);
    }
    // Stored last: a detached run is observed through ran alone, and the body may be destroyed as
    // soon as it reads true. The atomic store also makes the plain fields written before it
    // visible to that reader.
    ran = true;
  }

  const char* name_to_set = NULL;
  std::atomic<bool> ran{false};
  PlatformThreadId id = 0;
  // Starts as non-null so that a NULL afterwards proves that GetName returned it.
  const char* name_before = "unset";
  const char* name_after = NULL;
  std::string kernel_name;
  size_t stack_size = 0;
};

TEST(PlatformThreadTest, CreateRunsTheBodyOnAnotherThread) {
  RecordingBody body;
  PlatformThreadHandle handle;
  ASSERT_TRUE(PlatformThread::Create(0, &body, &handle));
  PlatformThread::Join(handle);
  EXPECT_TRUE(body.ran);
  EXPECT_NE(0, body.id);
  EXPECT_NE(PlatformThread::CurrentId(), body.id);
  EXPECT_EQ(static_cast<PlatformThreadId>(syscall(SYS_gettid)),
            PlatformThread::CurrentId());
}

TEST(PlatformThreadTest, StackSizeIsPassedOrDefault) {
  pthread_attr_t defaults;
  size_t default_size = 0;
  ASSERT_EQ(0, pthread_getattr_default_np(&defaults));
  pthread_attr_getstacksize(&defaults, &default_size);
  pthread_attr_destroy(&defaults);

  PlatformThreadHandle handle;
  RecordingBody unsized;
  ASSERT_TRUE(PlatformThread::Create(0, &unsized, &handle));
  PlatformThread::Join(handle);
  EXPECT_EQ(default_size, unsized.stack_size);

  // The C library may add room for thread-local data to a requested size.
  RecordingBody sized;
  ASSERT_TRUE(PlatformThread::Create(65536, &sized, &handle));
  PlatformThread::Join(handle);
  EXPECT_GE(sized.stack_size, 65536u);
  // A size below the default shows that the request was not ignored.
  EXPECT_LT(sized.stack_size, default_size);
}

TEST(PlatformThreadTest, FailedCreationReturnsFalseAndRunsNothing) {
  RecordingBody body;
  PlatformThreadHandle handle;
  // A stack of 2^50 bytes is beyond the 2^47 bytes of user address space usual on x86-64, so it
  // cannot be reserved.
  EXPECT_FALSE(PlatformThread::Create(size_t(1) << 50, &body, &handle));
  EXPECT_FALSE(PlatformThread::CreateDetached(size_t(1) << 50, &body));
  // Gives a thread started by mistake time to set ran before the check.
  PlatformThread::Sleep(10);
  EXPECT_FALSE(body.ran);
}

TEST(PlatformThreadTest, DetachedThreadRuns) {
  RecordingBody body;
  ASSERT_TRUE(PlatformThread::CreateDetached(0, &body));
  // Setting |ran| is the body's last access to itself.
  while (!body.ran)
    PlatformThread::Yield();
}

TEST(PlatformThreadTest, NamesArePerThreadAndVisibleToTools) {
  RecordingBody named;
  named.name_to_set = "worker";
  PlatformThreadHandle handle;
  ASSERT_TRUE(PlatformThread::Create(0, &named, &handle));
  PlatformThread::Join(handle);
  EXPECT_EQ(NULL, named.name_before);
  EXPECT_EQ(named.name_to_set, named.name_after);  // The pointer itself is kept.
  EXPECT_EQ("worker", named.kernel_name);

  // A new thread must start without a name, whatever an earlier one set.
  RecordingBody unnamed;
  ASSERT_TRUE(PlatformThread::Create(0, &unnamed, &handle));
  PlatformThread::Join(handle);
  EXPECT_EQ(NULL, unnamed.name_before);
}

TEST(PlatformThreadTest, LongNamesAreCutForToolsAtACharacterBoundary) {
  // Linux keeps 15 bytes of a thread name plus the null. In the third case 14 letters and a
  // two-byte character make 16, so the cut falls after the 14 letters.
  struct Case {
    const char* name;
    const char* kernel_name;
  } cases[] = {
      {"exactly15-bytes", "exactly15-bytes"},
      {"a-much-longer-thread-name", "a-much-longer-t"},
      // "\u00e9" takes two bytes; the 15th byte would split it.
      {"abcdefghijklmn\u00e9xyz", "abcdefghijklmn"},
  };
  for (const Case& c : cases) {
    RecordingBody body;
    body.name_to_set = c.name;
    PlatformThreadHandle handle;
    ASSERT_TRUE(PlatformThread::Create(0, &body, &handle));
    PlatformThread::Join(handle);
    EXPECT_EQ(c.kernel_name, body.kernel_name) << c.name;
    EXPECT_STREQ(c.name, body.name_after);
  }
}

TEST(PlatformThreadTest, SleepWaitsAtLeastTheTime) {
  auto start = std::chrono::steady_clock::now();
  PlatformThread::Sleep(30);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  PlatformThread::Sleep(0);
  PlatformThread::Yield();
}

// The log handler is a plain function pointer and cannot carry state, so CaptureLine finds its
// target here; it must be set while the handler is installed.
std::string* g_logged = NULL;

bool CaptureLine(int severity,
                 const char* file,
                 int line,
                 size_t message_start,
                 const std::string& text) {
  *g_logged += text.substr(message_start);
  return true;
}

TEST(PlatformThreadTest, PriorityOperations) {
  std::string logged;
  g_logged = &logged;
  logging::LogLineHandlerFunction saved_handler = logging::GetLogLineHandler();
  logging::SetLogLineHandler(&CaptureLine);
  PlatformThread::SetThreadPriority(pthread_self(), kThreadPriority_Normal);
  // The old handler goes back first, since CaptureLine would dereference NULL once g_logged is
  // cleared.
  logging::SetLogLineHandler(saved_handler);
  g_logged = NULL;
  EXPECT_EQ("NOT IMPLEMENTED\n", logged);
  EXPECT_TRUE(PlatformThread::CanIncreaseCurrentThreadPriority());
}

}  // namespace
}  // namespace base
