// Merges the input as a histogram record into an empty registry, renders
// what it made, and checks that the result writes a record that merges again.
//
// Each input gets a registry of its own, and the histograms it made are deleted
// afterwards, so that inputs do not depend on each other.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "base/logging.h"
#include "base/metric/histogram.h"

namespace {

bool DropLogLine(int severity,
                 const char* file,
                 int line,
                 size_t message_start,
                 const std::string& text) {
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  logging::SetLogLineHandler(&DropLogLine);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using base::Histogram;
  using base::HistogramRecorder;

  const std::string record(reinterpret_cast<const char*>(data), size);
  HistogramRecorder::Histograms made;
  {
    HistogramRecorder recorder;
    bool merged = Histogram::DeserializeHistogramInfo(record);
    HistogramRecorder::GetHistograms(&made);
    if (!merged && made.size() > 1)
      abort();
    for (Histogram* histogram : made) {
      std::string output;
      histogram->WriteAscii(true, "\n", &output);
      histogram->WriteAscii(false, "\n", &output);
      histogram->WriteHTMLGraph(&output);
      if (!histogram->HasValidRangeChecksum())
        abort();
      Histogram::SampleSet snapshot;
      histogram->SnapshotSample(&snapshot);
      if (!Histogram::DeserializeHistogramInfo(
              Histogram::SerializeHistogramInfo(*histogram, snapshot)))
        abort();
    }
    std::string graph;
    HistogramRecorder::WriteGraph(std::string(), &graph);
    HistogramRecorder::WriteHTMLGraph(std::string(), &graph);
  }
  for (Histogram* histogram : made) {
    Histogram::SampleSet snapshot;
    histogram->SnapshotSample(&snapshot);
    histogram->FindInconsistencies(snapshot);
    delete histogram;
  }
  return 0;
}
