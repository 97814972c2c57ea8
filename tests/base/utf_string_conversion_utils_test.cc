/*
 * Tests reading, appending and classifying single code points, with tables of boundary values that
 * a loop walks. The reading tables also fix where the index stops: on the last unit consumed, not
 * one past it, after success and failure alike. A caller stepping through a text therefore adds
 * one before the next read. Appending is the reverse step, and its rows reuse many of the same
 * code points.
 */
#include "base/utf_string_conversion_utils.h"

#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

// One input for a read from index 0. On failure last_index tells how much counts as a single
// error: E4 B8 41 leaves 1, so the ASCII byte 41 is next to be read.
struct ReadCase {
  std::string bytes;
  bool valid;
  unsigned int code_point;  // Checked only when valid.
  int last_index;           // Where the reader leaves the index.
};

TEST(UTFConversionUtilsTest, ReadsUTF8) {
  // Valid rows sit at the edges of each encoded length, and at D7FF and E000 on either side of the
  // surrogates. The zero byte needs an explicit length, because a std::string built from a plain
  // literal stops there.
  const ReadCase kCases[] = {
      {"A", true, 'A', 0},
      {std::string("\0", 1), true, 0, 0},
      {"\xC2\x80", true, 0x80, 1},
      {"\xDF\xBF", true, 0x7FF, 1},
      {"\xE0\xA0\x80", true, 0x800, 2},
      {"\xED\x9F\xBF", true, 0xD7FF, 2},
      {"\xEE\x80\x80", true, 0xE000, 2},
      {"\xEF\xBF\xBF", true, 0xFFFF, 2},  // A noncharacter is still a valid code point.
      {"\xF0\x90\x80\x80", true, 0x10000, 3},
      {"\xF4\x8F\xBF\xBF", true, 0x10FFFF, 3},
      {"\x80", false, 0, 0},
      {"\xBF\x80", false, 0, 0},
      {"\xFE\x80", false, 0, 0},
      {"\xFF", false, 0, 0},
      {"\xC0\x80", false, 0, 1},              // Overlong.
      {"\xC1\xBF", false, 0, 1},              // Overlong.
      {"\xE0\x9F\xBF", false, 0, 2},          // Overlong.
      {"\xF0\x8F\xBF\xBF", false, 0, 3},      // Overlong.
      {"\xED\xA0\x80", false, 0, 2},          // Surrogate.
      {"\xF4\x90\x80\x80", false, 0, 3},      // Above U+10FFFF.
      {"\xF4\x90\x41", false, 0, 1},          // Above, cut by an ASCII byte.
      {"\xF8\x88\x80\x80\x80", false, 0, 4},  // Five-byte form.
      {"\xFC\x84\x80\x80\x80\x80", false, 0, 5},
      {"\xF8\x88\x41\x80\x80", false, 0, 1},
      {"\xE4\x41\x42", false, 0, 0},  // Missing continuation.
      {"\xE4\xB8\x41", false, 0, 1},
      {"\xE4\xB8", false, 0, 1},  // Cut by the end.
      {"\xF0\x9F\x98", false, 0, 2},
      {"\xC3", false, 0, 0},
      {"\xC3\xA9\x80", true, 0xE9, 1},  // The next byte is not consumed.
  };
  for (const ReadCase& c : kCases) {
    int index = 0;
    // Starts from a number found in no row, so a read that succeeds without writing its output is
    // caught.
    unsigned int code_point = 0x12345;
    EXPECT_EQ(c.valid, ReadCodePoint(c.bytes.data(), static_cast<int>(c.bytes.size()),
                                     &index, &code_point))
        << testing::PrintToString(c.bytes);
    EXPECT_EQ(c.last_index, index) << testing::PrintToString(c.bytes);
    if (c.valid) {
      EXPECT_EQ(c.code_point, code_point) << testing::PrintToString(c.bytes);
    }

    // The form with a size_t length and index must agree with the int form.
    size_t wide_index = 0;
    EXPECT_EQ(c.valid,
              ReadCodePoint(c.bytes.data(), c.bytes.size(), &wide_index, &code_point));
    EXPECT_EQ(static_cast<size_t>(c.last_index), wide_index);
  }
}

TEST(UTFConversionUtilsTest, ReaderNeverReadsBeyondTheLength) {
  // The length stops the read although more bytes follow in memory.
  const char kBytes[] = "\xE4\xB8\xAD";
  int index = 0;
  unsigned int code_point;
  // Length 2 takes in E4 and B8 but not AD, so the index ends on B8.
  EXPECT_FALSE(ReadCodePoint(kBytes, 2, &index, &code_point));
  EXPECT_EQ(1, index);
  index = 1;
  // A start at B8 meets a continuation byte without its lead, which fails on its own.
  EXPECT_FALSE(ReadCodePoint(kBytes, 3, &index, &code_point));
  EXPECT_EQ(1, index);
}

TEST(UTFConversionUtilsTest, ReadsUTF16) {
  // A pair stands for 0x10000 + (lead - 0xD800) * 0x400 + (trail - 0xDC00): D83D DE00 gives
  // 0x10000 + 0xF400 + 0x200 = 0x1F600. A surrogate without its partner fails and uses up one
  // unit.
  struct Case {
    string16 units;
    int start;
    bool valid;
    unsigned int code_point;
    int last_index;
  } kCases[] = {
      {u"a", 0, true, 'a', 0},
      {string16({0xD7FF}), 0, true, 0xD7FF, 0},
      {string16({0xE000}), 0, true, 0xE000, 0},
      {string16({0xFFFF}), 0, true, 0xFFFF, 0},
      {string16({0xD83D, 0xDE00}), 0, true, 0x1F600, 1},
      {string16({0xD800, 0xDC00}), 0, true, 0x10000, 1},
      {string16({0xDBFF, 0xDFFF}), 0, true, 0x10FFFF, 1},
      {string16({0xD800}), 0, false, 0, 0},
      {string16({0xD800, 'a'}), 0, false, 0, 0},
      {string16({0xD800, 0xD800}), 0, false, 0, 0},
      {string16({0xDC00, 0xD800}), 0, false, 0, 0},
      {string16({'x', 0xDE00}), 1, false, 0, 1},
  };
  for (const Case& c : kCases) {
    int index = c.start;
    unsigned int code_point = 0;
    EXPECT_EQ(c.valid, ReadCodePoint(c.units.data(), static_cast<int>(c.units.size()),
                                     &index, &code_point));
    EXPECT_EQ(c.last_index, index);
    if (c.valid) {
      EXPECT_EQ(c.code_point, code_point);
    }
  }
  // A lead surrogate whose trail lies beyond the length is alone.
  const string16 pair({0xD83D, 0xDE00});
  int index = 0;
  unsigned int code_point;
  EXPECT_FALSE(ReadCodePoint(pair.data(), 1, &index, &code_point));
  EXPECT_EQ(0, index);
}

TEST(UTFConversionUtilsTest, AppendsCodePoints) {
  // Rows lie on both sides of each change in length: 7F takes one byte and 80 two, 7FF two and 800
  // three, FFFF three and 10000 four. UTF-16 goes from one unit to two at 10000.
  struct Case {
    unsigned int code_point;
    std::string utf8;
    string16 utf16;
  } kCases[] = {
      {0, std::string("\0", 1), string16(1, 0)},
      {0x7F, "\x7F", u"\x7F"},
      {0x80, "\xC2\x80", u"\u0080"},
      {0x7FF, "\xDF\xBF", u"\u07FF"},
      {0x800, "\xE0\xA0\x80", u"\u0800"},
      {0xFFFD, "\xEF\xBF\xBD", u"\uFFFD"},
      {0xFFFF, "\xEF\xBF\xBF", string16(1, 0xFFFF)},
      {0x10000, "\xF0\x90\x80\x80", string16({0xD800, 0xDC00})},
      {0x1F600, "\xF0\x9F\x98\x80", string16({0xD83D, 0xDE00})},
      {0x10FFFF, "\xF4\x8F\xBF\xBF", string16({0xDBFF, 0xDFFF})},
  };
  for (const Case& c : kCases) {
    // Both strings start with content: appending must keep it, and the returned count covers just
    // the units added.
    std::string utf8 = "x";
    string16 utf16 = u"x";
    EXPECT_EQ(c.utf8.size(), AppendCodePoint(c.code_point, &utf8));
    EXPECT_EQ(c.utf16.size(), AppendCodePoint(c.code_point, &utf16));
    EXPECT_EQ("x" + c.utf8, utf8);
    EXPECT_EQ(u"x" + c.utf16, utf16);
  }
}

TEST(UTFConversionUtilsTest, CodePointClasses) {
  // A character must be valid and also lie outside FDD0 to FDEF and not end in FFFE or FFFF. So
  // 1FFFE is valid but no character, while FDCF and FDF0 are both.
  struct Case {
    unsigned int code_point;
    bool valid;
    bool character;
  } kCases[] = {
      {0, true, true},          {0xD7FF, true, true},       {0xD800, false, false},
      {0xDFFF, false, false},   {0xE000, true, true},       {0xFDCF, true, true},
      {0xFDD0, true, false},    {0xFDEF, true, false},      {0xFDF0, true, true},
      {0xFFFD, true, true},     {0xFFFE, true, false},      {0xFFFF, true, false},
      {0x10000, true, true},    {0x1FFFE, true, false},     {0x1FFFF, true, false},
      {0x10FFFD, true, true},   {0x10FFFE, true, false},    {0x10FFFF, true, false},
      {0x110000, false, false}, {0xFFFFFFFF, false, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.valid, IsValidCodePoint(c.code_point)) << std::hex << c.code_point;
    EXPECT_EQ(c.character, IsCharacterCodePoint(c.code_point))
        << std::hex << c.code_point;
  }
}

}  // namespace
}  // namespace base
