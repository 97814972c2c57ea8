/*
 * Passes formatted lines from any number of callers to one thread that writes them to a file.
 * Record formats outside the lock and appends to a bounded queue; WriteLoop swaps the whole queue
 * out under the lock and writes it after letting go, so a slow file holds callers up only when the
 * queue is full.
 */
#include "tests/support/callback_recorder.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace test {

constexpr size_t CallbackRecorder::kMaxQueuedLines;
constexpr int CallbackRecorder::kWritePeriodMs;

// A limit of 0 becomes 1, as Record could otherwise never queue a line. The default 65536 wakes
// the writer at 16384. writer_ is declared last, so its thread starts with the other members
// ready.
CallbackRecorder::CallbackRecorder(FILE* file, size_t max_queued)
    : file_(file),
      max_queued_(max_queued > 0 ? max_queued : 1),
      wake_at_(std::max<size_t>(max_queued_ / 4, 1)),
      writer_([this] { WriteLoop(); }) {}

CallbackRecorder::~CallbackRecorder() {
  Stop();
}

void CallbackRecorder::Record(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up args; a line too long for the buffer is formatted again from this
  // copy.
  va_copy(again, args);
  const int length = vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  std::string line;
  if (length >= 0 && static_cast<size_t>(length) < sizeof(buffer)) {
    line.assign(buffer, static_cast<size_t>(length));
  } else if (length >= 0) {
    line.resize(static_cast<size_t>(length) + 1);
    vsnprintf(&line[0], line.size(), format, again);
    line.resize(static_cast<size_t>(length));
  }
  va_end(again);
  line += '\n';

  std::unique_lock<std::mutex> lock(mutex_);
  while (lines_.size() >= max_queued_ && !stopping_) {
    queued_.notify_one();
    taken_.wait(lock);
  }
  if (stopping_)
    return;
  lines_.push_back(std::move(line));
  if (lines_.size() > most_queued_)
    most_queued_ = lines_.size();
  // Equality rather than >= wakes the writer once per filling, not for every further line.
  if (lines_.size() == wake_at_)
    queued_.notify_one();
}

bool CallbackRecorder::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  taken_.notify_all();
  // The writer uses file_ without the lock, so it must have ended before the file is closed.
  if (writer_.joinable())
    writer_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_) {
    failed_ = fclose(file_) != 0 || failed_;
    file_ = nullptr;
  }
  return !failed_;
}

size_t CallbackRecorder::lines_written() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_written_;
}

size_t CallbackRecorder::most_queued() {
  std::lock_guard<std::mutex> lock(mutex_);
  return most_queued_;
}

void CallbackRecorder::WriteLoop() {
  std::deque<std::string> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      queued_.wait_for(lock, std::chrono::milliseconds(kWritePeriodMs),
                       [this] { return lines_.size() >= wake_at_ || stopping_; });
      if (lines_.empty()) {
        if (stopping_)
          return;  // everything is written
        continue;
      }
      batch.swap(lines_);
    }
    taken_.notify_all();
    bool failed = false;
    for (const std::string& line : batch)
      failed = fwrite(line.data(), 1, line.size(), file_) != line.size() || failed;
    const size_t written = batch.size();
    batch.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    lines_written_ += written;
    failed_ = failed_ || failed;
  }
}

}  // namespace test
