/*
 * Pins down the exact results of the histogram classes: bucket limits, checksums, clamping, text
 * and HTML output, the serialized record, the registry and the consistency check of snapshots.
 * Without a live HistogramRecorder the factories return a new, unregistered histogram on each
 * call; tests that find histograms by name or merge records therefore create a recorder first.
 * RecordWriter builds records byte by byte, independently of the serializer, so layout changes
 * show up. MakeSnapshot goes through Pickle instead, to obtain sample sets whose totals disagree.
 * Log checks share one static handler, so one capture may live at a time.
 */
#include "base/metric/histogram.h"

#include <limits.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "base/pickle.h"
#include "gtest/gtest.h"

namespace base {
namespace {

typedef std::vector<Histogram::Sample> Ranges;

// Closes the last bucket as its upper limit. Samples themselves are clamped to kMax - 1, so none
// ever reaches it.
const int kMax = Histogram::kSampleType_MAX;

// Bucket i covers ranges(i) up to but not including ranges(i + 1), so n buckets have n + 1 limits;
// hence the <= in the loop.
Ranges RangesOf(const Histogram& histogram) {
  Ranges ranges;
  for (size_t i = 0; i <= histogram.bucket_count(); ++i)
    ranges.push_back(histogram.ranges(i));
  return ranges;
}

std::vector<int> CountsOf(const Histogram& histogram) {
  Histogram::SampleSet snapshot;
  histogram.SnapshotSample(&snapshot);
  std::vector<int> counts;
  for (size_t i = 0; i < snapshot.size(); ++i)
    counts.push_back(snapshot.counts(i));
  return counts;
}

// A bar of the text form: |dashes| dashes, "O", and spaces to 72 columns.
std::string Bar(int dashes) {
  // Dashes and spaces add up to 72, so with the "O" a bar has 73 characters: Bar(18) is 18 dashes,
  // "O" and 54 spaces. |dashes| must lie between 0 and 72, since a negative length would turn into
  // a huge one.
  return std::string(dashes, '-') + "O" + std::string(72 - dashes, ' ');
}

// Gives tests access to the protected parts.
class TestHistogram : public Histogram {
 public:
  TestHistogram(const std::string& name, Sample minimum, Sample maximum, size_t count)
      : Histogram(name, minimum, maximum, count) {
    // No factory is involved here, so the constructor has to fill in the bucket limits itself.
    InitializeBucketRange();
  }
  using Histogram::BucketIndex;
  using Histogram::SetBucketRange;
};

// Collects log messages while it lives; nothing reaches the log file.
class ScopedLogCapture {
 public:
  ScopedLogCapture() {
    messages_ = &lines_;
    logging::SetLogLineHandler(&Capture);
  }
  // Removes the handler before |lines_| goes away. It sets no handler at all instead of an earlier
  // one, so a capture must not be opened inside another.
  ~ScopedLogCapture() {
    logging::SetLogLineHandler(nullptr);
    messages_ = nullptr;
  }
  // Looks for |text| inside single messages, among those collected since the capture began, so a
  // match may come from an earlier step of the test.
  bool Logged(const std::string& text) const {
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos)
        return true;
    }
    return false;
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  static bool Capture(int severity,
                      const char* file,
                      int line,
                      size_t message_start,
                      const std::string& text) {
    // Keeps messages of any severity, without the prefix that ends at |message_start|.
    if (messages_)
      messages_->push_back(text.substr(message_start));
    return true;
  }
  // Static because the handler is a plain function pointer without an object.
  static std::vector<std::string>* messages_;
  std::vector<std::string> lines_;
};

std::vector<std::string>* ScopedLogCapture::messages_ = nullptr;

TEST(HistogramTest, ExponentialLimits) {
  Histogram* ten = Histogram::FactoryGet("Exp10", 1, 100, 10, 0);
  // The limits grow by a ratio that is spread anew from each rounded limit. With two steps left
  // from 29 to 100, 29 * sqrt(100 / 29) is about 53.9, hence 54.
  EXPECT_EQ((Ranges{0, 1, 2, 3, 5, 9, 16, 29, 54, 100, kMax}), RangesOf(*ten));
  // RecordFields uses this same value as its default checksum, because its limits are also 1 to
  // 100 in 10 buckets.
  EXPECT_EQ(1816990078u, ten->range_checksum());
  EXPECT_TRUE(ten->HasValidRangeChecksum());
  EXPECT_EQ(Histogram::HISTOGRAM, ten->histogram_type());

  // Limits never repeat: each is at least one above the previous one.
  Histogram* five = Histogram::FactoryGet("Exp5", 1, 10, 5, 0);
  EXPECT_EQ((Ranges{0, 1, 2, 4, 10, kMax}), RangesOf(*five));

  // 48 steps lead from 1 to 1000000, a ratio of about 1.33. Rounding 1.33 would repeat the limit
  // 1, so small limits advance by one until the ratio takes over.
  Histogram* fifty = Histogram::FactoryGet("Exp50", 1, 1000000, 50, 1);
  Ranges ranges = RangesOf(*fifty);
  ASSERT_EQ(51u, ranges.size());
  EXPECT_EQ((Ranges{0, 1, 2, 3, 4, 5, 7, 9, 12, 16, 21, 28}),
            Ranges(ranges.begin(), ranges.begin() + 12));
  EXPECT_EQ((Ranges{576468, 759255, 1000000, kMax}),
            Ranges(ranges.end() - 4, ranges.end()));
}

TEST(HistogramTest, LinearLimits) {
  Histogram* linear = LinearHistogram::FactoryGet("Linear5", 1, 10, 5, 0);
  // The limits after 0 are evenly spaced: (10 - 1) / (5 - 2) = 3 gives 1, 4, 7 and 10.
  EXPECT_EQ((Ranges{0, 1, 4, 7, 10, kMax}), RangesOf(*linear));
  EXPECT_EQ(Histogram::LINEAR_HISTOGRAM, linear->histogram_type());

  Histogram* boolean = BooleanHistogram::FactoryGet("Bool", 0);
  // Besides the buckets for false and true there is a third one, from 2 upwards, that stays empty
  // in normal use.
  EXPECT_EQ((Ranges{0, 1, 2, kMax}), RangesOf(*boolean));
  EXPECT_EQ(1705374570u, boolean->range_checksum());
  EXPECT_EQ(Histogram::BOOLEAN_HISTOGRAM, boolean->histogram_type());

  // One bucket per value, as for the error codes of memory-mapped files.
  Histogram* codes = LinearHistogram::FactoryGet("Codes", 1, 16000, 16001, 1);
  Ranges ranges = RangesOf(*codes);
  ASSERT_EQ(16002u, ranges.size());
  // The step is (16000 - 1) / (16001 - 2) = 1, so bucket i starts at i and a code can be used as
  // its index.
  for (int i = 1; i <= 16000; ++i)
    ASSERT_EQ(i, ranges[i]);
  EXPECT_EQ(kMax, ranges[16001]);
}

TEST(HistogramTest, LinearWithTwoBucketsStartsItsLastBucketAtTheMinimum) {
  // With two buckets there is no step between minimum and maximum, so 9 never becomes a limit. The
  // sample 2 falls below 3 into bucket 0; 3 and 100 share bucket 1.
  Histogram* histogram = LinearHistogram::FactoryGet("Linear2", 3, 9, 2, 0);
  EXPECT_EQ((Ranges{0, 3, kMax}), RangesOf(*histogram));
  histogram->Add(2);
  histogram->Add(3);
  histogram->Add(100);
  EXPECT_EQ((std::vector<int>{1, 2}), CountsOf(*histogram));
}

TEST(HistogramTest, TimeLimitsAreWholeMilliseconds) {
  // 1999 microseconds are cut to 1 ms, not rounded to 2, which is why the comparison with 2 ms
  // below must fail.
  Histogram* histogram = Histogram::FactoryTimeGet(
      "Time", TimeDelta::FromMicroseconds(1999), TimeDelta::FromSeconds(10), 20, 0);
  EXPECT_EQ(1, histogram->declared_min());
  EXPECT_EQ(10000, histogram->declared_max());
  EXPECT_TRUE(histogram->HasConstructorTimeDeltaArguments(
      TimeDelta::FromMilliseconds(1), TimeDelta::FromMilliseconds(10000), 20));
  EXPECT_FALSE(histogram->HasConstructorTimeDeltaArguments(
      TimeDelta::FromMilliseconds(2), TimeDelta::FromMilliseconds(10000), 20));

  Histogram* linear =
      LinearHistogram::FactoryTimeGet("LinearTime", TimeDelta::FromMilliseconds(5),
                                      TimeDelta::FromMilliseconds(50), 11, 0);
  EXPECT_TRUE(linear->HasConstructorArguments(5, 50, 11));
  EXPECT_EQ(Histogram::LINEAR_HISTOGRAM, linear->histogram_type());
}

TEST(HistogramTest, CustomLimits) {
  // The limits are sorted, the second 10 is dropped, and 0 and kMax are added at the ends. That
  // leaves the buckets 0-4, 5-9, 10-19 and 20 upwards, so 7 goes to bucket 1 and 25 to bucket 3.
  Histogram* custom = CustomHistogram::FactoryGet("Custom", {10, 5, 10, 20}, 0);
  EXPECT_EQ((Ranges{0, 5, 10, 20, kMax}), RangesOf(*custom));
  EXPECT_EQ(4u, custom->bucket_count());
  EXPECT_EQ(5, custom->declared_min());
  EXPECT_EQ(20, custom->declared_max());
  EXPECT_EQ(Histogram::CUSTOM_HISTOGRAM, custom->histogram_type());
  EXPECT_TRUE(custom->HasValidRangeChecksum());
  custom->Add(7);
  custom->Add(25);
  EXPECT_EQ((std::vector<int>{0, 1, 0, 1}), CountsOf(*custom));

  // Without limits of its own the histogram gets the single limit 1.
  Histogram* empty = CustomHistogram::FactoryGet("CustomEmpty", {}, 0);
  EXPECT_EQ((Ranges{0, 1, kMax}), RangesOf(*empty));
}

TEST(HistogramTest, LimitsAreClamped) {
  // The minimum rises to 1 because bucket 0 is kept for values below it; the maximum drops to kMax
  // - 1 because kMax closes the last bucket. HasConstructorArguments below compares with these
  // clamped values.
  Histogram* histogram = Histogram::FactoryGet("Clamped", 0, kMax, 10, 0);
  EXPECT_EQ(1, histogram->declared_min());
  EXPECT_EQ(kMax - 1, histogram->declared_max());
  EXPECT_TRUE(histogram->HasConstructorArguments(1, kMax - 1, 10));
  EXPECT_EQ(kMax - 1, histogram->ranges(9));

  Histogram* linear = LinearHistogram::FactoryGet("ClampedLinear", -4, 10, 5, 0);
  EXPECT_EQ(1, linear->declared_min());
}

TEST(HistogramTest, SamplesAreClampedNeverRefused) {
  Histogram* histogram = Histogram::FactoryGet("Samples", 1, 100, 10, 0);
  histogram->Add(kMax);
  Histogram::SampleSet snapshot;
  histogram->SnapshotSample(&snapshot);
  EXPECT_EQ(1, snapshot.counts(9));
  EXPECT_EQ(kMax - 1, snapshot.sum());

  // A negative sample counts as 0: it adds one to bucket 0 and to the redundant count but leaves
  // the sum as it was.
  histogram->Add(-5);
  histogram->SnapshotSample(&snapshot);
  EXPECT_EQ(1, snapshot.counts(0));
  EXPECT_EQ(kMax - 1, snapshot.sum());
  EXPECT_EQ(2, snapshot.redundant_count());
  EXPECT_EQ(2, snapshot.TotalCount());
}

TEST(HistogramTest, EveryValueLandsInItsBucket) {
  TestHistogram histogram("Search", 1, 1000, 30);
  // Runs past the maximum of 1000 so that the open last bucket is searched as well, and starts at
  // 0 for the one below the minimum.
  for (int value = 0; value < 1200; ++value) {
    size_t index = histogram.BucketIndex(value);
    ASSERT_LE(histogram.ranges(index), value);
    ASSERT_GT(histogram.ranges(index + 1), value);
  }
  EXPECT_EQ(29u, histogram.BucketIndex(kMax - 1));
}

TEST(HistogramTest, BooleanRecordsZeroAndOne) {
  Histogram* boolean = BooleanHistogram::FactoryGet("Flag", 0);
  boolean->AddBoolean(true);
  boolean->AddBoolean(true);
  boolean->AddBoolean(false);
  EXPECT_EQ((std::vector<int>{1, 2, 0}), CountsOf(*boolean));

  Histogram* plain = Histogram::FactoryGet("NotBoolean", 1, 10, 5, 0);
  // On a histogram that is not Boolean, AddBoolean records nothing, not even in bucket 0 or 1.
  plain->AddBoolean(true);
  EXPECT_EQ((std::vector<int>{0, 0, 0, 0, 0}), CountsOf(*plain));
}

TEST(HistogramDeathTest, BucketCountsOutsideTheLimitsEndTheProcess) {
  // Each statement runs in a child process, and the text is matched against what the child writes
  // to stderr. 16384 is the first bucket count refused; LargestBucketCountIsAllowed covers 16383.
  EXPECT_DEATH(Histogram::FactoryGet("TooMany", 1, 1000000, 16384, 0),
               "bucket_count_ < kBucketCount_MAX");
  EXPECT_DEATH(Histogram::FactoryGet("TooFew", 1, 10, 1, 0), "bucket_count_ > 1u");
  EXPECT_DEATH(LinearHistogram::FactoryGet("None", 1, 10, 0, 0), "bucket_count_ > 1u");
}

TEST(HistogramTest, LargestBucketCountIsAllowed) {
  Histogram* histogram = LinearHistogram::FactoryGet("Largest", 1, 20000, 16383, 0);
  EXPECT_EQ(16383u, histogram->bucket_count());
  histogram->Add(19999);
  // The last bucket, 16382, starts at the maximum of 20000, so 19999 belongs to the one before it.
  EXPECT_EQ(1, CountsOf(*histogram)[16381]);
}

TEST(HistogramTest, TextFormWithGraph) {
  Histogram* histogram = Histogram::FactoryGet("Test", 1, 100, 10, 0);
  for (int value : {1, 1, 4, 60})
    histogram->Add(value);
  std::string output = "kept:";
  // The output is appended, so "kept:" must survive. Bars compare count per bucket width: bucket 1
  // has 2 / 1 and gets 72 dashes, bucket 3 has 1 / 2 and gets 18. The 7 dashes at 54 fit a width
  // taken as 5 and not 46: 72 * (1 / 5) / 2 = 7.2.
  histogram->WriteAscii(true, "\n", &output);
  // The average is 66 / 4. Braces hold the share of samples in lower buckets. An empty bucket
  // followed by another empty one starts a "..." line for the whole run, here 5 to 29, while a
  // single empty bucket such as 2 is printed.
  EXPECT_EQ(
      "kept:Histogram: Test recorded 4 samples, average = 16.5\n"
      "0   " +
          Bar(0) +
          " (0 = 0.0%)\n"
          "1   " +
          Bar(72) +
          " (2 = 50.0%) {0.0%}\n"
          "2   " +
          Bar(0) +
          " (0 = 0.0%) {50.0%}\n"
          "3   " +
          Bar(18) +
          " (1 = 25.0%) {50.0%}\n"
          "5   ... \n"
          "54  " +
          Bar(7) +
          " (1 = 25.0%) {75.0%}\n"
          "100 " +
          Bar(0) + " (0 = 0.0%) {100.0%}\n",
      output);
}

TEST(HistogramTest, TextFormWithoutGraph) {
  Histogram* histogram = Histogram::FactoryGet("Plain", 1, 100, 10, 1);
  for (int value : {1, 1, 4, 60})
    histogram->Add(value);
  std::string output;
  // Takes another separator to show that no newline is built in. Without the graph the padding
  // after the limits stays, and nonzero flags appear in the header.
  histogram->WriteAscii(false, "|", &output);
  EXPECT_EQ(
      "Histogram: Plain recorded 4 samples, average = 16.5 (flags = 0x1)|"
      "0    (0 = 0.0%)|"
      "1    (2 = 50.0%) {0.0%}|"
      "2    (0 = 0.0%) {50.0%}|"
      "3    (1 = 25.0%) {50.0%}|"
      "5   ... |"
      "54   (1 = 25.0%) {75.0%}|"
      "100  (0 = 0.0%) {100.0%}|",
      output);
}

TEST(HistogramTest, TextFormOfAnEmptyHistogram) {
  Histogram* histogram = Histogram::FactoryGet("Empty", 1, 100, 10, 0);
  std::string output;
  histogram->WriteAscii(true, "\n", &output);
  // With no samples there is no average to divide out, and the buckets shrink to a single run
  // starting at 0.
  EXPECT_EQ("Histogram: Empty recorded 0 samples\n0 ... \n", output);
}

TEST(HistogramTest, HexLimits) {
  Histogram* histogram =
      Histogram::FactoryGet("Hex", 1, 100, 10, Histogram::kHexRangeTextFlag | 0x2);
  histogram->Add(60);
  std::string output;
  histogram->WriteAscii(false, "\n", &output);
  EXPECT_EQ(
      "Histogram: Hex recorded 1 samples, average = 60.0 (flags = 0x2)\n"
      "0     ... \n"
      "0x36   (1 = 100.0%) {0.0%}\n"
      "0x64   (0 = 0.0%) {100.0%}\n",
      output);
}

TEST(HistogramTest, LinearDescriptionsReplaceLimitsAndHideEmptyBuckets) {
  Histogram* histogram = LinearHistogram::FactoryGet("Desc", 1, 4, 5, 0);
  // The entry with the null text ends the list, so it must come last. Of two texts for the same
  // limit the later one wins, as "THREE" shows further down.
  const Histogram::DescriptionPair descriptions[] = {
      {1, "one"}, {3, "three"}, {3, "THREE"}, {0, nullptr}};
  histogram->SetRangeDescriptions(descriptions);
  for (int value : {1, 1, 2, 4})
    histogram->Add(value);
  std::string output;
  histogram->WriteAscii(false, "\n", &output);
  // Bucket 3 is empty and has a description, so its line is missing; bucket 0 is just as empty but
  // has none and is printed.
  EXPECT_EQ(
      "Histogram: Desc recorded 4 samples, average = 2.0\n"
      "0     (0 = 0.0%)\n"
      "one   (2 = 50.0%) {0.0%}\n"
      "2     (1 = 25.0%) {50.0%}\n"
      "4     (1 = 25.0%) {75.0%}\n",
      output);

  histogram->Add(3);
  output.clear();
  histogram->WriteAscii(false, "\n", &output);
  // Now that it holds a sample, the described bucket appears: 1 of 5 samples is 20%, and the 3
  // below it are 60%.
  EXPECT_NE(std::string::npos, output.find("THREE   (1 = 20.0%) {60.0%}\n"));
}

TEST(HistogramTest, LinearBarsUseTheFullWidth) {
  // Buckets 1-3 and 4-6 are 3 wide; 10 samples in the first, 5 in the second.
  Histogram* histogram = LinearHistogram::FactoryGet("Wide", 1, 7, 4, 0);
  ASSERT_EQ((Ranges{0, 1, 4, 7, kMax}), RangesOf(*histogram));
  for (int i = 0; i < 10; ++i)
    histogram->Add(2);
  for (int i = 0; i < 5; ++i)
    histogram->Add(5);
  std::string output;
  histogram->WriteAscii(true, "\n", &output);
  // Both buckets have the same width, so the bars follow the counts: 10 gets 72 dashes and 5 gets
  // half of that.
  EXPECT_NE(std::string::npos, output.find("1  " + Bar(72) + " (10 = 66.7%)"));
  EXPECT_NE(std::string::npos, output.find("4  " + Bar(36) + " (5 = 33.3%)"));
}

TEST(HistogramTest, CustomBucketsAllGetAFullBar) {
  Histogram* histogram = CustomHistogram::FactoryGet("CustomBars", {10, 20}, 0);
  histogram->Add(15);
  std::string output;
  // In a custom histogram the bar length says nothing about the count: even the empty buckets get
  // 72 dashes. The numbers behind the bars are still the real counts.
  histogram->WriteAscii(true, "\n", &output);
  EXPECT_EQ(
      "Histogram: CustomBars recorded 1 samples, average = 15.0\n"
      "0   " +
          Bar(72) +
          " (0 = 0.0%)\n"
          "10  " +
          Bar(72) +
          " (1 = 100.0%) {0.0%}\n"
          "20  " +
          Bar(72) + " (0 = 0.0%) {100.0%}\n",
      output);
}

TEST(HistogramTest, HtmlForm) {
  Histogram* histogram = Histogram::FactoryGet("Html", 1, 10, 5, 0);
  histogram->Add(3);
  std::string text;
  histogram->WriteAscii(true, "<br>", &text);
  std::string html;
  histogram->WriteHTMLGraph(&html);
  // This equality holds because the name contains no characters that need escaping; the next test
  // covers those.
  EXPECT_EQ("<PRE>" + text + "</PRE>", html);
  EXPECT_EQ(0u, text.find("Histogram: Html recorded 1 samples, average = 3.0<br>"));
}

TEST(HistogramTest, HtmlFormEscapesTheName) {
  Histogram* histogram = Histogram::FactoryGet("a<b>&\"c", 1, 10, 5, 0);
  std::string html;
  histogram->WriteHTMLGraph(&html);
  EXPECT_EQ(0u,
            html.find("<PRE>Histogram: a&lt;b&gt;&amp;&quot;c recorded 0 samples<br>"));
  // Escaping belongs to the HTML form alone; the plain text keeps the name as given.
  std::string text;
  histogram->WriteAscii(false, "\n", &text);
  EXPECT_EQ(0u, text.find("Histogram: a<b>&\"c recorded"));
}

TEST(HistogramTest, SampleSetArithmetic) {
  Histogram* histogram = Histogram::FactoryGet("Sets", 1, 10, 5, 0);
  Histogram::SampleSet a;
  a.Resize(*histogram);
  // Accumulate takes value, count and bucket index, and trusts the index: 9 goes to bucket 4
  // although the limits 0, 1, 2, 4, 10 would put it in bucket 3. The sum here reaches 3 + 3 + 9 =
  // 15.
  a.Accumulate(3, 1, 2);
  a.Accumulate(3, 1, 2);
  a.Accumulate(9, 1, 4);
  Histogram::SampleSet b;
  b.Resize(*histogram);
  b.Accumulate(3, 1, 2);
  a.Add(b);
  EXPECT_EQ(3, a.counts(2));
  EXPECT_EQ(18, a.sum());
  EXPECT_EQ(4, a.redundant_count());
  // Subtracting twice what was added once takes the sum from 18 to 12 and bucket 2 from 3 to 1.
  a.Subtract(b);
  a.Subtract(b);
  EXPECT_EQ(1, a.counts(2));
  EXPECT_EQ(12, a.sum());
  EXPECT_EQ(2, a.redundant_count());

  // A set of another size is refused.
  Histogram::SampleSet other;
  other.Resize(*Histogram::FactoryGet("SetsOther", 1, 10, 4, 0));
  other.Accumulate(1, 1, 1);
  // Four buckets against five: both calls must leave the counts, the sum and the redundant count
  // alone. AddSampleSet below has to refuse the same set.
  a.Add(other);
  a.Subtract(other);
  EXPECT_EQ(12, a.sum());
  EXPECT_EQ(2, a.redundant_count());

  histogram->AddSampleSet(a);
  EXPECT_EQ((std::vector<int>{0, 0, 1, 0, 1}), CountsOf(*histogram));
  histogram->AddSampleSet(other);
  EXPECT_EQ((std::vector<int>{0, 0, 1, 0, 1}), CountsOf(*histogram));
}

TEST(HistogramTest, SampleSetRoundTrip) {
  Histogram* histogram = Histogram::FactoryGet("SetRecord", 1, 10, 5, 0);
  histogram->Add(2);
  histogram->Add(7);
  Histogram::SampleSet snapshot;
  histogram->SnapshotSample(&snapshot);
  Pickle pickle;
  ASSERT_TRUE(snapshot.Serialize(&pickle));
  Histogram::SampleSet copy;
  // A null position means the start of the payload; reading moves it forward.
  void* iter = nullptr;
  ASSERT_TRUE(copy.Deserialize(&iter, pickle));
  EXPECT_EQ(snapshot.sum(), copy.sum());
  EXPECT_EQ(snapshot.redundant_count(), copy.redundant_count());
  ASSERT_EQ(5u, copy.size());
  for (size_t i = 0; i < 5; ++i)
    EXPECT_EQ(snapshot.counts(i), copy.counts(i));
}

// The record layout, written byte by byte.
class RecordWriter {
 public:
  // Writes the lowest byte first, whatever the byte order of the machine.
  void Int32(uint32 value) {
    for (int i = 0; i < 4; ++i)
      payload_.push_back(static_cast<char>(value >> (8 * i)));
  }
  void Int64(uint64 value) {
    // The low half comes first, which keeps the whole 64-bit value in little-endian order.
    Int32(static_cast<uint32>(value));
    Int32(static_cast<uint32>(value >> 32));
  }
  void Text(const std::string& text) {
    // The length leaves out the padding: "Rec" becomes 3, the three letters and one zero byte.
    // Padding by the payload size works because each write ends on a multiple of 4.
    Int32(static_cast<uint32>(text.size()));
    payload_ += text;
    while (payload_.size() % 4)
      payload_.push_back('\0');
  }
  std::string Record() const {
    std::string record;
    // The leading size word counts the payload only, not itself.
    uint32 size = static_cast<uint32>(payload_.size());
    for (int i = 0; i < 4; ++i)
      record.push_back(static_cast<char>(size >> (8 * i)));
    return record + payload_;
  }

 private:
  std::string payload_;
};

TEST(HistogramTest, RecordLayout) {
  Histogram* histogram = Histogram::FactoryGet("Rec", 1, 100, 10, 0x21);
  histogram->Add(1);
  histogram->Add(4);
  Histogram::SampleSet snapshot;
  histogram->SnapshotSample(&snapshot);

  RecordWriter expected;
  expected.Text("Rec");
  expected.Int32(1);
  expected.Int32(100);
  expected.Int32(10);
  expected.Int32(1816990078u);
  expected.Int32(Histogram::HISTOGRAM);
  expected.Int32(0x21);
  // The sample set follows the histogram's own fields: the sum 1 + 4, the number of samples, the
  // number of buckets and then each count. The sample 4 shows up in bucket 3, which covers 3 and
  // 4.
  expected.Int64(5);
  expected.Int64(2);
  expected.Int32(10);
  for (int count : {0, 1, 0, 1, 0, 0, 0, 0, 0, 0})
    expected.Int32(count);
  EXPECT_EQ(expected.Record(), Histogram::SerializeHistogramInfo(*histogram, snapshot));
}

// A record with the given fields, counts and sums.
struct RecordFields {
  // The defaults make an acceptable record without samples, so a test sets just the fields it is
  // about. The checksum is a constant and is not worked out again when a test changes the limits.
  std::string name = "Remote";
  int minimum = 1;
  int maximum = 100;
  uint32 bucket_count = 10;
  uint32 checksum = 1816990078u;
  int type = Histogram::HISTOGRAM;
  int flags = Histogram::kIPCSerializationSourceFlag;
  std::vector<int> counts = std::vector<int>(10, 0);
  int64 sum = 0;
  int64 redundant_count = 0;
};

// Writes the fields unchecked, in the order that RecordLayout pins down. The length of |counts| is
// written separately from |bucket_count|, so a test can make the two disagree.
std::string MakeRecord(const RecordFields& fields) {
  RecordWriter writer;
  writer.Text(fields.name);
  writer.Int32(fields.minimum);
  writer.Int32(fields.maximum);
  writer.Int32(fields.bucket_count);
  writer.Int32(fields.checksum);
  writer.Int32(fields.type);
  writer.Int32(fields.flags);
  writer.Int64(fields.sum);
  writer.Int64(fields.redundant_count);
  writer.Int32(static_cast<uint32>(fields.counts.size()));
  for (int count : fields.counts)
    writer.Int32(count);
  return writer.Record();
}

class HistogramRecordTest : public ::testing::Test {
 protected:
  HistogramRecorder recorder_;
  // Declared after the recorder and so destroyed before it: the handler is gone when the registry
  // shuts down.
  ScopedLogCapture log_;
};

TEST_F(HistogramRecordTest, MergesIntoTheLocalHistogram) {
  RecordFields fields;
  fields.name = "Merged";
  // Two samples of 1 and one of 60, which lies in bucket 8 (54 to 99), give the sum 62. The
  // redundant count must equal the total of the counts, 3, or the record is refused.
  fields.counts[1] = 2;
  fields.counts[8] = 1;
  fields.sum = 62;
  fields.redundant_count = 3;
  const std::string record = MakeRecord(fields);
  // No histogram of this name exists yet, so the record creates and registers it.
  ASSERT_TRUE(Histogram::DeserializeHistogramInfo(record));

  Histogram* local = nullptr;
  ASSERT_TRUE(HistogramRecorder::FindHistogram("Merged", &local));
  EXPECT_EQ(0, local->flags());  // the source flag is stripped
  EXPECT_EQ(Histogram::HISTOGRAM, local->histogram_type());
  EXPECT_EQ((std::vector<int>{0, 2, 0, 0, 0, 0, 0, 0, 1, 0}), CountsOf(*local));

  // The second merge adds to the first and does not replace it: 2 * 2 samples in bucket 1, 2 * 62
  // for the sum.
  ASSERT_TRUE(Histogram::DeserializeHistogramInfo(record));
  Histogram::SampleSet snapshot;
  local->SnapshotSample(&snapshot);
  EXPECT_EQ(4, snapshot.counts(1));
  EXPECT_EQ(124, snapshot.sum());
  EXPECT_EQ(6, snapshot.redundant_count());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(HistogramRecordTest, RoundTripThroughSerialize) {
  // The record merges back into the registered histogram it came from.
  Histogram* linear = LinearHistogram::FactoryGet("Sent", 1, 10, 5, 0);
  linear->Add(5);
  linear->Add(10);
  Histogram::SampleSet snapshot;
  linear->SnapshotSample(&snapshot);
  std::string record = Histogram::SerializeHistogramInfo(*linear, snapshot);
  ASSERT_TRUE(Histogram::DeserializeHistogramInfo(record));
  // The snapshot holds one sample each in buckets 2 and 4, and merging it back into the same
  // histogram doubles them.
  EXPECT_EQ((std::vector<int>{0, 0, 2, 0, 2}), CountsOf(*linear));

  Histogram* boolean = BooleanHistogram::FactoryGet("SentBool", 0);
  boolean->AddBoolean(true);
  boolean->SnapshotSample(&snapshot);
  ASSERT_TRUE(Histogram::DeserializeHistogramInfo(
      Histogram::SerializeHistogramInfo(*boolean, snapshot)));
  EXPECT_EQ((std::vector<int>{0, 2, 0}), CountsOf(*boolean));
}

TEST_F(HistogramRecordTest, SourceHistogramTakesNoSamples) {
  // The flag marks a histogram that sends its own samples. Its record is accepted but not added,
  // since that would count them twice, as happens without the flag in RoundTripThroughSerialize.
  Histogram* local =
      Histogram::FactoryGet("Source", 1, 100, 10, Histogram::kIPCSerializationSourceFlag);
  RecordFields fields;
  fields.name = "Source";
  fields.counts[2] = 1;
  fields.sum = 2;
  fields.redundant_count = 1;
  EXPECT_TRUE(Histogram::DeserializeHistogramInfo(MakeRecord(fields)));
  EXPECT_EQ(std::vector<int>(10, 0), CountsOf(*local));
}

struct RefusedCase {
  const char* name;
  // Spoils one aspect of an otherwise acceptable record; |error| is a part of the message expected
  // in the log.
  std::function<void(RecordFields*)> change;
  const char* error;
};

TEST_F(HistogramRecordTest, RefusesBadRecords) {
  // "Pickle error" stands for a sample set that cannot be read or does not add up, "Values error"
  // for limits or bucket counts that cannot be used, and a type that cannot be rebuilt has its own
  // message.
  const RefusedCase cases[] = {
      {"no counts", [](RecordFields* f) { f->counts.clear(); },
       "Pickle error decoding Histogram: Remote"},
      {"counts not adding up", [](RecordFields* f) { f->counts[3] = 2; },
       "Pickle error decoding Histogram: Remote"},
      {"minimum 0", [](RecordFields* f) { f->minimum = 0; },
       "Values error decoding Histogram: Remote"},
      {"maximum below minimum", [](RecordFields* f) { f->maximum = 0; },
       "Values error decoding Histogram: Remote"},
      {"one bucket",
       [](RecordFields* f) {
         f->bucket_count = 1;
         // The counts shrink along with the bucket count, so the record stays consistent and is
         // refused for having one bucket, not for a length that differs.
         f->counts.resize(1);
       },
       "Values error decoding Histogram: Remote"},
      {"bucket count at the limit of the format",
       [](RecordFields* f) { f->bucket_count = 536870911; },
       "Values error decoding Histogram: Remote"},
      {"too many buckets to build",
       [](RecordFields* f) {
         // The large maximum leaves room for 16384 different limits, so the bucket count itself is
         // the reason for the refusal.
         f->maximum = 1000000;
         f->bucket_count = 16384;
         f->counts.assign(16384, 0);
       },
       "Values error decoding Histogram: Remote"},
      {"more buckets than values",
       [](RecordFields* f) {
         f->maximum = 5;
         // Seven buckets need six different limits from 1 upwards, but a maximum of 5 offers five.
         f->bucket_count = 7;
         f->counts.assign(7, 0);
       },
       "Values error decoding Histogram: Remote"},
      {"linear with two buckets",
       [](RecordFields* f) {
         f->type = Histogram::LINEAR_HISTOGRAM;
         // LinearHistogram::FactoryGet accepts two buckets, as an earlier test shows, but a record
         // with them is refused.
         f->bucket_count = 2;
         f->counts.assign(2, 0);
       },
       "Values error decoding Histogram: Remote"},
      {"counts of another length", [](RecordFields* f) { f->counts.assign(12, 0); },
       "Values error decoding Histogram: Remote"},
      {"custom type", [](RecordFields* f) { f->type = Histogram::CUSTOM_HISTOGRAM; },
       "Error Deserializing Histogram Unknown histogram_type: 3"},
      {"invalid type",
       [](RecordFields* f) { f->type = Histogram::NOT_VALID_IN_RENDERER; },
       "Error Deserializing Histogram Unknown histogram_type: 4"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecordFields fields;
    c.change(&fields);
    EXPECT_FALSE(Histogram::DeserializeHistogramInfo(MakeRecord(fields)));
    EXPECT_TRUE(log_.Logged(c.error));
  }
  Histogram* made = nullptr;
  // Refused records must not leave a histogram behind; checking once after the loop covers each
  // case.
  EXPECT_FALSE(HistogramRecorder::FindHistogram("Remote", &made));
  EXPECT_FALSE(Histogram::DeserializeHistogramInfo(std::string()));
}

TEST_F(HistogramRecordTest, RefusesTruncatedRecords) {
  RecordFields fields;
  fields.counts[0] = 1;
  fields.redundant_count = 1;
  std::string record = MakeRecord(fields);
  // Tries each proper prefix; lengths 1 to 3 do not even hold a complete size word.
  for (size_t length = 1; length < record.size(); ++length) {
    SCOPED_TRACE(length);
    std::string cut = record.substr(0, length);
    // Keep the size word consistent so that the shortened payload is read.
    if (length >= 4) {
      // The size word does not count itself: a cut of 40 bytes declares a payload of 36.
      uint32 payload = static_cast<uint32>(length - 4);
      memcpy(&cut[0], &payload, 4);
    }
    EXPECT_FALSE(Histogram::DeserializeHistogramInfo(cut));
  }
  // Cuts that still contain the complete name must mention it in the message. The full record
  // passes afterwards, so the refusals came from the cutting alone.
  EXPECT_TRUE(log_.Logged("Pickle error decoding Histogram: Remote"));
  EXPECT_TRUE(Histogram::DeserializeHistogramInfo(record));
}

TEST_F(HistogramRecordTest, RefusesCountsThatDoNotFitTheLocalHistogram) {
  // The same name and limits but 8 buckets, so the sample in bucket 9 of the record has no place
  // here. The counts must stay at zero after the refusal, without a partial merge.
  Histogram* local = Histogram::FactoryGet("Remote", 1, 100, 8, 0);
  RecordFields fields;
  fields.counts[9] = 1;
  fields.redundant_count = 1;
  fields.sum = 100;
  EXPECT_FALSE(Histogram::DeserializeHistogramInfo(MakeRecord(fields)));
  EXPECT_TRUE(log_.Logged("Values error decoding Histogram: Remote"));
  EXPECT_EQ(std::vector<int>(8, 0), CountsOf(*local));

  // A Boolean record of another length than the local three buckets.
  RecordFields boolean;
  boolean.name = "RemoteBool";
  boolean.type = Histogram::BOOLEAN_HISTOGRAM;
  boolean.maximum = 4;
  boolean.bucket_count = 4;
  // Four counts agree with the record's own bucket count, so what does not fit is the fixed size
  // of a Boolean histogram.
  boolean.counts.assign(4, 0);
  EXPECT_FALSE(Histogram::DeserializeHistogramInfo(MakeRecord(boolean)));
}

TEST(HistogramRecorderTest, InactiveRegistryMakesNewHistograms) {
  // Holds only if no other test has left a recorder alive, so recorders have to be scoped to their
  // test.
  EXPECT_FALSE(HistogramRecorder::IsActive());
  Histogram* first = Histogram::FactoryGet("Unregistered", 1, 10, 5, 0);
  Histogram* second = Histogram::FactoryGet("Unregistered", 1, 10, 5, 0);
  EXPECT_NE(first, second);
  Histogram* found = nullptr;
  EXPECT_FALSE(HistogramRecorder::FindHistogram("Unregistered", &found));
  HistogramRecorder::Histograms all;
  HistogramRecorder::GetHistograms(&all);
  EXPECT_TRUE(all.empty());
  std::string output;
  HistogramRecorder::WriteGraph("", &output);
  HistogramRecorder::WriteHTMLGraph("", &output);
  // Without a registry both writers add nothing at all, not even the heading.
  EXPECT_EQ("", output);
}

TEST(HistogramRecorderTest, RegistryHoldsOneHistogramPerName) {
  {
    HistogramRecorder recorder;
    EXPECT_TRUE(HistogramRecorder::IsActive());
    // Created out of alphabetical order on purpose: the listing further down must come back sorted
    // by name as a, b, c.
    Histogram* b = Histogram::FactoryGet("B.second", 1, 10, 5, 0);
    Histogram* a = LinearHistogram::FactoryGet("A.first", 1, 10, 5, 0);
    Histogram* c = BooleanHistogram::FactoryGet("C.third", 0);
    EXPECT_EQ(b, Histogram::FactoryGet("B.second", 1, 10, 5, 0));
    EXPECT_EQ(a, LinearHistogram::FactoryGet("A.first", 1, 10, 5, 0));
    EXPECT_EQ(c, BooleanHistogram::FactoryGet("C.third", 0));
    // The name alone decides: the existing histogram comes back although the type and the limits
    // asked for are different.
    EXPECT_EQ(b, CustomHistogram::FactoryGet("B.second", {1, 2}, 0));

    Histogram* found = nullptr;
    EXPECT_TRUE(HistogramRecorder::FindHistogram("A.first", &found));
    EXPECT_EQ(a, found);

    HistogramRecorder::Histograms all;
    HistogramRecorder::GetHistograms(&all);
    EXPECT_EQ((HistogramRecorder::Histograms{a, b, c}), all);

    HistogramRecorder::Histograms matching;
    // The query matches anywhere in the name: "A.first" and "C.third" contain "ir", "B.second"
    // does not.
    HistogramRecorder::GetSnapshot("ir", &matching);
    EXPECT_EQ((HistogramRecorder::Histograms{a, c}), matching);

    b->Add(3);
    std::string expected = "Collections of histograms for ir\n";
    a->WriteAscii(true, "\n", &expected);
    expected += "\n";
    c->WriteAscii(true, "\n", &expected);
    expected += "\n";
    std::string output;
    HistogramRecorder::WriteGraph("ir", &output);
    EXPECT_EQ(expected, output);

    output.clear();
    // An empty query matches everything and changes the heading.
    HistogramRecorder::WriteGraph("", &output);
    EXPECT_EQ(0u, output.find("Collections of all histograms\nHistogram: A.first"));

    std::string html_expected;
    b->WriteHTMLGraph(&html_expected);
    html_expected += "<br><hr><br>";
    std::string html;
    HistogramRecorder::WriteHTMLGraph("B.", &html);
    EXPECT_EQ(html_expected, html);
  }
  EXPECT_FALSE(HistogramRecorder::IsActive());
  Histogram* found = nullptr;
  EXPECT_FALSE(HistogramRecorder::FindHistogram("A.first", &found));
}

TEST(HistogramRecorderTest, DuplicateIsDeletedAndDumpedWhenAsked) {
  HistogramRecorder recorder;
  Histogram* kept = Histogram::FactoryGet("Dup", 1, 10, 5, 0);
  HistogramRecorder::Histograms before;
  HistogramRecorder::GetHistograms(&before);

  // A histogram made while the registry was inactive elsewhere.
  class Duplicate : public Histogram {
   public:
    // The subclass is needed to reach the protected constructor, which makes a histogram without
    // registering it.
    Duplicate() : Histogram("Dup", 1, 10, 5) { InitializeBucketRange(); }
  };
  ScopedLogCapture log;
  HistogramRecorder::set_dump_on_exit(true);
  // Hands over ownership: the duplicate is deleted and must not be used again, so callers continue
  // with the returned pointer. Its text is logged on deletion because the dump flag is set.
  EXPECT_EQ(kept, HistogramRecorder::RegisterOrDeleteDuplicate(new Duplicate));
  // Cleared before |recorder| is destroyed, which would otherwise log its graph as well.
  HistogramRecorder::set_dump_on_exit(false);
  EXPECT_TRUE(log.Logged("Histogram: Dup recorded 0 samples\n0 ... \n"));
  HistogramRecorder::Histograms after;
  HistogramRecorder::GetHistograms(&after);
  EXPECT_EQ(before, after);
}

TEST(HistogramRecorderTest, RecorderDumpsItsGraphWhenAsked) {
  // Declared outside the block so that it outlives the recorder, whose destructor writes the
  // graph.
  ScopedLogCapture log;
  {
    HistogramRecorder recorder;
    Histogram::FactoryGet("Dumped", 1, 10, 5, 0)->Add(2);
    HistogramRecorder::set_dump_on_exit(true);
  }
  // The flag is static and outlives the recorder, so it would affect later tests if left set.
  HistogramRecorder::set_dump_on_exit(false);
  EXPECT_TRUE(log.Logged("Collections of all histograms\nHistogram: Dumped recorded 1"));
}

TEST(HistogramRecorderTest, ConcurrentFactoriesAgreeOnOneHistogram) {
  HistogramRecorder recorder;
  const int kThreads = 8;
  // Sized before the threads start, so the vector never moves and each thread writes just its own
  // slot without a lock.
  std::vector<Histogram*> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &results] {
      for (int i = 0; i < 50; ++i) {
        // The eight threads ask for the same 50 names in the same order, so they compete for each
        // name.
        Histogram* histogram =
            Histogram::FactoryGet("Shared." + std::to_string(i), 1, 1000, 20, 0);
        if (i == 49)
          results[t] = histogram;
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (Histogram* histogram : results)
    EXPECT_EQ(results[0], histogram);
  HistogramRecorder::Histograms all;
  HistogramRecorder::GetSnapshot("Shared.", &all);
  // 400 calls must leave 50 histograms. This covers the names whose pointers were not compared
  // above.
  EXPECT_EQ(50u, all.size());
}

// --- Consistency checks of snapshots ----------------------------------------

// Counts and redundant count are only ever out of step after a race or
// corruption; a record that reads back with its own values makes one.
Histogram::SampleSet MakeSnapshot(const std::vector<int>& counts, int64 redundant_count) {
  Pickle pickle;
  int64 sum = 0;
  for (size_t i = 0; i < counts.size(); ++i)
    sum += counts[i] * static_cast<int64>(i);
  pickle.WriteInt64(sum);
  pickle.WriteInt64(redundant_count);
  pickle.WriteSize(counts.size());
  for (int count : counts)
    pickle.WriteInt(count);
  Histogram::SampleSet snapshot;
  void* iter = nullptr;
  // The result is ignored on purpose: a set whose totals disagree is reported as a failure, but
  // its values are still needed.
  snapshot.Deserialize(&iter, pickle);
  return snapshot;
}

class OrderedHistogram : public Histogram {
 public:
  OrderedHistogram() : Histogram("Ordered", 1, 100, 10) { InitializeBucketRange(); }
  using Histogram::SetBucketRange;
};

// The sum of the differences recorded so far, or -1 while nothing has created the histogram. As
// the sum only grows, each check below builds on the earlier ones.
int64 Recorded(const std::string& name) {
  Histogram* histogram = nullptr;
  if (!HistogramRecorder::FindHistogram(name, &histogram))
    return -1;
  Histogram::SampleSet snapshot;
  histogram->SnapshotSample(&snapshot);
  return snapshot.sum();
}

// One test, so that the two mismatch histograms are made, and registered, on
// first use inside it.
TEST(HistogramInconsistencyTest, FindsAndRecordsMismatches) {
  HistogramRecorder recorder;
  Histogram* histogram = Histogram::FactoryGet("Checked", 1, 100, 10, 0);
  const std::vector<int> counts = {0, 2, 0, 1, 0, 0, 0, 0, 0, 0};

  EXPECT_EQ(Histogram::NO_INCONSISTENCIES,
            histogram->FindInconsistencies(MakeSnapshot(counts, 3)));
  // The counts add up to 3, the same as the redundant count, so not even the mismatch histogram
  // exists yet.
  EXPECT_EQ(-1, Recorded("Histogram.InconsistentCountHigh"));

  // A difference of one is an expected race and only recorded.
  EXPECT_EQ(Histogram::NO_INCONSISTENCIES,
            histogram->FindInconsistencies(MakeSnapshot(counts, 4)));
  EXPECT_EQ(1, Recorded("Histogram.InconsistentCountHigh"));

  EXPECT_EQ(Histogram::COUNT_HIGH_ERROR,
            histogram->FindInconsistencies(MakeSnapshot(counts, 6)));
  // The earlier 1 plus the new difference of 6 - 3.
  EXPECT_EQ(4, Recorded("Histogram.InconsistentCountHigh"));

  EXPECT_EQ(Histogram::NO_INCONSISTENCIES,
            histogram->FindInconsistencies(MakeSnapshot(counts, 2)));
  // Missing samples go to a histogram of their own, again as a positive number: 3 - 2 = 1, and
  // then 3 - 0 brings it to 4.
  EXPECT_EQ(1, Recorded("Histogram.InconsistentCountLow"));
  EXPECT_EQ(Histogram::COUNT_LOW_ERROR,
            histogram->FindInconsistencies(MakeSnapshot(counts, 0)));
  EXPECT_EQ(4, Recorded("Histogram.InconsistentCountLow"));

  // A mismatch beyond 32 bits is recorded as the largest count.
  EXPECT_EQ(Histogram::COUNT_HIGH_ERROR,
            histogram->FindInconsistencies(MakeSnapshot(counts, int64{1} << 40)));
  // The real difference is far above the largest sample, so 2147483646 is added to the earlier 4.
  // The sum no longer fits in 32 bits, hence the LL.
  EXPECT_EQ(4 + 2147483646LL, Recorded("Histogram.InconsistentCountHigh"));

  Histogram* high = nullptr;
  ASSERT_TRUE(HistogramRecorder::FindHistogram("Histogram.InconsistentCountHigh", &high));
  EXPECT_EQ(1, high->flags());
  EXPECT_TRUE(high->HasConstructorArguments(1, 1000000, 50));

  // Limits out of order, and a checksum that no longer matches them.
  OrderedHistogram ordered;
  EXPECT_EQ(Histogram::NO_INCONSISTENCIES,
            ordered.FindInconsistencies(MakeSnapshot(counts, 3)));
  // Limit 3 goes from 3 to 2 and now equals limit 2: equal limits already count as out of order.
  // The stored checksum stays as it was and no longer fits. The counts still add up, so no count
  // error joins the two flags.
  ordered.SetBucketRange(3, ordered.ranges(2));
  EXPECT_EQ(Histogram::RANGE_CHECKSUM_ERROR | Histogram::BUCKET_ORDER_ERROR,
            ordered.FindInconsistencies(MakeSnapshot(counts, 3)));
  EXPECT_FALSE(ordered.HasValidRangeChecksum());

  // Snapshots of another bucket count: only the counts of this histogram's
  // buckets are added up.
  EXPECT_EQ(Histogram::NO_INCONSISTENCIES,
            histogram->FindInconsistencies(Histogram::SampleSet()));
  // The buckets missing from the snapshot count as zero, so 0 + 2 matches the redundant count of
  // 2.
  EXPECT_EQ(Histogram::NO_INCONSISTENCIES,
            histogram->FindInconsistencies(MakeSnapshot({0, 2}, 2)));
  // Of the twelve counts the first ten add up to 3, and the two fives beyond are ignored. Against
  // 13 that leaves a difference of 10, although the snapshot is consistent in itself.
  EXPECT_EQ(Histogram::COUNT_HIGH_ERROR, histogram->FindInconsistencies(MakeSnapshot(
                                             {0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 5, 5}, 13)));
}

}  // namespace
}  // namespace base
