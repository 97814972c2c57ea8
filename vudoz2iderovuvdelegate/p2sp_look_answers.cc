/*
 * Carries keyed answers from a child process to its parent over a descriptor. The parent side
 * spawns the child and hands the descriptor to a detached thread, which passes on one answer at a
 * time and finally ends the child. The child side shares the items among worker threads and writes
 * each result as a head followed by its bytes. Both sides must agree on that layout and on the
 * size limit.
 */
#include "vudoz2iderovuvdelegate/p2sp_look_answers.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/logging.h"
#include "base/threading/platform_thread.h"
#include "platform/descriptor_io.h"
#include "platform/look_program.h"

namespace p2sp {

namespace {

// Reads the answers on |fd| with |reader| until their end, then reaps
// |child|.
void ReadAnswers(pid_t child, int fd, const look_answer_reader& reader) {
  base::PlatformThread::SetName(reader.thread_name);
  bool whole = true;
  for (;;) {
    uint32_t head[2];
    if (!platform::ReadAll(fd, head, sizeof(head)))
      break;
    // Both checks come before the allocation, so a size above the limit never reserves memory.
    if (head[1] > reader.max_bytes || (reader.expects && !reader.expects(head[0]))) {
      whole = false;
      break;
    }
    std::string bytes(head[1], '\0');
    if (!platform::ReadAll(fd, &bytes[0], bytes.size()) || !reader.take(head[0], bytes)) {
      whole = false;
      break;
    }
  }
  // The child is ended before ended() runs, so that callback may rely on it being gone.
  platform::EndLookProgram(child, fd, whole);
  reader.ended();
}

}  // namespace

bool start_look_program_answers(const std::vector<std::string>& arguments,
                                const char* what,
                                look_answer_reader reader) {
  int answer_fd = -1;
  const pid_t child = platform::SpawnLookProgram(
      arguments, platform::LookProgramStreams::kNull, &answer_fd);
  if (child < 0) {
    // Logging may change errno, so it is saved first and restored for the caller.
    const int error = errno;
    LOG(ERROR) << "the look program for " << what
               << " could not be started: " << strerror(error);
    errno = error;
    return false;
  }
  try {
    std::thread([child, answer_fd, reader = std::move(reader)] {
      ReadAnswers(child, answer_fd, reader);
    }).detach();
  } catch (const std::system_error& error) {
    LOG(ERROR) << "no thread for the look program's answers: " << error.what();
    // The child is already running at this point and must be ended here, as no thread will do it.
    // errno is set afterwards because ending the child may change it.
    platform::EndLookProgram(child, answer_fd, /*answered=*/false);
    errno = EAGAIN;
    return false;
  }
  return true;
}

int write_look_answers(size_t count,
                       size_t max_threads,
                       uint32_t max_bytes,
                       const std::function<look_answer(size_t item)>& answer) {
  std::mutex mutex;
  size_t next = 0;      // guarded by mutex
  bool written = true;  // guarded by mutex
  auto work = [&] {
    for (;;) {
      size_t item;
      {
        std::lock_guard<std::mutex> hold(mutex);
        if (next == count)
          return;
        item = next++;
      }
      // Runs without the mutex, so a slow item does not stop other threads from claiming or
      // writing theirs.
      const look_answer made = answer(item);
      const uint32_t head[2] = {made.key, static_cast<uint32_t>(made.bytes.size())};
      // Head and bytes go out under one hold; otherwise two answers could interleave and the
      // reader would take one's bytes for the other's head. After a failure the remaining items
      // are still made but not written.
      std::lock_guard<std::mutex> hold(mutex);
      written = written && made.bytes.size() <= max_bytes &&
                platform::WriteAll(platform::kLookAnswerDescriptor, head, sizeof(head)) &&
                platform::WriteAll(platform::kLookAnswerDescriptor, made.bytes.data(),
                                   made.bytes.size());
    }
  };
  std::vector<std::thread> threads;
  // No more threads than items: 3 items with a limit of 8 start 3. The joins below are needed
  // because the workers use this function's locals.
  for (size_t i = 0; i < std::min(count, max_threads); ++i)
    threads.emplace_back(work);
  for (std::thread& thread : threads)
    thread.join();
  return written ? 0 : 1;
}

}  // namespace p2sp
