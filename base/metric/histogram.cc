/*
 * Counts integer samples in buckets, and prints, serializes and merges the counts. A factory
 * method looks a name up in HistogramRecorder or builds a histogram, fills in its ranges and
 * registers it, so that callers share one object per name. Add clamps a value, finds its bucket by
 * binary search and has SampleSet update that bucket, the sum and a second total kept for
 * consistency checks. The subclasses change how bucket limits are spaced and shown. Recording
 * takes no lock, so output works on a snapshot whose totals may be slightly out of step; the lock
 * here guards the recorder's map.
 */
#include "base/metric/histogram.h"

#include <limits.h>
#include <math.h>

#include <algorithm>

#include "base/logging.h"
#include "base/pickle.h"
#include "base/stringprintf.h"
#include "base/synchronization/lock.h"

namespace base {

namespace {

// Snapshots taken while another thread records may see the counts and the
// redundant count differ by this much without anything being wrong.
const int kCommonRaceBasedCountMismatch = 1;

// The flags of the two count-mismatch histograms.
const int kMismatchHistogramFlags = 1;

// The width of a full bar in the text form.
const int kLineLength = 72;

// Buckets at least this wide are drawn as if they were this wide.
const double kTransitionWidth = 5;

// The reflected CRC-32 table of the polynomial 0xEDB88320.
struct Crc32Table {
  // Entry i is what remains of byte i after eight single-bit CRC steps. For i = 128, seven shifts
  // bring the set bit down to 1 and the eighth step gives 0xEDB88320.
  Crc32Table() {
    for (uint32 i = 0; i < 256; ++i) {
      uint32 value = i;
      for (int bit = 0; bit < 8; ++bit)
        value = (value & 1) ? 0xEDB88320u ^ (value >> 1) : value >> 1;
      entries[i] = value;
    }
  }
  uint32 entries[256];
};

// The table is built on the first call. Initialization of a function-local static is thread-safe
// in C++11, so threads that arrive together wait for one finished table.
const uint32* CrcTable() {
  static const Crc32Table table;
  return table.entries;
}

// Sums that records from elsewhere may push past their range wrap around
// instead of overflowing.
int64 WrappingAdd(int64 a, int64 b) {
  // Unsigned addition is defined to wrap, while signed overflow is undefined behavior, hence the
  // casts around the sum.
  return static_cast<int64>(static_cast<uint64>(a) + static_cast<uint64>(b));
}

// The 32-bit form for bucket counts: 2147483647 plus 1 gives -2147483648.
int32 WrappingAdd32(int32 a, int32 b) {
  return static_cast<int32>(static_cast<uint32>(a) + static_cast<uint32>(b));
}

// Works through the input once, so the ampersands it inserts are not escaped again: a<b&c becomes
// a&lt;b&amp;c. Single quotes pass through unchanged.
std::string EscapeHtml(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// Draws a bar of dashes ending in O and pads it to 73 columns, so the text after it lines up. A
// size of 5 against a peak of 10 scales to 36.5, giving 36 dashes, the O and 36 spaces. When both
// sizes are 0 the quotient is NaN, both comparisons fail and no dash is drawn.
void WriteAsciiBucketGraph(double current_size, double max_size, std::string* output) {
  // The bar stays within its columns whatever the counts are.
  double scaled = kLineLength * (current_size / max_size) + 0.5;
  int x_count = 0;
  if (scaled >= kLineLength)
    x_count = kLineLength;
  else if (scaled > 0)
    x_count = static_cast<int>(scaled);
  output->append(x_count, '-');
  output->append("O");
  output->append(kLineLength - x_count, ' ');
}

// The static pointer saves a lookup by name on each call. It stays usable after a recorder is
// destroyed, because the recorder deletes its map but not the histograms in it.
void RecordCountHigh(int delta) {
  static Histogram* const histogram_pointer = Histogram::FactoryGet(
      "Histogram.InconsistentCountHigh", 1, 1000000, 50, kMismatchHistogramFlags);
  DCHECK(histogram_pointer->histogram_name() == "Histogram.InconsistentCountHigh");
  histogram_pointer->Add(delta);
}

void RecordCountLow(int delta) {
  static Histogram* const histogram_pointer = Histogram::FactoryGet(
      "Histogram.InconsistentCountLow", 1, 1000000, 50, kMismatchHistogramFlags);
  DCHECK(histogram_pointer->histogram_name() == "Histogram.InconsistentCountLow");
  histogram_pointer->Add(delta);
}

}  // namespace

// The values are given in the class; these definitions supply the storage needed when a constant
// is bound to a reference.
const Histogram::Sample Histogram::kSampleType_MAX;
const size_t Histogram::kBucketCount_MAX;

// Histogram::SampleSet --------------------------------------------------------

Histogram::SampleSet::SampleSet() : counts_(), sum_(0), redundant_count_(0) {}

Histogram::SampleSet::~SampleSet() {}

// Added buckets start at 0 and existing counts are kept. The size has to match the histogram's
// bucket count before Accumulate, which indexes without a bounds test of its own.
void Histogram::SampleSet::Resize(const Histogram& histogram) {
  counts_.resize(histogram.bucket_count(), 0);
}

void Histogram::SampleSet::CheckSize(const Histogram& histogram) const {
  DCHECK_EQ(histogram.bucket_count(), counts_.size());
}

// Records one sample (count 1) or takes one back (count -1). The bucket and redundant_count_ move
// by the same amount, which is what lets FindInconsistencies compare them later. The three updates
// are separate and unlocked, so another thread can see some of them without the others.
void Histogram::SampleSet::Accumulate(Sample value, Count count, size_t index) {
  // clang-format off
  DCHECK(count==1 || count==-1);
  // clang-format on
  counts_[index] = WrappingAdd32(counts_[index], count);
  // Multiplying as unsigned avoids signed overflow; converting back restores the sign. For value 7
  // and count -1 the product is -7.
  int32 product =
      static_cast<int32>(static_cast<uint32>(count) * static_cast<uint32>(value));
  sum_ = WrappingAdd(sum_, product);
  redundant_count_ = WrappingAdd(redundant_count_, count);
  DCHECK_GE(counts_[index], 0);
  DCHECK_GE(sum_, 0);
  DCHECK_GE(redundant_count_, 0);
}

// Adds up the buckets instead of returning redundant_count_, so the total agrees with the rows
// printed from the same snapshot.
Histogram::Count Histogram::SampleSet::TotalCount() const {
  Count total = 0;
  for (Count count : counts_)
    total = WrappingAdd32(total, count);
  return total;
}

void Histogram::SampleSet::Add(const SampleSet& other) {
  DCHECK_EQ(counts_.size(), other.counts_.size());
  // The explicit test keeps the loop within both vectors even where the DCHECK does not stop the
  // process; on a mismatch nothing is merged.
  if (counts_.size() != other.counts_.size())
    return;
  sum_ = WrappingAdd(sum_, other.sum_);
  redundant_count_ = WrappingAdd(redundant_count_, other.redundant_count_);
  for (size_t index = 0; index < counts_.size(); ++index)
    counts_[index] = WrappingAdd32(counts_[index], other.counts_[index]);
}

void Histogram::SampleSet::Subtract(const SampleSet& other) {
  DCHECK_EQ(counts_.size(), other.counts_.size());
  if (counts_.size() != other.counts_.size())
    return;
  // Negating as unsigned is defined for every value, including the smallest int64, whose signed
  // negation would overflow. Adding the result with wraparound is the same as subtracting.
  sum_ = WrappingAdd(sum_, -static_cast<uint64>(other.sum_));
  redundant_count_ =
      WrappingAdd(redundant_count_, -static_cast<uint64>(other.redundant_count_));
  for (size_t index = 0; index < counts_.size(); ++index) {
    counts_[index] =
        WrappingAdd32(counts_[index], -static_cast<uint32>(other.counts_[index]));
    DCHECK_GE(counts_[index], 0);
  }
}

// The order sum, redundant count, number of buckets, then the counts is the format that
// Deserialize reads; change both together.
bool Histogram::SampleSet::Serialize(Pickle* pickle) const {
  if (!pickle->WriteInt64(sum_) || !pickle->WriteInt64(redundant_count_) ||
      !pickle->WriteSize(counts_.size()))
    return false;
  for (Count count : counts_) {
    if (!pickle->WriteInt(count))
      return false;
  }
  return true;
}

// Fills an empty set; counts are appended, so one that already holds buckets would end up with too
// many. After a false return the set may be partly filled and should be discarded.
bool Histogram::SampleSet::Deserialize(void** iter, const Pickle& pickle) {
  DCHECK_EQ(counts_.size(), 0u);
  DCHECK_EQ(sum_, 0);
  DCHECK_EQ(redundant_count_, 0);

  size_t counts_size;
  if (!pickle.ReadInt64(iter, &sum_) || !pickle.ReadInt64(iter, &redundant_count_) ||
      !pickle.ReadSize(iter, &counts_size))
    return false;
  if (counts_size == 0)
    return false;

  // The buckets must add up to the transmitted redundant count: 2, 0 and 3 pass with 5 and fail
  // with 6. The 64-bit total keeps large counts from overflowing while they are added.
  int64 count = 0;
  // The vector grows by one element per successful read and is not sized from counts_size
  // beforehand, so a number larger than the data ends at the first failed read.
  for (size_t index = 0; index < counts_size; ++index) {
    int i;
    if (!pickle.ReadInt(iter, &i))
      return false;
    counts_.push_back(i);
    count += i;
  }
  DCHECK_EQ(count, redundant_count_);
  return count == redundant_count_;
}

// Histogram -------------------------------------------------------------------

// static
Histogram* Histogram::FactoryGet(const std::string& name,
                                 Sample minimum,
                                 Sample maximum,
                                 size_t bucket_count,
                                 int flags) {
  // The limits are adjusted here as well as in Initialize, because HasConstructorArguments below
  // compares them with the stored, adjusted ones. Bucket 0 starts at 0, so the minimum must be at
  // least 1; kSampleType_MAX is reserved as the end of the last bucket.
  if (minimum <= 0)
    minimum = 1;
  if (maximum >= kSampleType_MAX)
    maximum = kSampleType_MAX - 1;

  Histogram* histogram;
  // Two threads can both miss the name and each build a histogram. RegisterOrDeleteDuplicate keeps
  // the first one registered and deletes the other, so the code must go on with the returned
  // pointer, not the tentative one.
  if (!HistogramRecorder::FindHistogram(name, &histogram)) {
    Histogram* tentative_histogram = new Histogram(name, minimum, maximum, bucket_count);
    // Ranges, checksum and flags must be complete before registration, since other threads can
    // obtain the histogram as soon as it is in the map. The flags of a histogram that already
    // exists are left alone.
    tentative_histogram->InitializeBucketRange();
    tentative_histogram->SetFlags(flags);
    histogram = HistogramRecorder::RegisterOrDeleteDuplicate(tentative_histogram);
  }
  // A histogram found by name was built by some earlier call, so each caller must pass the same
  // type, limits and bucket count for that name.
  DCHECK_EQ(HISTOGRAM, histogram->histogram_type());
  DCHECK(histogram->HasConstructorArguments(minimum, maximum, bucket_count));
  return histogram;
}

// static
Histogram* Histogram::FactoryTimeGet(const std::string& name,
                                     TimeDelta minimum,
                                     TimeDelta maximum,
                                     size_t bucket_count,
                                     int flags) {
  // Times are recorded in whole milliseconds. A minimum that comes to 0 is raised to 1 by
  // FactoryGet.
  return FactoryGet(name, static_cast<Sample>(minimum.InMilliseconds()),
                    static_cast<Sample>(maximum.InMilliseconds()), bucket_count, flags);
}

Histogram::Histogram(const std::string& name,
                     Sample minimum,
                     Sample maximum,
                     size_t bucket_count)
    : histogram_name_(name),
      declared_min_(minimum),
      declared_max_(maximum),
      bucket_count_(bucket_count),
      flags_(kNoFlags),
      ranges_(),
      range_checksum_(0),
      sample_() {
  // This sets just the first and last range. The factory has to call InitializeBucketRange before
  // the object can take samples.
  Initialize();
}

Histogram::Histogram(const std::string& name,
                     TimeDelta minimum,
                     TimeDelta maximum,
                     size_t bucket_count)
    : histogram_name_(name),
      declared_min_(static_cast<Sample>(minimum.InMilliseconds())),
      declared_max_(static_cast<Sample>(maximum.InMilliseconds())),
      bucket_count_(bucket_count),
      flags_(kNoFlags),
      ranges_(),
      range_checksum_(0),
      sample_() {
  Initialize();
}

// Derived parts are already destroyed here, so the dump uses Histogram's own range text and bucket
// sizes, for a linear histogram too.
Histogram::~Histogram() {
  if (HistogramRecorder::dump_on_exit()) {
    std::string output;
    WriteAscii(true, "\n", &output);
    LOG(INFO) << output;
  }
  DCHECK(ValidateBucketRanges());
}

void Histogram::Initialize() {
  if (declared_min_ <= 0)
    declared_min_ = 1;
  if (declared_max_ == kSampleType_MAX)
    declared_max_ = kSampleType_MAX - 1;
  DCHECK_LE(declared_min_, declared_max_);
  // Fewer than two buckets leave no room for the limits of bucket 1 and the
  // last bucket.
  CHECK_GT(bucket_count_, 1u);
  CHECK_LT(bucket_count_, kBucketCount_MAX);
  // One bucket per value from minimum to maximum, plus bucket 0 for what lies below. Limits 1 and
  // 10 allow at most 10 - 1 + 2 = 11 buckets; with more, the ranges could not all differ. The
  // 64-bit arithmetic keeps the sum from overflowing.
  int64 maximal_bucket_count = static_cast<int64>(declared_max_) - declared_min_ + 2;
  DCHECK_LE(static_cast<int64>(bucket_count_), maximal_bucket_count);
  // Bucket i covers the values from ranges_[i] up to but not including ranges_[i + 1], so n
  // buckets need n + 1 entries.
  ranges_.assign(bucket_count_ + 1, 0);
  sample_.Resize(*this);
  DCHECK_EQ(0, ranges_[0]);
  // The last entry closes the last bucket, which thus takes everything from the declared maximum
  // upward.
  ranges_[bucket_count_] = kSampleType_MAX;
}

// Any int can be passed. kSampleType_MAX is lowered by one, because it is the excluded end of the
// last bucket, and a negative value is counted in bucket 0 and enters the sum as 0.
void Histogram::Add(Sample value) {
  if (value == kSampleType_MAX)
    value = kSampleType_MAX - 1;
  if (value < 0)
    value = 0;
  size_t index = BucketIndex(value);
  // clang-format off
  DCHECK_GE(value, ranges(index));
  DCHECK_LT(value, ranges(index+1));
  // clang-format on
  Accumulate(value, 1, index);
}

void Histogram::AddSampleSet(const SampleSet& sample) {
  sample_.Add(sample);
}

void Histogram::WriteAscii(bool graph_it,
                           const std::string& newline,
                           std::string* output) const {
  WriteAsciiImpl(graph_it, newline, false, output);
}

// Shares the layout code with WriteAscii, with line breaks as tags and with the name and range
// texts escaped, since either may contain markup characters.
void Histogram::WriteHTMLGraph(std::string* output) const {
  output->append("<PRE>");
  WriteAsciiImpl(true, "<br>", true, output);
  output->append("</PRE>");
}

void Histogram::WriteAsciiImpl(bool graph_it,
                               const std::string& newline,
                               bool escape_html,
                               std::string* output) const {
  // Everything below reads this one copy. Reading sample_ directly could mix counts from different
  // moments, and the percentages would not add up.
  SampleSet snapshot;
  SnapshotSample(&snapshot);
  Count sample_count = snapshot.TotalCount();

  WriteAsciiHeader(snapshot, sample_count, escape_html, output);
  output->append(newline);

  double max_size = 0;
  if (graph_it)
    max_size = GetPeakBucketSize(snapshot);

  // The label column is sized from non-empty buckets. If their longest text has 3 characters,
  // print_width is 4 and labels are padded to 5 columns.
  size_t print_width = 1;
  for (size_t i = 0; i < bucket_count(); ++i) {
    if (snapshot.counts(i)) {
      size_t width = GetBucketRangeText(i).size() + 1;
      if (width > print_width)
        print_width = width;
    }
  }

  // On each printed row past + current + remaining equals sample_count; WriteAsciiBucketContext
  // derives its total from that. Skipped buckets are empty and do not disturb it.
  int64 remaining = sample_count;
  int64 past = 0;
  for (size_t i = 0; i < bucket_count(); ++i) {
    Count current = snapshot.counts(i);
    if (!current && !PrintEmptyBucket(i))
      continue;
    remaining -= current;
    std::string range = GetBucketRangeText(i);
    output->append(escape_html ? EscapeHtml(range) : range);
    // An empty bucket's text did not count toward print_width and can be longer; without the test
    // the unsigned subtraction would wrap to a huge padding.
    if (range.size() < print_width + 1)
      output->append(print_width + 1 - range.size(), ' ');
    // A run of empty buckets becomes one row with dots. For counts 3, 0, 0, 0, 2 the row of bucket
    // 1 is printed, i moves on to 3, and the loop continues with bucket 4.
    if (0 == current && i < bucket_count() - 1 && 0 == snapshot.counts(i + 1)) {
      while (i < bucket_count() - 1 && 0 == snapshot.counts(i + 1))
        ++i;
      output->append("... ");
      output->append(newline);
      continue;
    }
    double current_size = GetBucketSize(current, i);
    if (graph_it)
      WriteAsciiBucketGraph(current_size, max_size, output);
    WriteAsciiBucketContext(past, current, remaining, i, output);
    output->append(newline);
    past += current;
  }
  DCHECK_EQ(sample_count, past);
}

void Histogram::WriteAsciiHeader(const SampleSet& snapshot,
                                 Count sample_count,
                                 bool escape_html,
                                 std::string* output) const {
  output->append("Histogram: ");
  output->append(escape_html ? EscapeHtml(histogram_name()) : histogram_name());
  StringAppendF(output, " recorded %d samples", sample_count);
  // The average is left out when there are no samples, which also avoids dividing by zero.
  if (0 == sample_count) {
    DCHECK_EQ(snapshot.sum(), 0);
  } else {
    double average = static_cast<double>(snapshot.sum()) / sample_count;
    StringAppendF(output, ", average = %.1f", average);
  }
  // The hex flag affects how ranges are printed and nothing else, so it is masked out and does not
  // cause a flags note by itself.
  if (flags_ & ~kHexRangeTextFlag)
    StringAppendF(output, " (flags = 0x%x)", flags_ & ~kHexRangeTextFlag);
}

void Histogram::WriteAsciiBucketContext(int64 past,
                                        Count current,
                                        int64 remaining,
                                        size_t i,
                                        std::string* output) const {
  // Dividing the total by 100 first turns each later quotient into a percentage. With past 30,
  // current 20 and remaining 50 the divisor is 1, and the row shows 20.0% for the bucket and 30.0%
  // for all buckets before it.
  double scaled_sum = (past + current + remaining) / 100.0;
  StringAppendF(output, " (%d = %3.1f%%)", current, current / scaled_sum);
  if (0 < i)
    StringAppendF(output, " {%3.1f%%}", past / scaled_sum);
}

// Compares sizes from GetBucketSize, not raw counts, because the bars are drawn from those sizes
// and the largest one has to fill the line.
double Histogram::GetPeakBucketSize(const SampleSet& snapshot) const {
  double max = 0;
  for (size_t i = 0; i < bucket_count(); ++i) {
    double current_size = GetBucketSize(snapshot.counts(i), i);
    if (current_size > max)
      max = current_size;
  }
  return max;
}

// static
std::string Histogram::SerializeHistogramInfo(const Histogram& histogram,
                                              const SampleSet& snapshot) {
  // DeserializeHistogramInfo reads these fields in the same order. The counts come from snapshot
  // and not from the histogram itself, so the caller decides which samples are sent.
  DCHECK_NE(NOT_VALID_IN_RENDERER, histogram.histogram_type());

  Pickle pickle;
  pickle.WriteString(histogram.histogram_name());
  pickle.WriteInt(histogram.declared_min());
  pickle.WriteInt(histogram.declared_max());
  pickle.WriteSize(histogram.bucket_count());
  pickle.WriteUInt32(histogram.range_checksum());
  pickle.WriteInt(histogram.histogram_type());
  pickle.WriteInt(histogram.flags());
  snapshot.Serialize(&pickle);
  // The length is passed explicitly because the pickled bytes are binary and may contain zeros.
  return std::string(static_cast<const char*>(pickle.data()), pickle.size());
}

// static
bool Histogram::DeserializeHistogramInfo(const std::string& histogram_info) {
  if (histogram_info.empty())
    return false;

  std::string histogram_name;
  int declared_min = 0;
  int declared_max = 0;
  size_t bucket_count = 0;
  uint32 range_checksum = 0;
  int histogram_type = 0;
  int pickle_flags = 0;
  SampleSet sample;

  bool read = false;
  // Pickle takes its length as an int, so a longer string is not parsed and is handled like a
  // failed read.
  if (histogram_info.size() <= static_cast<size_t>(INT_MAX)) {
    Pickle pickle(histogram_info.data(), static_cast<int>(histogram_info.size()));
    void* iter = nullptr;
    // The chain stops at the first failed read; fields after it keep the initial values given
    // above.
    read = pickle.ReadString(&iter, &histogram_name) &&
           pickle.ReadInt(&iter, &declared_min) && pickle.ReadInt(&iter, &declared_max) &&
           pickle.ReadSize(&iter, &bucket_count) &&
           pickle.ReadUInt32(&iter, &range_checksum) &&
           pickle.ReadInt(&iter, &histogram_type) &&
           pickle.ReadInt(&iter, &pickle_flags) &&
           sample.Histogram::SampleSet::Deserialize(&iter, pickle);
  }
  if (!read) {
    LOG(ERROR) << "Pickle error decoding Histogram: " << histogram_name;
    return false;
  }
  DCHECK(pickle_flags & kIPCSerializationSourceFlag);

  // Besides the limits any histogram must have, refuse what a local histogram
  // cannot be built from: as many buckets as ends the process, more buckets
  // than the limits have values for, or the two-bucket linear layout.
  int64 local_max = std::min(declared_max, kSampleType_MAX - 1);
  // The first test bounds bucket_count before it is cast to a signed type. The second is the limit
  // that Initialize checks: for 1 to 10, at most 11 buckets.
  bool buildable = bucket_count < kBucketCount_MAX &&
                   static_cast<int64>(bucket_count) <= local_max - declared_min + 2 &&
                   !(histogram_type == LINEAR_HISTOGRAM && bucket_count < 3);
  // These tests come before any factory call, because Initialize ends the process on a bucket
  // count it cannot accept. The sample must also have one count per declared bucket.
  if (declared_max <= 0 || declared_min <= 0 || declared_max < declared_min ||
      INT_MAX / sizeof(Count) <= bucket_count || bucket_count < 2 || !buildable ||
      sample.size() != bucket_count) {
    LOG(ERROR) << "Values error decoding Histogram: " << histogram_name;
    return false;
  }

  // The source flag describes the sender's histogram; it is removed so that one created here is
  // not marked as a source itself.
  int flags = pickle_flags & ~kIPCSerializationSourceFlag;
  DCHECK_NE(NOT_VALID_IN_RENDERER, histogram_type);

  // The type selects the factory, which finds the local histogram of that name or creates it. A
  // custom histogram is refused as unknown: its individual ranges are not among the serialized
  // fields, so it could not be rebuilt.
  Histogram* render_histogram;
  if (histogram_type == HISTOGRAM) {
    render_histogram = Histogram::FactoryGet(histogram_name, declared_min, declared_max,
                                             bucket_count, flags);
  } else if (histogram_type == LINEAR_HISTOGRAM) {
    render_histogram = LinearHistogram::FactoryGet(histogram_name, declared_min,
                                                   declared_max, bucket_count, flags);
  } else if (histogram_type == BOOLEAN_HISTOGRAM) {
    render_histogram = BooleanHistogram::FactoryGet(histogram_name, flags);
  } else {
    LOG(ERROR) << "Error Deserializing Histogram Unknown histogram_type: "
               << histogram_type;
    return false;
  }

  DCHECK_EQ(render_histogram->declared_min(), declared_min);
  DCHECK_EQ(render_histogram->declared_max(), declared_max);
  DCHECK_EQ(render_histogram->bucket_count(), bucket_count);
  DCHECK_EQ(render_histogram->range_checksum(), range_checksum);
  DCHECK_EQ(render_histogram->histogram_type(), histogram_type);

  // The histogram of this name may have been made here with other buckets.
  if (sample.size() != render_histogram->bucket_count()) {
    LOG(ERROR) << "Values error decoding Histogram: " << histogram_name;
    return false;
  }

  // A local histogram with this flag is itself a source of serialized samples. The received counts
  // are not added to it, and the call still reports success.
  if (render_histogram->flags() & kIPCSerializationSourceFlag)
    return true;
  DCHECK_EQ(flags & render_histogram->flags(), flags);
  render_histogram->AddSampleSet(sample);
  return true;
}

// Recomputes the checksum from the current ranges, so a range changed since ResetRangeChecksum
// shows up as a difference.
bool Histogram::HasValidRangeChecksum() const {
  return CalculateRangeChecksum() == range_checksum_;
}

bool Histogram::ValidateBucketRanges() const {
  // clang-format off
  DCHECK_EQ(bucket_count_+1, ranges_.size());
  DCHECK_EQ(0, ranges_[0]);
  DCHECK_EQ(declared_min(), ranges_[1]);
  DCHECK_EQ(declared_max(), ranges_[bucket_count_-1]);
  DCHECK_EQ(kSampleType_MAX, ranges_[bucket_count_]);
  // clang-format on
  return true;
}

// BooleanHistogram has the version that records; a plain histogram must be given samples through
// Add.
void Histogram::AddBoolean(bool value) {
  NOTREACHED();
}

void Histogram::SetRangeDescriptions(const DescriptionPair descriptions[]) {
  NOTREACHED();
}

// Returns a bit mask, so several problems can be reported together. It examines both the
// histogram's ranges and the counts in snapshot.
int Histogram::FindInconsistencies(const SampleSet& snapshot) const {
  int inconsistencies = NO_INCONSISTENCIES;
  // Starting below 0 lets the first range, which is 0, pass the test for strictly rising ranges.
  Sample previous_range = -1;
  int64 count = 0;
  // A snapshot of another bucket count adds up the counts it has for this
  // histogram's buckets.
  for (size_t index = 0; index < bucket_count(); ++index) {
    if (index < snapshot.size())
      count += snapshot.counts(index);
    Sample new_range = ranges(index);
    if (previous_range >= new_range)
      inconsistencies |= BUCKET_ORDER_ERROR;
    previous_range = new_range;
  }

  if (!HasValidRangeChecksum())
    inconsistencies |= RANGE_CHECKSUM_ERROR;

  // A positive difference means the redundant count is ahead of the buckets. With 12 against 10
  // the difference is 2, which is recorded and reported as COUNT_HIGH_ERROR; a difference of 1 is
  // recorded but tolerated.
  int64 delta64 = WrappingAdd(snapshot.redundant_count(), -static_cast<uint64>(count));
  if (delta64 == 0)
    return inconsistencies;
  // A difference that does not survive the conversion to int is replaced by INT_MAX and takes the
  // branch for high counts.
  int delta = static_cast<int>(delta64);
  if (delta != delta64)
    delta = INT_MAX;
  if (delta > 0) {
    RecordCountHigh(delta);
    if (delta > kCommonRaceBasedCountMismatch)
      inconsistencies |= COUNT_HIGH_ERROR;
  } else {
    DCHECK_GT(0, delta);
    // Negating INT_MIN would overflow, so that one value is replaced by INT_MAX.
    int magnitude = delta == INT_MIN ? INT_MAX : -delta;
    RecordCountLow(magnitude);
    if (magnitude > kCommonRaceBasedCountMismatch)
      inconsistencies |= COUNT_LOW_ERROR;
  }
  return inconsistencies;
}

Histogram::ClassType Histogram::histogram_type() const {
  return HISTOGRAM;
}

Histogram::Sample Histogram::ranges(size_t i) const {
  return ranges_[i];
}

size_t Histogram::bucket_count() const {
  return bucket_count_;
}

void Histogram::SnapshotSample(SampleSet* sample) const {
  *sample = sample_;
}

// Compares with the limits as adjusted by Initialize, so a caller must pass a minimum and maximum
// adjusted in the same way, as the factories do.
bool Histogram::HasConstructorArguments(Sample minimum,
                                        Sample maximum,
                                        size_t bucket_count) const {
  return minimum == declared_min_ && maximum == declared_max_ &&
         bucket_count == bucket_count_;
}

bool Histogram::HasConstructorTimeDeltaArguments(TimeDelta minimum,
                                                 TimeDelta maximum,
                                                 size_t bucket_count) const {
  return minimum.InMilliseconds() == declared_min_ &&
         maximum.InMilliseconds() == declared_max_ && bucket_count == bucket_count_;
}

bool Histogram::PrintEmptyBucket(size_t index) const {
  return true;
}

// Needs a value from 0 to kSampleType_MAX - 1, which Add ensures by clamping. The search keeps
// ranges(under) <= value < ranges(over) and ends when the two are neighbors. With ranges 0, 1, 10,
// 100 and the end, value 50 moves under to 2, then over to 3, and the result is bucket 2.
size_t Histogram::BucketIndex(Sample value) const {
  // clang-format off
  DCHECK_LE(ranges(0), value);
  DCHECK_GT(ranges(bucket_count()), value);
  // clang-format on
  size_t under = 0;
  size_t over = bucket_count();
  size_t mid;
  while (true) {
    DCHECK_GE(over, under);
    mid = under + (over - under) / 2;
    if (over - under < 2)
      break;
    if (ranges(mid) <= value)
      under = mid;
    else
      over = mid;
  }
  // clang-format off
  DCHECK_LE(ranges(mid), value);
  // Guards the returned index: a failure means the ranges are not in rising order or were changed
  // during the search.
  CHECK_GT(ranges(mid+1), value);
  // clang-format on
  return mid;
}

// Divides the count by the bucket's width, so wide buckets do not look fuller just for being wide,
// but by no more than kTransitionWidth. Ten samples give 5 in a bucket of width 2 and 2 in one of
// width 100.
double Histogram::GetBucketSize(Count count, size_t i) const {
  // clang-format off
  DCHECK_GT(ranges(i+1), ranges(i));
  // clang-format on
  double denominator = static_cast<double>(ranges(i + 1)) - ranges(i);
  if (denominator > kTransitionWidth)
    denominator = kTransitionWidth;
  return count / denominator;
}

std::string Histogram::GetBucketRangeText(size_t i) const {
  std::string result;
  if (kHexRangeTextFlag & flags_)
    StringAppendF(&result, "%#x", ranges(i));
  else
    StringAppendF(&result, "%d", ranges(i));
  return result;
}

void Histogram::Accumulate(Sample value, Count count, size_t index) {
  sample_.Accumulate(value, count, index);
}

uint32 Histogram::CalculateRangeChecksum() const {
  // clang-format off
  DCHECK_EQ(ranges_.size(), bucket_count()+1);
  // clang-format on
  const uint32* table = CrcTable();
  uint32 checksum = static_cast<uint32>(ranges_.size());
  for (size_t index = 0; index < bucket_count(); ++index) {
    uint32 range = static_cast<uint32>(ranges(index));
    // Takes each range from its low byte to its high byte by shifting, so the result does not
    // depend on the processor's byte order. The mask picks the current low byte as the table
    // index.
    for (int byte = 0; byte < 4; ++byte) {
      checksum = table[(checksum ^ range) & 0xFF] ^ (checksum >> 8);
      range >>= 8;
    }
  }
  return checksum;
}

// Spaces the limits evenly on a logarithmic scale. With minimum 1, maximum 1000 and 5 buckets the
// ranges are 0, 1, 10, 100, 1000 and the end.
void Histogram::InitializeBucketRange() {
  double log_max = log(static_cast<double>(declared_max()));
  size_t bucket_index = 1;
  Sample current = declared_min();
  SetBucketRange(bucket_index, current);
  while (bucket_count() > ++bucket_index) {
    double log_current = log(static_cast<double>(current));
    // The step is recomputed from the rounded current limit, spreading what is left over the
    // remaining buckets, so rounding errors do not build up. The loop condition keeps the divisor
    // at 1 or more.
    double log_ratio = (log_max - log_current) / (bucket_count() - bucket_index);
    double log_next = log_current + log_ratio;
    int next = static_cast<int>(floor(exp(log_next) + 0.5));
    // For small limits the rounded next value can equal the current one. Moving up by 1 then keeps
    // the ranges strictly rising, which BucketIndex needs.
    if (next > current)
      current = next;
    else
      ++current;
    SetBucketRange(bucket_index, current);
  }
  ResetRangeChecksum();
  DCHECK_EQ(bucket_count(), bucket_index);
}

void Histogram::SetBucketRange(size_t i, Sample value) {
  ranges_[i] = value;
}

// Call this after the last SetBucketRange; a checksum taken earlier would fail
// HasValidRangeChecksum when the histogram is registered.
void Histogram::ResetRangeChecksum() {
  range_checksum_ = CalculateRangeChecksum();
}

// LinearHistogram -------------------------------------------------------------

// static
Histogram* LinearHistogram::FactoryGet(const std::string& name,
                                       Sample minimum,
                                       Sample maximum,
                                       size_t bucket_count,
                                       int flags) {
  // Same adjustment and registration sequence as Histogram::FactoryGet, but the ranges come from
  // LinearHistogram::InitializeBucketRange.
  if (minimum <= 0)
    minimum = 1;
  if (maximum >= kSampleType_MAX)
    maximum = kSampleType_MAX - 1;

  Histogram* histogram;
  if (!HistogramRecorder::FindHistogram(name, &histogram)) {
    LinearHistogram* tentative_histogram =
        new LinearHistogram(name, minimum, maximum, bucket_count);
    tentative_histogram->InitializeBucketRange();
    tentative_histogram->SetFlags(flags);
    histogram = HistogramRecorder::RegisterOrDeleteDuplicate(tentative_histogram);
  }
  DCHECK_EQ(LINEAR_HISTOGRAM, histogram->histogram_type());
  DCHECK(histogram->HasConstructorArguments(minimum, maximum, bucket_count));
  return histogram;
}

// static
Histogram* LinearHistogram::FactoryTimeGet(const std::string& name,
                                           TimeDelta minimum,
                                           TimeDelta maximum,
                                           size_t bucket_count,
                                           int flags) {
  return FactoryGet(name, static_cast<Sample>(minimum.InMilliseconds()),
                    static_cast<Sample>(maximum.InMilliseconds()), bucket_count, flags);
}

LinearHistogram::LinearHistogram(const std::string& name,
                                 Sample minimum,
                                 Sample maximum,
                                 size_t bucket_count)
    : Histogram(name, minimum >= 1 ? minimum : 1, maximum, bucket_count) {}

LinearHistogram::LinearHistogram(const std::string& name,
                                 TimeDelta minimum,
                                 TimeDelta maximum,
                                 size_t bucket_count)
    : Histogram(name,
                minimum >= TimeDelta::FromMilliseconds(1)
                    ? minimum
                    : TimeDelta::FromMilliseconds(1),
                maximum,
                bucket_count) {}

LinearHistogram::~LinearHistogram() {}

Histogram::ClassType LinearHistogram::histogram_type() const {
  return LINEAR_HISTOGRAM;
}

// The array ends at the first entry with a null description. Each text is stored under its sample
// value and is used where that value is exactly a bucket's lower limit.
void LinearHistogram::SetRangeDescriptions(const DescriptionPair descriptions[]) {
  for (int i = 0; descriptions[i].description; ++i)
    bucket_description_[descriptions[i].sample] = descriptions[i].description;
}

void LinearHistogram::InitializeBucketRange() {
  DCHECK_GT(declared_min(), 0);
  if (bucket_count() == 2) {
    // The formula below has no width to divide; the single limit is the
    // minimum, as with exponential buckets.
    SetBucketRange(1, declared_min());
  } else {
    double min = declared_min();
    double max = declared_max();
    // Interpolates between the limits: bucket 1 starts at the minimum and the last bucket at the
    // maximum. For 1 to 10 with 5 buckets the starts are 1, 4, 7 and 10. Using doubles keeps the
    // products from overflowing an int.
    for (size_t i = 1; i < bucket_count(); ++i) {
      double linear_range =
          (min * (bucket_count() - 1 - i) + max * (i - 1)) / (bucket_count() - 2);
      // Adding 0.5 before the truncating cast rounds to the nearest integer.
      SetBucketRange(i, static_cast<Sample>(linear_range + 0.5));
    }
  }
  ResetRangeChecksum();
}

// Empty buckets that have a description are left out of the text, while those without one are
// still shown.
bool LinearHistogram::PrintEmptyBucket(size_t index) const {
  return bucket_description_.find(ranges(index)) == bucket_description_.end();
}

// Divides by the full width, without the cap that Histogram::GetBucketSize applies.
double LinearHistogram::GetBucketSize(Count count, size_t i) const {
  // clang-format off
  DCHECK_GT(ranges(i+1), ranges(i));
  // clang-format on
  double denominator = static_cast<double>(ranges(i + 1)) - ranges(i);
  return count / denominator;
}

std::string LinearHistogram::GetBucketRangeText(size_t i) const {
  std::map<Sample, std::string>::const_iterator it = bucket_description_.find(ranges(i));
  if (it == bucket_description_.end())
    return Histogram::GetBucketRangeText(i);
  return it->second;
}

// BooleanHistogram ------------------------------------------------------------

// static
Histogram* BooleanHistogram::FactoryGet(const std::string& name, int flags) {
  Histogram* histogram;
  if (!HistogramRecorder::FindHistogram(name, &histogram)) {
    BooleanHistogram* tentative_histogram = new BooleanHistogram(name);
    tentative_histogram->InitializeBucketRange();
    tentative_histogram->SetFlags(flags);
    histogram = HistogramRecorder::RegisterOrDeleteDuplicate(tentative_histogram);
  }
  // No arguments are compared, because the constructor fixes the limits and bucket count for every
  // boolean histogram.
  DCHECK_EQ(BOOLEAN_HISTOGRAM, histogram->histogram_type());
  return histogram;
}

// Limits 1 and 2 with 3 buckets give the ranges 0, 1, 2 and the end: false is counted in bucket 0,
// true in bucket 1, and bucket 2 would take larger values passed to Add.
BooleanHistogram::BooleanHistogram(const std::string& name)
    : LinearHistogram(name, 1, 2, 3) {}

Histogram::ClassType BooleanHistogram::histogram_type() const {
  return BOOLEAN_HISTOGRAM;
}

void BooleanHistogram::AddBoolean(bool value) {
  Add(value ? 1 : 0);
}

// CustomHistogram -------------------------------------------------------------

// static
Histogram* CustomHistogram::FactoryGet(const std::string& name,
                                       const std::vector<Sample>& custom_ranges,
                                       int flags) {
  // Works on a copy, so the caller's list may be unsorted and contain duplicates. Adding 0
  // supplies the start of bucket 0: {10, 5, 10} becomes {0, 5, 10}, with minimum 5, maximum 10 and
  // 3 buckets.
  std::vector<Sample> ranges = custom_ranges;
  ranges.push_back(0);
  std::sort(ranges.begin(), ranges.end());
  ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
  // An empty list, or one holding just zeros, leaves a single entry. The added 1 gives the
  // constructor the second element it reads.
  if (ranges.size() <= 1) {
    NOTREACHED();
    ranges.push_back(1);
  }
  DCHECK_LT(ranges.back(), kSampleType_MAX);

  Histogram* histogram;
  if (!HistogramRecorder::FindHistogram(name, &histogram)) {
    CustomHistogram* tentative_histogram = new CustomHistogram(name, ranges);
    tentative_histogram->InitializeCustomRanges(ranges);
    tentative_histogram->SetFlags(flags);
    histogram = HistogramRecorder::RegisterOrDeleteDuplicate(tentative_histogram);
  }
  DCHECK_EQ(histogram->histogram_type(), CUSTOM_HISTOGRAM);
  DCHECK(histogram->HasConstructorArguments(ranges[1], ranges.back(), ranges.size()));
  return histogram;
}

// The initializer list reads custom_ranges[1] before the body runs its checks, so the list must
// already be sorted, start with 0 and have at least two entries, as FactoryGet prepares it.
CustomHistogram::CustomHistogram(const std::string& name,
                                 const std::vector<Sample>& custom_ranges)
    : Histogram(name, custom_ranges[1], custom_ranges.back(), custom_ranges.size()) {
  DCHECK_GT(custom_ranges.size(), 1u);
  DCHECK_EQ(custom_ranges[0], 0);
}

Histogram::ClassType CustomHistogram::histogram_type() const {
  return CUSTOM_HISTOGRAM;
}

double CustomHistogram::GetBucketSize(Count count, size_t i) const {
  return 1.0;
}

void CustomHistogram::InitializeCustomRanges(const std::vector<Sample>& custom_ranges) {
  DCHECK_GT(custom_ranges.size(), 1u);
  DCHECK_EQ(custom_ranges[0], 0);
  DCHECK_LE(custom_ranges.size(), bucket_count());
  // Sets the range of every bucket, including bucket 0. The closing entry after them was set by
  // Initialize and stays.
  for (size_t index = 0; index < custom_ranges.size(); ++index)
    SetBucketRange(index, custom_ranges[index]);
  ResetRangeChecksum();
}

// HistogramRecorder -----------------------------------------------------------

HistogramRecorder::HistogramMap* HistogramRecorder::histograms_ = nullptr;
// Null until the first recorder is created. The recorder's destructor leaves the lock in place, so
// static methods can still take it afterward; they then find histograms_ null. Access to the map
// goes through this lock.
std::atomic<Lock*> HistogramRecorder::lock_{nullptr};
std::atomic<bool> HistogramRecorder::dump_on_exit_{false};

HistogramRecorder::HistogramRecorder() {
  DCHECK(!histograms_);
  Lock* lock = lock_.load();
  if (!lock) {
    Lock* fresh = new Lock;
    // If another thread installed its lock first, the exchange fails and loads that lock into the
    // variable lock; the spare one is deleted and both threads use the same.
    if (lock_.compare_exchange_strong(lock, fresh))
      lock = fresh;
    else
      delete fresh;
  }
  AutoLock auto_lock(*lock);
  histograms_ = new HistogramMap;
}

HistogramRecorder::~HistogramRecorder() {
  DCHECK(histograms_ && lock_);
  // The dump comes before the map is detached, because WriteGraph prints nothing once the recorder
  // is inactive. It also takes the lock itself, so it runs outside the locked block.
  if (dump_on_exit_) {
    std::string output;
    WriteGraph(std::string(), &output);
    LOG(INFO) << output;
  }
  HistogramMap* histograms = nullptr;
  {
    // Detaching the map under the lock ensures that no other method is still walking it when it is
    // deleted. The histograms stay alive, since callers keep pointers to them.
    AutoLock auto_lock(*lock_.load());
    histograms = histograms_;
    histograms_ = nullptr;
  }
  delete histograms;
}

// static
bool HistogramRecorder::IsActive() {
  Lock* lock = lock_.load();
  if (!lock)
    return false;
  AutoLock auto_lock(*lock);
  return histograms_ != nullptr;
}

// static
Histogram* HistogramRecorder::RegisterOrDeleteDuplicate(Histogram* histogram) {
  DCHECK(histogram->HasValidRangeChecksum());
  Lock* lock = lock_.load();
  if (!lock)
    return histogram;
  Histogram* registered = histogram;
  {
    AutoLock auto_lock(*lock);
    if (!histograms_)
      return histogram;
    const std::string& name = histogram->histogram_name();
    HistogramMap::iterator it = histograms_->find(name);
    if (it == histograms_->end())
      (*histograms_)[name] = histogram;
    else
      registered = it->second;
  }
  // Deleted after the lock is released, because the destructor of Histogram may format and log a
  // complete dump.
  if (registered != histogram)
    delete histogram;
  return registered;
}

// static
void HistogramRecorder::WriteHTMLGraph(const std::string& query, std::string* output) {
  if (!IsActive())
    return;
  // The pointers are collected under the lock and written out without it, so slow formatting does
  // not hold up threads that register or look up histograms.
  Histograms snapshot;
  GetSnapshot(query, &snapshot);
  for (const Histogram* histogram : snapshot) {
    histogram->WriteHTMLGraph(output);
    output->append("<br><hr><br>");
  }
}

// static
void HistogramRecorder::WriteGraph(const std::string& query, std::string* output) {
  if (!IsActive())
    return;
  // An empty query selects every histogram, since an empty string is found in any name.
  if (query.length())
    StringAppendF(output, "Collections of histograms for %s\n", query.c_str());
  else
    output->append("Collections of all histograms\n");

  Histograms snapshot;
  GetSnapshot(query, &snapshot);
  for (const Histogram* histogram : snapshot) {
    histogram->WriteAscii(true, "\n", output);
    output->append("\n");
  }
}

// static
void HistogramRecorder::GetHistograms(Histograms* output) {
  Lock* lock = lock_.load();
  if (!lock)
    return;
  AutoLock auto_lock(*lock);
  if (!histograms_)
    return;
  for (HistogramMap::const_iterator it = histograms_->begin(); histograms_->end() != it;
       ++it) {
    DCHECK_EQ(it->first, it->second->histogram_name());
    output->push_back(it->second);
  }
}

// static
bool HistogramRecorder::FindHistogram(const std::string& name, Histogram** histogram) {
  Lock* lock = lock_.load();
  if (!lock)
    return false;
  AutoLock auto_lock(*lock);
  if (!histograms_)
    return false;
  HistogramMap::const_iterator it = histograms_->find(name);
  if (histograms_->end() == it)
    return false;
  *histogram = it->second;
  return true;
}

// static
void HistogramRecorder::GetSnapshot(const std::string& query, Histograms* snapshot) {
  Lock* lock = lock_.load();
  if (!lock)
    return;
  AutoLock auto_lock(*lock);
  if (!histograms_)
    return;
  for (HistogramMap::const_iterator it = histograms_->begin(); histograms_->end() != it;
       ++it) {
    // Matches the query as a case-sensitive substring anywhere in the name.
    if (it->first.find(query) != std::string::npos)
      snapshot->push_back(it->second);
  }
}

}  // namespace base
