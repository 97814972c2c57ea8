// The peer network's durations: the designed defaults, and the values a test
// gives through the environment variable's text.

#include "nat/local_peer.h"

#include "gtest/gtest.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(DurationsTest, DefaultsAreTheDesignedValues) {
  const ql::nat::durations timing;
  EXPECT_EQ(seconds(1), timing.tick);
  EXPECT_EQ(seconds(15), timing.reply_timeout);
  EXPECT_EQ(20u, timing.ping_ticks);
  EXPECT_EQ(30u, timing.peer_list_cycle_ticks);
  // Only the sign is pinned, so the default connect timeout can be retuned without touching this
  // test.
  EXPECT_GT(timing.connect_timeout, seconds(0));
  EXPECT_EQ(seconds(30), timing.server_idle);
  EXPECT_EQ(seconds(1), timing.accept_retry);
  EXPECT_EQ(milliseconds(50),
            ql::nat::durations::parse("accept_retry_ms=50").accept_retry);
}

TEST(DurationsTest, TextSetsTheNamedValuesOnly) {
  // Expected values after parsing; a field the text leaves out expects its default. In the last
  // row a zero, a negative number, a non-number, an unknown name and a name without a value must
  // all leave 1000, 15000 and 20 standing.
  struct Case {
    const char* text;
    long tick_ms;
    long reply_ms;
    unsigned ping_ticks;
  } cases[] = {
      {"", 1000, 15000, 20},
      {"tick_ms=50", 50, 15000, 20},
      {"tick_ms=50,reply_ms=300,ping_ticks=3", 50, 300, 3},
      {"reply_ms=0,ping_ticks=-1,tick_ms=x,unknown=5,tick_ms", 1000, 15000, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ql::nat::durations timing = ql::nat::durations::parse(c.text);
    EXPECT_EQ(milliseconds(c.tick_ms), timing.tick);
    EXPECT_EQ(milliseconds(c.reply_ms), timing.reply_timeout);
    EXPECT_EQ(c.ping_ticks, timing.ping_ticks);
  }
}

TEST(DurationsTest, AddressesPrintAsDottedText) {
  // The highest byte prints first: 0x7F is 127, so the number is taken by value, not by its byte
  // order in memory.
  EXPECT_EQ("127.0.0.1", ql::nat::ip_to_string(0x7F000001));
  EXPECT_EQ("1.2.3.4", ql::nat::ip_to_string(0x01020304));
}

}  // namespace
