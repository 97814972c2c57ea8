// Throughput of the engine's mapped file on the download path: 32 KiB blocks
// written in order into a file created at full size, pieces of 256 KiB read
// back for their MD5 check, and the 1 KiB reads of the file digest. The file
// lives in the private temporary folder and is removed afterwards.
#include <unistd.h>

#include <string>

#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "benchmark/benchmark.h"
#include "engineHelper.h"
#include "engineMemoryMapFile.h"
#include "platform/folders.h"

namespace {

const uint64 kFileSize = 64 * 1024 * 1024;
const uint32 kBlockSize = 32 * 1024;

std::string BenchmarkFilePath() {
  return platform::PrivateTempFolder() + "/mapped-file-benchmark-" +
         std::to_string(getpid()) + ".bin";
}

// A file of kFileSize bytes for the reading benchmarks.
class ScopedBenchmarkFile {
 public:
  ScopedBenchmarkFile() : path_(BenchmarkFilePath()) {
    Engine::MemoryMapFile file;
    const std::string block(kBlockSize, 'd');
    if (file.Create(base::UTF8ToUTF16(path_).c_str(), kFileSize)) {
      for (uint64 offset = 0; offset < kFileSize; offset += kBlockSize)
        CHECK_EQ(kBlockSize, file.Write(offset, block.data(), kBlockSize));
    }
  }
  ~ScopedBenchmarkFile() { unlink(path_.c_str()); }
  base::string16 wide_path() const { return base::UTF8ToUTF16(path_); }

 private:
  std::string path_;
};

void BM_WriteBlocksInOrder(benchmark::State& state) {
  const std::string path = BenchmarkFilePath();
  const base::string16 wide = base::UTF8ToUTF16(path);
  const std::string block(kBlockSize, 'w');
  for (auto _ : state) {
    Engine::MemoryMapFile file;
    if (!file.Create(wide.c_str(), kFileSize)) {
      state.SkipWithError("cannot create the file");
      break;
    }
    for (uint64 offset = 0; offset < kFileSize; offset += kBlockSize)
      benchmark::DoNotOptimize(file.Write(offset, block.data(), kBlockSize));
  }
  unlink(path.c_str());
  state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_WriteBlocksInOrder)->Unit(benchmark::kMillisecond);

void BM_ReadPieces(benchmark::State& state) {
  ScopedBenchmarkFile source;
  const uint32 piece_size = static_cast<uint32>(state.range(0));
  std::string piece(piece_size, '\0');
  Engine::MemoryMapFile file;
  if (!file.Open(source.wide_path().c_str(), true)) {
    state.SkipWithError("cannot open the file");
    return;
  }
  for (auto _ : state) {
    for (uint64 offset = 0; offset < kFileSize; offset += piece_size)
      benchmark::DoNotOptimize(file.Read(offset, &piece[0], piece_size));
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_ReadPieces)->Arg(1024)->Arg(256 * 1024)->Unit(benchmark::kMillisecond);

void BM_FileMd5(benchmark::State& state) {
  ScopedBenchmarkFile source;
  const base::string16 path = source.wide_path();
  for (auto _ : state)
    benchmark::DoNotOptimize(engineGetFileMd5String(path.c_str()));
  state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_FileMd5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
