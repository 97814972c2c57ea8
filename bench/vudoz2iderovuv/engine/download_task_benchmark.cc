// The piece check of a download task against the MD5 it is made of: a 256 KiB
// piece read back from the target file and hashed once ("CheckFilePiece"),
// next to hashing a piece already in memory ("Md5Piece"); and the whole path
// of one piece arriving over HTTP (eight blocks written through the mapped
// file, the piece checked, committed and the bitmap saved). Files go to a
// folder in the private temporary folder, removed afterwards.
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include <boost/asio/io_service.hpp>

#include "base/file_path.h"
#include "base/file_util.h"
#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "bench/support/scratch_folder_main.h"
#include "benchmark/benchmark.h"
#include "engine/download_task.h"
#include "engine/file_writer.h"
#include "engineHelper.h"

namespace {

const int kBlock = 32768;
const int kPiece = 262144;
// 64 MiB: larger than the mapped window, so reads move the window.
const int kPieces = 256;

std::string g_folder;

class NullDelegate : public CDownloadTask::Delegate {
 public:
  void ReportBlockState(CDownloadTask*, int, int) override {}
  void ReportTaskProgress(CDownloadTask*) override {}
  void AddHttpVerifiedBytes(CDownloadTask*, unsigned) override {}
  void AddP2PVerifiedBytes(CDownloadTask*, unsigned) override {}
  void TaskCompleted(CDownloadTask*) override {}
  FileWriter* GetFileWriter() override { return &writer_; }

  // Waits for the writer's work and runs its answers here, the benchmark's
  // thread playing the engine's I/O thread.
  void Settle() {
    for (;;) {
      const uint64 queued = writer_.queued();
      writer_.WaitFor(queued);
      io_service_.restart();
      if (io_service_.poll() == 0 && writer_.queued() == queued)
        return;
    }
  }

 private:
  boost::asio::io_service io_service_;
  FileWriter writer_{io_service_};
};

NullDelegate g_delegate;

const std::string& Data() {
  static const std::string* data = [] {
    std::string* bytes = new std::string(static_cast<size_t>(kPiece) * kPieces, '\0');
    unsigned value = 12345;
    for (char& c : *bytes) {
      value = value * 1103515245u + 12345u;
      c = static_cast<char>(value >> 16);
    }
    return bytes;
  }();
  return *data;
}

TaskSeedInfo Seed() {
  TaskSeedInfo seed;
  seed.task_id = 9;
  seed.version = 2;
  seed.urls.push_back("http://127.0.0.1:1/f");
  seed.file_name = "bench.bin";
  seed.partial_name = "bench.bin.ql";
  seed.file_size = static_cast<int64>(Data().size());
  for (int piece = 0; piece < kPieces; ++piece)
    seed.pieces_md5 += engineGetMd5String(Data().data() + piece * kPiece, kPiece);
  return seed;
}

// A started task over a fresh target file.
std::unique_ptr<CDownloadTask> StartedTask() {
  static const TaskSeedInfo seed = Seed();
  CHECK(base::file_util::Delete(base::FilePath(base::UTF8ToWide(g_folder + "/save")),
                                true));
  CDownloadTask::Settings settings;
  settings.bitmap.start_p2p_threshold = 0xffffffffu;
  settings.bitmap.engine_bitmap_folder =
      base::FilePath(base::UTF8ToWide(g_folder + "/bbm"));
  std::unique_ptr<CDownloadTask> task(
      new CDownloadTask(&g_delegate, settings, "0123456789abcdef0123456789abcdef",
                        g_folder + "/save/", CDownloadTask::STATE_CREATED));
  task->BeginInitFromSeed(seed, std::string(), [] {});
  g_delegate.Settle();
  bool started = false;
  task->BeginStart([&started](bool ok, int) { started = ok; });
  g_delegate.Settle();
  CHECK(started);
  return task;
}

void BM_Md5Piece(benchmark::State& state) {
  const std::string& data = Data();
  int piece = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(engineGetMd5String(data.data() + piece * kPiece, kPiece));
    piece = (piece + 1) % kPieces;
  }
  state.SetBytesProcessed(state.iterations() * kPiece);
}
BENCHMARK(BM_Md5Piece)->Unit(benchmark::kMicrosecond);

void BM_CheckFilePiece(benchmark::State& state) {
  std::unique_ptr<CDownloadTask> task = StartedTask();
  const std::string& data = Data();
  for (int block = 0; block < kPieces * 8; ++block) {
    static_cast<void>(
        task->HttpCompleteBlock(block,
                                reinterpret_cast<const unsigned char*>(data.data()) +
                                    static_cast<size_t>(block) * kBlock,
                                kBlock));
  }
  int piece = 0;
  for (auto _ : state) {
    if (!task->CheckFilePiece(piece))
      state.SkipWithError("piece check failed");
    piece = (piece + 1) % kPieces;
  }
  state.SetBytesProcessed(state.iterations() * kPiece);
}
BENCHMARK(BM_CheckFilePiece)->Unit(benchmark::kMicrosecond);

// Eight blocks of one piece per iteration, through HttpCompleteBlock: written,
// checked once, committed, bitmap saved.
void BM_HttpPieceArrives(benchmark::State& state) {
  std::unique_ptr<CDownloadTask> task = StartedTask();
  const unsigned char* data = reinterpret_cast<const unsigned char*>(Data().data());
  int piece = 0;
  for (auto _ : state) {
    for (int block = piece * 8; block < piece * 8 + 8; ++block)
      static_cast<void>(task->HttpCompleteBlock(
          block, data + static_cast<size_t>(block) * kBlock, kBlock));
    if (++piece == kPieces) {
      state.PauseTiming();
      task = StartedTask();
      piece = 0;
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(state.iterations() * kPiece);
}
BENCHMARK(BM_HttpPieceArrives)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunInScratchFolder(argc, argv, "download-task-benchmark", &g_folder);
}
