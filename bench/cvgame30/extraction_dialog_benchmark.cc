// The extraction dialog's cost to the GUI thread, offscreen:
// - BM_GuiLatencyDuringExtraction: while an extraction runs behind the modal
//   dialog, another thread posts a probe to the GUI thread every 10 ms; the
//   counters give the longest and the mean delay until a probe ran (goal:
//   under 100 ms).
// - BM_GuiBlockWhenClosedHalfWay: the dialog is closed at 50 %; the
//   extraction stops at its next block and the GUI thread waits for that
//   (block_ms).
// The extraction writes the first argument's MiB as 8 MiB files in 1 MiB
// writes, at most the second's MiB a second (0: no limit), reporting progress
// per MiB as the archive layer does; with
// QUILLON_BENCH_ARCHIVE=<archive> it is the archive layer on that archive.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QLoggingCategory>
#include <QProgressBar>
#include <QPushButton>
#include <QResource>

#include "base/utf_string_conversions.h"
#include "bench/cvgame30/desktop_bench_main.h"
#include "benchmark/benchmark.h"
#include "cvgame30/extraction_dialog.h"
#include "tests/support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kFileMiB = 8;
constexpr auto kProbePeriod = std::chrono::milliseconds(10);

// Writes |mib| MiB under the destination, as an extraction would, at most
// |mib_per_second| MiB a second (0: as fast as the disk takes it; an LZMA
// archive unpacks at tens of MiB a second).
ExtractFunction WritingExtraction(uint64_t mib, uint64_t mib_per_second) {
  return [mib, mib_per_second](const base::char16*, const base::char16* destination,
                               IExtractNotifer* notifier, const std::atomic<bool>& stop) {
    const Clock::time_point start = Clock::now();
    const std::string folder = base::UTF16ToUTF8(destination);
    mkdir(folder.c_str(), 0755);
    std::vector<char> chunk(kMiB);
    for (size_t i = 0; i < chunk.size(); ++i)
      chunk[i] = static_cast<char>(i * 131 + 7);
    notifier->SetTotalSize(mib * kMiB);
    int fd = -1;
    for (uint64_t done = 0; done < mib; ++done) {
      if (stop) {
        close(fd);
        return ExtractResult::kStopped;
      }
      if (done % kFileMiB == 0) {
        if (fd >= 0)
          close(fd);
        const std::string file =
            folder + "/file" + std::to_string(done / kFileMiB) + ".bin";
        fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
          return ExtractResult::kNotWritable;
        notifier->SetCurrentFile(base::UTF8ToUTF16(file).c_str());
      }
      chunk[done % kMiB] ^= 1;
      if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
        close(fd);
        return ExtractResult::kNoSpace;
      }
      notifier->SetCompletedSize((done + 1) * kMiB);
      if (mib_per_second)
        std::this_thread::sleep_until(
            start + std::chrono::microseconds((done + 1) * 1000000 / mib_per_second));
    }
    if (fd >= 0)
      close(fd);
    return ExtractResult::kDone;
  };
}

ExtractFunction Extraction(const benchmark::State& state, std::string* archive) {
  const char* given = getenv("QUILLON_BENCH_ARCHIVE");
  if (given && *given) {
    *archive = given;
    return DefaultExtractFunction();
  }
  *archive = "/none/game.zip";
  return WritingExtraction(static_cast<uint64_t>(state.range(0)),
                           static_cast<uint64_t>(state.range(1)));
}

// Posts a probe to the GUI thread every kProbePeriod while it lives; each
// probe notes its delay and then runs |on_gui| there.
class GuiProbe {
 public:
  explicit GuiProbe(std::function<void()> on_gui) : on_gui_(std::move(on_gui)) {
    poster_ = std::thread([this] {
      while (!stop_) {
        const Clock::time_point posted = Clock::now();
        QMetaObject::invokeMethod(
            &context_,
            [this, posted] {
              const double ms =
                  std::chrono::duration<double, std::milli>(Clock::now() - posted)
                      .count();
              max_ms_ = std::max(max_ms_, ms);
              sum_ms_ += ms;
              ++count_;
              on_gui_();
            },
            Qt::QueuedConnection);
        std::this_thread::sleep_for(kProbePeriod);
      }
    });
  }
  ~GuiProbe() {
    stop_ = true;
    poster_.join();
    QCoreApplication::processEvents();
  }

  double max_ms() const { return max_ms_; }
  double mean_ms() const { return count_ ? sum_ms_ / count_ : 0; }
  int count() const { return count_; }

 private:
  QObject context_;
  std::function<void()> on_gui_;
  std::atomic<bool> stop_{false};
  std::thread poster_;
  double max_ms_ = 0;
  double sum_ms_ = 0;
  int count_ = 0;
};

void BM_GuiLatencyDuringExtraction(benchmark::State& state) {
  const uint64_t mib = static_cast<uint64_t>(state.range(0));
  double worst = 0, mean = 0;
  int probes = 0;
  for (auto _ : state) {
    test::ScopedTempFolder folder;
    std::string archive;
    zipCompressWidget dialog(nullptr, Qt::WindowFlags(), Extraction(state, &archive));
    auto* confirm = dialog.findChild<QPushButton*>("pushButton_confirm");
    const Clock::time_point start = Clock::now();
    bool extracted = false;
    {
      GuiProbe probe([&] {
        if (confirm->isEnabled() && dialog.isVisible())
          confirm->click();
      });
      extracted = dialog.UnZipFile(QString::fromStdString(archive),
                                   QString::fromStdString(folder.Child("out")));
      worst = std::max(worst, probe.max_ms());
      mean = probe.mean_ms();
      probes = probe.count();
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!extracted)
      state.SkipWithError("the extraction failed");
  }
  state.counters["max_probe_ms"] = worst;
  state.counters["mean_probe_ms"] = mean;
  state.counters["probes"] = probes;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mib * kMiB));
}
BENCHMARK(BM_GuiLatencyDuringExtraction)
    ->Args({512, 0})
    ->Args({256, 64})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_GuiBlockWhenClosedHalfWay(benchmark::State& state) {
  double worst_block = 0;
  for (auto _ : state) {
    test::ScopedTempFolder folder;
    std::string archive;
    auto dialog = std::make_unique<zipCompressWidget>(nullptr, Qt::WindowFlags(),
                                                      Extraction(state, &archive));
    auto* bar = dialog->findChild<QProgressBar*>();
    auto* close_button = dialog->findChild<QPushButton*>("pushButton_close");
    bool closed_early = false;
    {
      GuiProbe probe([&] {
        if (dialog->isVisible() && bar->value() >= 50)
          close_button->click();
      });
      closed_early = !dialog->UnZipFile(QString::fromStdString(archive),
                                        QString::fromStdString(folder.Child("out")));
    }
    const Clock::time_point start = Clock::now();
    dialog.reset();
    const double block = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(block);
    worst_block = std::max(worst_block, block * 1000);
    if (!closed_early)
      state.SkipWithError("the dialog was not closed before the end");
  }
  state.counters["block_ms"] = worst_block;
}
BENCHMARK(BM_GuiBlockWhenClosedHalfWay)
    ->Args({512, 0})
    ->Args({256, 64})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::DesktopBenchProcess process;
  QApplication application(argc, argv);
  // The dialog draws its pictures from the program's resources, as it does in
  // the program.
  if (!QResource::registerResource(QUILLON_PROGRAM_FOLDER "/resource.rcc"))
    return 1;
  // The dialog's debug line per file would time the terminal.
  QLoggingCategory::setFilterRules("*.debug=false");
  return bench::RunSpecifiedBenchmarks(argc, argv);
}
