/*
 * Checks text output and bounded string building meant for use in signal handlers. The writer is
 * pointed at a pipe, and the test reads back what came out at the other end.
 */
#include "platform/signal_safe_writer.h"

#include <stdint.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

std::string ReadWritten(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof(buffer))) > 0)
    text.append(buffer, static_cast<size_t>(got));
  return text;
}

TEST(SignalSafeWriterTest, FormatsNumbersAndTexts) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  {
    // The block ends the writer's life before its descriptor is closed, so anything it still holds
    // must be out by then.
    SignalSafeWriter out(fds[1]);
    out.text("a").character(' ').decimal(-42).character(' ').unsignedDecimal(0);
    // The hex width is a minimum: 0xABC is padded to eight digits, while the sixteen-digit number
    // is not cut.
    out.character(' ').paddedDecimal(7, 2).character(' ').hex(0xABC, 8);
    out.character(' ').hex(0x123456789ABCDEF0ull, 8).character(' ').repeat('-', 3);
    out.character(' ').decimal(INT64_MIN);
  }
  // The reading loop ends only at end of file, which needs the write end closed.
  close(fds[1]);
  EXPECT_EQ("a -42 0 07 00000ABC 123456789ABCDEF0 --- -9223372036854775808",
            ReadWritten(fds[0]));
  close(fds[0]);
}

TEST(SignalSafeWriterTest, LongOutputGoesOutWhole) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  const std::string text(3000, 'x');
  {
    SignalSafeWriter out(fds[1]);
    out.text(text.c_str()).text("end");
  }
  close(fds[1]);
  EXPECT_EQ(text + "end", ReadWritten(fds[0]));
  close(fds[0]);
}

TEST(SignalSafeWriterTest, BoundedCopies) {
  char buffer[8];
  signalSafeCopy(buffer, sizeof(buffer), "abc");
  signalSafeAppend(buffer, sizeof(buffer), "defghij");
  // Seven characters and the terminating zero fill the buffer; the rest is dropped.
  EXPECT_STREQ("abcdefg", buffer);
  signalSafeCopy(buffer, sizeof(buffer), "CVT");
  signalSafeAppendHex(buffer, sizeof(buffer), 0x1F, 4);
  EXPECT_STREQ("CVT001F", buffer);
}

}  // namespace
}  // namespace platform
