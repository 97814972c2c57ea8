// Histograms: named in-process metrics that count integer samples in buckets.
//
// A histogram covers a declared minimum and maximum with a fixed number of
// buckets (exponential, linear, Boolean or custom limits). Bucket 0 holds the
// samples below the minimum and the last bucket those from the last limit up.
// Besides the counts it keeps the sum of the samples and a separate count of
// them, so that corruption and racing updates can be detected. It renders
// itself as text or HTML and can be written to a byte record and merged back
// from one (in another process).
//
// Histograms are made only through the factories. Once made, a histogram lives
// until the process ends: the caller keeps the returned pointer and never frees
// it. While a HistogramRecorder exists, the factories return the histogram
// already registered under a name; otherwise each call makes a new one.
//
//   static base::Histogram* const counts =
//       base::LinearHistogram::FactoryGet("Module.Errors", 1, 100, 101, 1);
//   counts->Add(error_code);
//
// Recording takes no lock and is not synchronised: a snapshot taken while
// another thread records may see the counts and the number of samples differ
// by one, which FindInconsistencies tolerates.
#ifndef BASE_METRIC_HISTOGRAM_H_
#define BASE_METRIC_HISTOGRAM_H_

#include <stddef.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "base/basictypes.h"
#include "base/time.h"

class Pickle;

namespace base {

class Lock;

class Histogram {
 public:
  typedef int Sample;  // a recorded value
  typedef int Count;   // a number of samples
  typedef std::vector<Count> Counts;
  typedef std::vector<Sample> Ranges;

  // Above every recordable sample: the upper limit of the last bucket.
  static const Sample kSampleType_MAX = 2147483647;
  // A histogram has fewer buckets than this.
  static const size_t kBucketCount_MAX = 16384;

  enum ClassType {
    HISTOGRAM = 0,
    LINEAR_HISTOGRAM = 1,
    BOOLEAN_HISTOGRAM = 2,
    CUSTOM_HISTOGRAM = 3,
    NOT_VALID_IN_RENDERER = 4,  // never a histogram's type
  };

  enum Flags {
    kNoFlags = 0,
    // Expected in every record being merged, and stripped from it; a local
    // histogram that carries it takes no merged samples.
    kIPCSerializationSourceFlag = 0x10,
    // Bucket limits are printed in hexadecimal.
    kHexRangeTextFlag = 0x8000,
  };

  // The bits of FindInconsistencies.
  enum Inconsistencies {
    NO_INCONSISTENCIES = 0,
    RANGE_CHECKSUM_ERROR = 1,
    BUCKET_ORDER_ERROR = 2,
    COUNT_HIGH_ERROR = 4,
    COUNT_LOW_ERROR = 8,
  };

  // A text for the bucket whose lower limit is |sample|; an array of them ends
  // with a pair whose description is null.
  struct DescriptionPair {
    Sample sample;
    const char* description;
  };

  // The samples of a histogram: one count per bucket, the sum of the samples
  // and, kept apart from the counts, the number of samples.
  class SampleSet {
   public:
    SampleSet();
    ~SampleSet();

    // Gives the set one zero count per bucket of |histogram|.
    void Resize(const Histogram& histogram);
    void CheckSize(const Histogram& histogram) const;

    void Accumulate(Sample value, Count count, size_t index);

    Count counts(size_t i) const { return counts_[i]; }
    size_t size() const { return counts_.size(); }
    // The sum of the counts (32-bit, wrapping).
    Count TotalCount() const;
    int64 sum() const { return sum_; }
    int64 redundant_count() const { return redundant_count_; }

    // Add and subtract another set bucket by bucket, with its sums. A set
    // with a different number of buckets is refused and nothing changes.
    void Add(const SampleSet& other);
    void Subtract(const SampleSet& other);

    // Writes the sum, the redundant count, the number of counts and each
    // count.
    bool Serialize(Pickle* pickle) const;
    // Reads what Serialize writes into an empty set. False when the record is
    // short, has no counts, or its counts do not add up to its redundant
    // count.
    bool Deserialize(void** iter, const Pickle& pickle);

   private:
    Counts counts_;
    int64 sum_;
    int64 redundant_count_;
  };

  // Exponential buckets between |minimum| and |maximum| (a minimum below 1 is
  // taken as 1, a maximum of kSampleType_MAX as kSampleType_MAX - 1). A bucket
  // count below 2, or of kBucketCount_MAX or more, ends the process.
  static Histogram* FactoryGet(const std::string& name,
                               Sample minimum,
                               Sample maximum,
                               size_t bucket_count,
                               int flags);
  // The limits in whole milliseconds.
  static Histogram* FactoryTimeGet(const std::string& name,
                                   TimeDelta minimum,
                                   TimeDelta maximum,
                                   size_t bucket_count,
                                   int flags);

  // Records |value|; kSampleType_MAX is recorded as kSampleType_MAX - 1 and a
  // negative value as 0.
  void Add(Sample value);
  void AddSampleSet(const SampleSet& sample);

  // Appends the text form: a header line and, for each bucket with samples
  // (runs of empty buckets share one line), its limit, an optional bar graph,
  // the count and percentages; every line ends with |newline|.
  void WriteAscii(bool graph_it, const std::string& newline, std::string* output) const;
  // Appends the text form with graph, "<br>" line ends and HTML special
  // characters escaped, inside "<PRE>" and "</PRE>".
  void WriteHTMLGraph(std::string* output) const;

  // The record of |histogram| with the samples |snapshot|: the name, limits,
  // bucket count, checksum, type, flags and the sample set, as the bytes of a
  // Pickle.
  static std::string SerializeHistogramInfo(const Histogram& histogram,
                                            const SampleSet& snapshot);
  // Merges a record made by SerializeHistogramInfo into the local histogram
  // of its name, made as needed. False, with an error logged and nothing
  // merged, when the record is malformed, its values are out of range, its
  // type cannot be made here, or its counts do not fit the local histogram.
  static bool DeserializeHistogramInfo(const std::string& histogram_info);

  const std::string& histogram_name() const { return histogram_name_; }
  Sample declared_min() const { return declared_min_; }
  Sample declared_max() const { return declared_max_; }
  int flags() const { return flags_; }
  uint32 range_checksum() const { return range_checksum_; }
  void SetFlags(int flags) { flags_ |= flags; }

  bool HasValidRangeChecksum() const;
  bool ValidateBucketRanges() const;

  // Operations that the histogram classes specialise.
  virtual void AddBoolean(bool value);
  virtual void SetRangeDescriptions(const DescriptionPair descriptions[]);
  // A bit set of Inconsistencies found in |snapshot| and the limits. A count
  // mismatch is also recorded in "Histogram.InconsistentCountHigh" or
  // "Histogram.InconsistentCountLow".
  virtual int FindInconsistencies(const SampleSet& snapshot) const;
  virtual ClassType histogram_type() const;
  virtual Sample ranges(size_t i) const;
  virtual size_t bucket_count() const;
  virtual void SnapshotSample(SampleSet* sample) const;
  virtual bool HasConstructorArguments(Sample minimum,
                                       Sample maximum,
                                       size_t bucket_count) const;
  virtual bool HasConstructorTimeDeltaArguments(TimeDelta minimum,
                                                TimeDelta maximum,
                                                size_t bucket_count) const;
  // Only the registry deletes a histogram (a duplicate it refuses).
  virtual ~Histogram();

 protected:
  Histogram(const std::string& name, Sample minimum, Sample maximum, size_t bucket_count);
  Histogram(const std::string& name,
            TimeDelta minimum,
            TimeDelta maximum,
            size_t bucket_count);

  // Whether an empty bucket gets a line of its own in the text form.
  virtual bool PrintEmptyBucket(size_t index) const;
  virtual size_t BucketIndex(Sample value) const;
  // The count per unit of width, for scaling the bar graph.
  virtual double GetBucketSize(Count count, size_t i) const;
  virtual std::string GetBucketRangeText(size_t i) const;
  virtual void Accumulate(Sample value, Count count, size_t index);
  virtual uint32 CalculateRangeChecksum() const;

  // Builds the exponential limits and the checksum.
  void InitializeBucketRange();
  void SetBucketRange(size_t i, Sample value);
  void ResetRangeChecksum();

 private:
  void Initialize();

  void WriteAsciiImpl(bool graph_it,
                      const std::string& newline,
                      bool escape_html,
                      std::string* output) const;
  void WriteAsciiHeader(const SampleSet& snapshot,
                        Count sample_count,
                        bool escape_html,
                        std::string* output) const;
  void WriteAsciiBucketContext(int64 past,
                               Count current,
                               int64 remaining,
                               size_t i,
                               std::string* output) const;
  double GetPeakBucketSize(const SampleSet& snapshot) const;

  std::string histogram_name_;
  Sample declared_min_;
  Sample declared_max_;
  size_t bucket_count_;
  int flags_;
  Ranges ranges_;
  uint32 range_checksum_;
  SampleSet sample_;

  DISALLOW_COPY_AND_ASSIGN(Histogram);
};

// Buckets of equal width between the minimum and the maximum, with optional
// texts that replace the limits of chosen buckets in the text form.
class LinearHistogram : public Histogram {
 public:
  static Histogram* FactoryGet(const std::string& name,
                               Sample minimum,
                               Sample maximum,
                               size_t bucket_count,
                               int flags);
  static Histogram* FactoryTimeGet(const std::string& name,
                                   TimeDelta minimum,
                                   TimeDelta maximum,
                                   size_t bucket_count,
                                   int flags);

  ClassType histogram_type() const override;
  // Stores each pair's text under its sample (a later pair for the same
  // sample replaces the text); a bucket with a text is printed only when it
  // has samples.
  void SetRangeDescriptions(const DescriptionPair descriptions[]) override;
  ~LinearHistogram() override;

 protected:
  LinearHistogram(const std::string& name,
                  Sample minimum,
                  Sample maximum,
                  size_t bucket_count);
  LinearHistogram(const std::string& name,
                  TimeDelta minimum,
                  TimeDelta maximum,
                  size_t bucket_count);

  // Builds the linear limits and the checksum. With 2 buckets the single
  // limit is the minimum.
  void InitializeBucketRange();

  bool PrintEmptyBucket(size_t index) const override;
  double GetBucketSize(Count count, size_t i) const override;
  std::string GetBucketRangeText(size_t i) const override;

 private:
  std::map<Sample, std::string> bucket_description_;
};

// Three buckets: below 1 (false), 1 (true) and above.
class BooleanHistogram : public LinearHistogram {
 public:
  static Histogram* FactoryGet(const std::string& name, int flags);

  ClassType histogram_type() const override;
  void AddBoolean(bool value) override;

 private:
  explicit BooleanHistogram(const std::string& name);
};

// Buckets between the given limits; 0 is always a limit, and the last bucket
// runs from the largest given limit up.
class CustomHistogram : public Histogram {
 public:
  static Histogram* FactoryGet(const std::string& name,
                               const std::vector<Sample>& custom_ranges,
                               int flags);

  ClassType histogram_type() const override;

 protected:
  CustomHistogram(const std::string& name, const std::vector<Sample>& custom_ranges);

  // Every bucket is drawn with a full-width bar unit.
  double GetBucketSize(Count count, size_t i) const override;

 private:
  void InitializeCustomRanges(const std::vector<Sample>& custom_ranges);
};

// The process-wide registry of histograms by name. It is active from the
// construction of a HistogramRecorder to its destruction; at most one exists at
// a time. Its static operations may be called from any thread and do nothing
// (find nothing, register nothing) while it is inactive. Destroying it forgets
// the histograms but does not delete them.
class HistogramRecorder {
 public:
  typedef std::vector<Histogram*> Histograms;

  HistogramRecorder();
  ~HistogramRecorder();

  static bool IsActive();

  // Registers |histogram| under its name and returns it; when the name is
  // taken, deletes |histogram| and returns the registered one. While inactive,
  // returns |histogram| unregistered.
  static Histogram* RegisterOrDeleteDuplicate(Histogram* histogram);

  // Appends the HTML form of every histogram whose name contains |query|.
  static void WriteHTMLGraph(const std::string& query, std::string* output);
  // Appends a heading and the text form of every histogram whose name
  // contains |query| (the empty query matches all).
  static void WriteGraph(const std::string& query, std::string* output);

  // Appends every registered histogram in name order.
  static void GetHistograms(Histograms* output);
  static bool FindHistogram(const std::string& name, Histogram** histogram);
  // Appends, in name order, every histogram whose name contains |query|.
  static void GetSnapshot(const std::string& query, Histograms* snapshot);

  // When set, the registry and each deleted duplicate write their text form
  // to the log as they go away.
  static void set_dump_on_exit(bool enable) { dump_on_exit_ = enable; }
  static bool dump_on_exit() { return dump_on_exit_; }

 private:
  typedef std::map<std::string, Histogram*> HistogramMap;

  // Guarded by |lock_|, which is made by the first recorder and never freed.
  static HistogramMap* histograms_;
  static std::atomic<Lock*> lock_;
  static std::atomic<bool> dump_on_exit_;

  DISALLOW_COPY_AND_ASSIGN(HistogramRecorder);
};

}  // namespace base

#endif  // BASE_METRIC_HISTOGRAM_H_
