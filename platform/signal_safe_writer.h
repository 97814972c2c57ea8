// platform::SignalSafeWriter formats text into a fixed buffer and writes it to a
// file descriptor with write(2), for code that runs inside a signal handler:
// it never allocates, locks or touches stdio, and keeps no state but its own.
//
// Output that does not fit the buffer is flushed as it goes; a failed write
// drops the rest silently (a crash report writes what it can).
#ifndef PLATFORM_SIGNAL_SAFE_WRITER_H_
#define PLATFORM_SIGNAL_SAFE_WRITER_H_

#include <stddef.h>
#include <stdint.h>

namespace platform {

class SignalSafeWriter {
 public:
  // Writes to |fd| (not owned; -1 writes nothing).
  explicit SignalSafeWriter(int fd);
  // Flushes.
  ~SignalSafeWriter();
  SignalSafeWriter(const SignalSafeWriter&) = delete;
  SignalSafeWriter& operator=(const SignalSafeWriter&) = delete;

  SignalSafeWriter& text(const char* text);
  SignalSafeWriter& text(const char* text, size_t length);
  SignalSafeWriter& character(char c);
  // |count| copies of |c|.
  SignalSafeWriter& repeat(char c, int count);
  SignalSafeWriter& decimal(int64_t value);
  SignalSafeWriter& unsignedDecimal(uint64_t value);
  // At least |digits| digits, zero-padded.
  SignalSafeWriter& paddedDecimal(uint64_t value, int digits);
  // Upper-case hexadecimal, at least |digits| digits, zero-padded.
  SignalSafeWriter& hex(uint64_t value, int digits = 1);

  // Writes out what the buffer holds; false once a write has failed.
  bool flush();
  bool ok() const { return ok_; }

 private:
  static const size_t kBufferSize = 512;

  // |value| in |base| with at least |digits| digits, zero-padded.
  SignalSafeWriter& number(uint64_t value, unsigned base, int digits);

  int fd_;
  bool ok_;
  size_t used_;
  char buffer_[kBufferSize];
};

// Signal-safe helpers for fixed buffers: the length of a NUL-terminated text,
// and bounded copies that always terminate |out| (size |capacity| > 0).
size_t signalSafeLength(const char* text);
void signalSafeCopy(char* out, size_t capacity, const char* text);
void signalSafeAppend(char* out, size_t capacity, const char* text);
// Appends |value| in upper-case hexadecimal with at least |digits| digits.
void signalSafeAppendHex(char* out, size_t capacity, uint64_t value, int digits);

// Writes all of |length| bytes to |fd|, going on after short writes and
// EINTR; false on any other failure.
bool signalSafeWriteAll(int fd, const char* data, size_t length);

}  // namespace platform

#endif  // PLATFORM_SIGNAL_SAFE_WRITER_H_
