#include <string>

#include "base/metric/histogram.h"
#include "base/pickle.h"
#include "gtest/gtest.h"

namespace base {
namespace {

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
  snapshot.Deserialize(&iter, pickle);
  return snapshot;
}

class OrderedHistogram : public Histogram {
 public:
  OrderedHistogram() : Histogram("Ordered", 1, 100, 10) { InitializeBucketRange(); }
  using Histogram::SetBucketRange;
};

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
  EXPECT_EQ(-1, Recorded("Histogram.InconsistentCountHigh"));

  // A difference of one is an expected race and only recorded.
  EXPECT_EQ(Histogram::NO_INCONSISTENCIES,
            histogram->FindInconsistencies(MakeSnapshot(counts, 4)));
  EXPECT_EQ(1, Recorded("Histogram.InconsistentCountHigh"));

  EXPECT_EQ(Histogram::COUNT_HIGH_ERROR,
            histogram->FindInconsistencies(MakeSnapshot(counts, 6)));
  EXPECT_EQ(4, Recorded("Histogram.InconsistentCountHigh"));

  EXPECT_EQ(Histogram::NO_INCONSISTENCIES,
            histogram->FindInconsistencies(MakeSnapshot(counts, 2)));
  EXPECT_EQ(1, Recorded("Histogram.InconsistentCountLow"));
  EXPECT_EQ(Histogram::COUNT_LOW_ERROR,
            histogram->FindInconsistencies(MakeSnapshot(counts, 0)));
  EXPECT_EQ(4, Recorded("Histogram.InconsistentCountLow"));

  // A mismatch beyond 32 bits is recorded as the largest count.
  EXPECT_EQ(Histogram::COUNT_HIGH_ERROR,
            histogram->FindInconsistencies(MakeSnapshot(counts, int64{1} << 40)));
  EXPECT_EQ(4 + 2147483646LL, Recorded("Histogram.InconsistentCountHigh"));

  Histogram* high = nullptr;
  ASSERT_TRUE(HistogramRecorder::FindHistogram("Histogram.InconsistentCountHigh", &high));
  EXPECT_EQ(1, high->flags());
  EXPECT_TRUE(high->HasConstructorArguments(1, 1000000, 50));

  // Limits out of order, and a checksum that no longer matches them.
  OrderedHistogram ordered;
  EXPECT_EQ(Histogram::NO_INCONSISTENCIES,
            ordered.FindInconsistencies(MakeSnapshot(counts, 3)));
  ordered.SetBucketRange(3, ordered.ranges(2));
  EXPECT_EQ(Histogram::RANGE_CHECKSUM_ERROR | Histogram::BUCKET_ORDER_ERROR,
            ordered.FindInconsistencies(MakeSnapshot(counts, 3)));
  EXPECT_FALSE(ordered.HasValidRangeChecksum());

  // Snapshots of another bucket count: only the counts of this histogram's
  // buckets are added up.
  EXPECT_EQ(Histogram::NO_INCONSISTENCIES,
            histogram->FindInconsistencies(Histogram::SampleSet()));
  EXPECT_EQ(Histogram::NO_INCONSISTENCIES,
            histogram->FindInconsistencies(MakeSnapshot({0, 2}, 2)));
  EXPECT_EQ(Histogram::COUNT_HIGH_ERROR, histogram->FindInconsistencies(MakeSnapshot(
                                             {0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 5, 5}, 13)));
}

}  // namespace
}  // namespace base
