/*
 * Collects text in a fixed buffer one character at a time and passes it to signalSafeWriteAll when
 * the buffer is full, on an explicit flush and on destruction. Numbers go through number(), which
 * emits the digits of ReverseDigits backwards; signalSafeAppendHex builds on the same helper. The
 * free functions need no writer and work on the caller's own buffer.
 */
#include "platform/signal_safe_writer.h"

#include <errno.h>
#include <unistd.h>

namespace platform {

namespace {

// The digits of |value| in |base|, least significant first; returns how many.
int ReverseDigits(uint64_t value, unsigned base, char* out) {
  static const char kDigits[] = "0123456789ABCDEF";
  int count = 0;
  // The body runs before the test so that zero still yields one digit.
  do {
    out[count++] = kDigits[value % base];
    value /= base;
  } while (value != 0);
  return count;
}

}  // namespace

// A negative |fd| starts as failed, so flush() discards the text without calling write.
SignalSafeWriter::SignalSafeWriter(int fd) : fd_(fd), ok_(fd >= 0), used_(0) {}

SignalSafeWriter::~SignalSafeWriter() {
  flush();
}

SignalSafeWriter& SignalSafeWriter::text(const char* text) {
  return text ? this->text(text, signalSafeLength(text)) : *this;
}

SignalSafeWriter& SignalSafeWriter::text(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i)
    character(text[i]);
  return *this;
}

SignalSafeWriter& SignalSafeWriter::character(char c) {
  // flush() empties the buffer even after a failed write, so there is room for the character
  // below.
  if (used_ == kBufferSize)
    flush();
  buffer_[used_++] = c;
  return *this;
}

SignalSafeWriter& SignalSafeWriter::repeat(char c, int count) {
  for (int i = 0; i < count; ++i)
    character(c);
  return *this;
}

SignalSafeWriter& SignalSafeWriter::decimal(int64_t value) {
  if (value < 0) {
    character('-');
    // Negating as unsigned also covers INT64_MIN, whose magnitude 9223372036854775808 does not fit
    // an int64_t.
    return unsignedDecimal(0 - static_cast<uint64_t>(value));
  }
  return unsignedDecimal(static_cast<uint64_t>(value));
}

SignalSafeWriter& SignalSafeWriter::unsignedDecimal(uint64_t value) {
  return paddedDecimal(value, 1);
}

SignalSafeWriter& SignalSafeWriter::paddedDecimal(uint64_t value, int digits) {
  return number(value, 10, digits);
}

SignalSafeWriter& SignalSafeWriter::hex(uint64_t value, int digits) {
  return number(value, 16, digits);
}

SignalSafeWriter& SignalSafeWriter::number(uint64_t value, unsigned base, int digits) {
  // Room for the longest case, the 20 decimal digits of the largest uint64_t.
  char reversed[24];
  int count = ReverseDigits(value, base, reversed);
  // A negative count repeats nothing, so a value wider than |digits| is printed whole.
  repeat('0', digits - count);
  while (count > 0)
    character(reversed[--count]);
  return *this;
}

bool SignalSafeWriter::flush() {
  if (ok_ && used_ > 0)
    ok_ = signalSafeWriteAll(fd_, buffer_, used_);
  used_ = 0;
  return ok_;
}

size_t signalSafeLength(const char* text) {
  size_t length = 0;
  while (text[length] != '\0')
    ++length;
  return length;
}

void signalSafeCopy(char* out, size_t capacity, const char* text) {
  out[0] = '\0';
  signalSafeAppend(out, capacity, text);
}

void signalSafeAppend(char* out, size_t capacity, const char* text) {
  // |out| must already be terminated, which is why signalSafeCopy clears it first.
  size_t used = signalSafeLength(out);
  // One byte is kept for the terminator: with capacity 4 and "ab" in |out|, one more character
  // fits.
  while (*text != '\0' && used + 1 < capacity)
    out[used++] = *text++;
  out[used] = '\0';
}

void signalSafeAppendHex(char* out, size_t capacity, uint64_t value, int digits) {
  char reversed[24];
  int count = ReverseDigits(value, 16, reversed);
  char text[40];
  int length = 0;
  // 0xAB with 4 digits gets two zeros and becomes "00AB". At most 16 zeros and 16 digits are
  // produced, which fit |text| with its terminator.
  for (int i = count; i < digits && length < 16; ++i)
    text[length++] = '0';
  while (count > 0)
    text[length++] = reversed[--count];
  text[length] = '\0';
  signalSafeAppend(out, capacity, text);
}

bool signalSafeWriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace platform
