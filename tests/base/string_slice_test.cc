/*
 * Checks a non-owning view of bytes: construction, comparison, searching and copying out. A slice
 * is a pointer and a length, so embedded NULs count as ordinary bytes and a null slice behaves as
 * an empty one. Many cases probe positions at or beyond the end, where the methods clamp or return
 * npos instead of failing.
 */
#include "base/string_slice.h"

#include <sstream>
#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

const StringSlice::size_type npos = StringSlice::npos;

TEST(StringSliceTest, Constructors) {
  StringSlice empty;
  EXPECT_EQ(nullptr, empty.data());
  EXPECT_EQ(0u, empty.size());
  EXPECT_TRUE(empty.empty());

  StringSlice from_null(static_cast<const char*>(nullptr));
  EXPECT_EQ(nullptr, from_null.data());
  EXPECT_TRUE(from_null.empty());

  const char* text = "hello";
  StringSlice from_c(text);
  EXPECT_EQ(text, from_c.data());
  EXPECT_EQ(5u, from_c.size());

  // The length argument keeps the byte after the NUL, which the slice must count as well.
  const std::string str("a\0b", 3);
  StringSlice from_string(str);
  EXPECT_EQ(str.data(), from_string.data());  // No copy.
  EXPECT_EQ(3u, from_string.size());

  StringSlice from_range(text + 1, 3);
  EXPECT_EQ("ell", from_range.as_string());
  // The size type is 32 bits wide here, so npos differs from std::string::npos on a 64-bit
  // platform and the two must not be mixed.
  EXPECT_EQ(0xFFFFFFFFu, npos);
}

TEST(StringSliceTest, CompareAndEquality) {
  EXPECT_EQ(0, StringSlice::compare("abc", "abd", 2));
  EXPECT_EQ(-1, StringSlice::compare("abc", "abd", 3));
  EXPECT_EQ(1, StringSlice::compare("abd", "abc", 3));
  // Bytes compare as unsigned values, also past the first four.
  EXPECT_EQ(1, StringSlice::compare("\x80", "\x7F", 1));
  // The ninth byte decides: 0x01 is below 0xFF, while as signed values 0xFF would be -1 and the
  // order would flip.
  EXPECT_EQ(-1, StringSlice::compare("abcdefgh\x01", "abcdefgh\xFF", 9));
  EXPECT_EQ(0, StringSlice::compare(nullptr, nullptr, 0));

  EXPECT_TRUE(StringSlice("abc") == StringSlice(std::string("abc")));
  EXPECT_FALSE(StringSlice("abc") == StringSlice("ab"));
  // A null slice equals an empty literal because equality looks at length and bytes, not at
  // pointers.
  EXPECT_TRUE(StringSlice() == StringSlice(""));
  EXPECT_TRUE(StringSlice("ab") != StringSlice("ac"));
  EXPECT_TRUE(StringSlice("ab") < StringSlice("abc"));
  EXPECT_LT(StringSlice("ab").compare("abc"), 0);
  EXPECT_GT(StringSlice("b").compare("abc"), 0);
}

TEST(StringSliceTest, StreamWritesTheBytes) {
  std::ostringstream out;
  out << StringSlice(std::string("a\0b", 3)) << StringSlice() << StringSlice("c");
  EXPECT_EQ(std::string("a\0bc", 4), out.str());
}

TEST(StringSliceTest, Substr) {
  StringSlice s("abcdef");
  EXPECT_EQ("cde", s.substr(2, 3).as_string());
  EXPECT_EQ("ef", s.substr(4).as_string());
  EXPECT_EQ("", s.substr(6).as_string());
  EXPECT_EQ("", s.substr(100, 2).as_string());  // Clamped position.
  // Position 100 is clamped to the size, 6, so the empty result still points at the end of the
  // same text.
  EXPECT_EQ(s.data() + 6, s.substr(100).data());
  EXPECT_EQ("abcdef", s.substr(0, npos).as_string());
}

TEST(StringSliceTest, Find) {
  StringSlice s("abcabc");
  EXPECT_EQ(1u, s.find('b'));
  EXPECT_EQ(4u, s.find('b', 2));
  EXPECT_EQ(npos, s.find('z'));
  EXPECT_EQ(npos, s.find('a', 6));
  EXPECT_EQ(3u, s.find("abc", 1));
  EXPECT_EQ(npos, s.find("abcd"));
  // An empty needle matches at the start position itself, provided that position is not past the
  // size of 6.
  EXPECT_EQ(2u, s.find("", 2));
  EXPECT_EQ(npos, s.find("", 7));
  EXPECT_EQ(npos, StringSlice().find('a'));

  EXPECT_EQ(4u, s.rfind('b'));
  // For rfind the position is the highest index where a match may start: from 3 the b at 4 is out
  // of reach, so 1 is found.
  EXPECT_EQ(1u, s.rfind('b', 3));
  EXPECT_EQ(npos, s.rfind('z'));
  EXPECT_EQ(0u, s.rfind('a', 0));
  EXPECT_EQ(3u, s.rfind("abc"));
  // The match at 3 starts after the limit of 2, leaving the one at 0.
  EXPECT_EQ(0u, s.rfind("abc", 2));
  EXPECT_EQ(npos, s.rfind("abcabca"));
  EXPECT_EQ(6u, s.rfind(""));
  EXPECT_EQ(npos, StringSlice().rfind('a'));
}

TEST(StringSliceTest, FindOf) {
  StringSlice s("hello, world");
  EXPECT_EQ(4u, s.find_first_of("ow"));
  EXPECT_EQ(7u, s.find_first_of("ow", 5));
  EXPECT_EQ(2u, s.find_first_of("l"));  // A one-byte set.
  EXPECT_EQ(npos, s.find_first_of("xyz"));
  EXPECT_EQ(npos, s.find_first_of(""));
  EXPECT_EQ(npos, s.find_first_of("ow", 100));

  EXPECT_EQ(1u, s.find_first_not_of("h"));
  EXPECT_EQ(5u, s.find_first_not_of("hel lo"));
  EXPECT_EQ(npos, s.find_first_not_of("helo, wrd"));
  EXPECT_EQ(0u, s.find_first_not_of(""));
  // With an empty set the forward search answers 0 even from position 3, whereas the backward
  // search below answers its start position, limited to the last byte.
  EXPECT_EQ(0u, s.find_first_not_of("", 3));

  EXPECT_EQ(10u, s.find_last_of("l"));
  EXPECT_EQ(9u, s.find_last_of("or"));
  // Index 7 is the w, so the search goes back past it to the o at 4; starting at 8 finds the o
  // there.
  EXPECT_EQ(4u, s.find_last_of("or", 7));
  EXPECT_EQ(8u, s.find_last_of("or", 8));
  EXPECT_EQ(npos, s.find_last_of(""));
  EXPECT_EQ(9u, s.find_last_of("or", 1000));  // Beyond the end: from the last byte.

  EXPECT_EQ(11u, s.find_last_not_of("x"));
  EXPECT_EQ(9u, s.find_last_not_of("ld"));
  EXPECT_EQ(npos, s.find_last_not_of("helo, wrd"));
  EXPECT_EQ(11u, s.find_last_not_of("", 1000));
  EXPECT_EQ(3u, s.find_last_not_of("", 3));

  // Bytes above 0x7F in the set.
  StringSlice high(
      "a\xE9"
      "b\xFF");
  // Set members above 0x7F must be looked up as unsigned bytes. The text above is split because
  // the letter b would otherwise extend the hex escape.
  EXPECT_EQ(1u, high.find_first_of("\xFF\xE9"));
  EXPECT_EQ(2u, high.find_first_not_of("a\xE9"));
  EXPECT_EQ(3u, high.find_last_of("\xFF\xE9"));
}

TEST(StringSliceTest, CopyAssignAppend) {
  StringSlice s("abcdef");
  char buffer[8] = {};
  EXPECT_EQ(3u, s.copy(buffer, 3, 1));
  EXPECT_EQ("bcd", std::string(buffer, 3));
  // Ten bytes are requested but only two remain from position 4, and the return value is the
  // number copied. No terminator is relied on, so the test builds its string from that count.
  EXPECT_EQ(2u, s.copy(buffer, 10, 4));
  EXPECT_EQ("ef", std::string(buffer, 2));
  EXPECT_EQ(0u, s.copy(buffer, 10, 6));
  EXPECT_EQ(0u, s.copy(buffer, 10, 60));

  std::string target = "old";
  s.AssignTo(&target);
  EXPECT_EQ("abcdef", target);
  // Assigning an empty slice clears the target, while appending one below leaves it unchanged.
  StringSlice().AssignTo(&target);
  EXPECT_EQ("", target);
  target = "x";
  s.substr(4).AppendTo(&target);
  StringSlice().AppendTo(&target);
  EXPECT_EQ("xef", target);
}

}  // namespace
}  // namespace base
