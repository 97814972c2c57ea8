// The block bitmap of a 10 GiB download (327680 blocks) near its end: block
// allocation for HTTP connections and peers through the bitmap's state
// indexes, next to the plain one-block-at-a-time walk over the same states
// ("Walk"), and bitmap saves after one piece changed. Files go to a folder in
// the private temporary folder, removed afterwards.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/file_path.h"
#include "base/file_util.h"
#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "bench/support/scratch_folder_main.h"
#include "benchmark/benchmark.h"
#include "engine/block_bitmap.h"
#include "tests/vudoz2iderovuv/src/engine/block_allocation_reference.h"

namespace {

const int64 kFileSize = int64{10} << 30;
const size_t kBlocks = 327680;
// Blocks still to fetch, spread evenly over the file.
const size_t kOpenBlocks = 1024;

// Every block received (saved, 7) except kOpenBlocks blocks in |open_state|.
std::string NearlyComplete(char open_state) {
  std::string states(kBlocks, 7);
  for (size_t i = 0; i < kOpenBlocks; ++i)
    states[(i * 2 + 1) * (kBlocks / kOpenBlocks / 2)] = open_state;
  return states;
}

std::unique_ptr<BlockBitmap> LoadedBitmap(
    const std::string& saved,
    const BlockBitmap::Settings& settings = BlockBitmap::Settings()) {
  std::unique_ptr<BlockBitmap> bitmap(new BlockBitmap(settings));
  bitmap->ComputeSizes(kFileSize);
  CHECK(bitmap->LoadBlockBitmap(saved));
  return bitmap;
}

// One HTTP claim per iteration, hint 0; once every open block is claimed the
// bitmap is reloaded (outside the timing).
void BM_AllocHttp_NearlyComplete(benchmark::State& state) {
  const std::string saved = NearlyComplete(1);
  std::unique_ptr<BlockBitmap> bitmap = LoadedBitmap(saved);
  size_t claimed = 0;
  for (auto _ : state) {
    int block = 0, size = 0;
    benchmark::DoNotOptimize(bitmap->AllocHttpRangeInfo(&block, &size));
    if (++claimed == kOpenBlocks) {
      state.PauseTiming();
      bitmap = LoadedBitmap(saved);
      claimed = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_AllocHttp_NearlyComplete);

void BM_AllocHttp_NearlyComplete_Walk(benchmark::State& state) {
  const std::string saved = NearlyComplete(1);
  reference::States states(saved.begin(), saved.end());
  size_t claimed = 0;
  for (auto _ : state) {
    int block = 0;
    benchmark::DoNotOptimize(reference::AllocHttp(states, false, &block));
    if (++claimed == kOpenBlocks) {
      state.PauseTiming();
      states.assign(saved.begin(), saved.end());
      claimed = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_AllocHttp_NearlyComplete_Walk);

// Every open block already claimed by a connection (the last four blocks,
// one run): each request shares that run and changes nothing.
void BM_AllocHttp_AllClaimed(benchmark::State& state) {
  std::string saved(kBlocks, 7);
  for (size_t i = kBlocks - 4; i < kBlocks; ++i)
    saved[i] = 1;
  std::unique_ptr<BlockBitmap> bitmap = LoadedBitmap(saved);
  int block = 0, size = 0;
  bitmap->AllocHttpRangeInfo(&block, &size);
  for (auto _ : state) {
    block = 0;
    benchmark::DoNotOptimize(bitmap->AllocHttpRangeInfo(&block, &size));
  }
}
BENCHMARK(BM_AllocHttp_AllClaimed);

void BM_AllocHttp_AllClaimed_Walk(benchmark::State& state) {
  reference::States states(kBlocks, 7);
  for (size_t i = kBlocks - 4; i < kBlocks; ++i)
    states[i] = 3;
  for (auto _ : state) {
    int block = 0;
    benchmark::DoNotOptimize(reference::AllocHttp(states, false, &block));
  }
}
BENCHMARK(BM_AllocHttp_AllClaimed_Walk);

// One block for a peer that has everything, per iteration, hint 0.
void BM_AllocP2P_NearlyComplete(benchmark::State& state) {
  const std::string saved = NearlyComplete(0);
  const std::vector<unsigned char> peer(kBlocks, 8);
  std::unique_ptr<BlockBitmap> bitmap = LoadedBitmap(saved);
  size_t claimed = 0;
  for (auto _ : state) {
    unsigned block = 0;
    benchmark::DoNotOptimize(bitmap->AllocP2PBlockInfo(&block, peer.data()));
    if (++claimed == kOpenBlocks) {
      state.PauseTiming();
      bitmap = LoadedBitmap(saved);
      claimed = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_AllocP2P_NearlyComplete);

void BM_AllocP2P_NearlyComplete_Walk(benchmark::State& state) {
  const std::string saved = NearlyComplete(0);
  const std::vector<unsigned char> peer(kBlocks, 8);
  reference::States states(saved.begin(), saved.end());
  size_t claimed = 0;
  for (auto _ : state) {
    unsigned block = 0;
    benchmark::DoNotOptimize(
        reference::AllocP2P(states, true, false, &block, peer.data()));
    if (++claimed == kOpenBlocks) {
      state.PauseTiming();
      states.assign(saved.begin(), saved.end());
      claimed = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_AllocP2P_NearlyComplete_Walk);

// A peer that has none of the open blocks: the answer is "nothing".
void BM_AllocP2P_PeerHasNothingNeeded(benchmark::State& state) {
  const std::string saved = NearlyComplete(0);
  std::vector<unsigned char> peer(kBlocks, 8);
  for (size_t i = 0; i < kBlocks; ++i) {
    if (saved[i] != 7)
      peer[i] = 0;
  }
  std::unique_ptr<BlockBitmap> bitmap = LoadedBitmap(saved);
  for (auto _ : state) {
    unsigned block = 0;
    benchmark::DoNotOptimize(bitmap->AllocP2PBlockInfo(&block, peer.data()));
  }
}
BENCHMARK(BM_AllocP2P_PeerHasNothingNeeded);

// Saves --------------------------------------------------------------------------

std::string g_folder;

std::unique_ptr<BlockBitmap> SavingBitmap(char fill) {
  BlockBitmap::Settings settings;
  settings.engine_bitmap_folder = base::FilePath(base::UTF8ToWide(g_folder + "/bbm"));
  std::unique_ptr<BlockBitmap> bitmap =
      LoadedBitmap(std::string(kBlocks, fill), settings);
  bitmap->SetFileNames(g_folder + "/save/", "0123456789abcdef0123456789abcdef", 1);
  CHECK(bitmap->SaveBlockBitmap());
  return bitmap;
}

// One piece arrives over HTTP and passes its check, per iteration: eight
// blocks received, the piece committed and both copies saved (only the
// changed page is written).
void BM_CompletePieceAndSave(benchmark::State& state) {
  std::unique_ptr<BlockBitmap> bitmap = SavingBitmap(1);
  int piece = 0;
  for (auto _ : state) {
    for (int block = piece * 8; block < piece * 8 + 8; ++block)
      bitmap->ReceiveBlock(block, BlockSource::kHttp);
    uint64 http = 0, p2p = 0;
    bitmap->CommitPiece(piece, &http, &p2p);
    if (++piece == static_cast<int>(bitmap->piece_count())) {
      state.PauseTiming();
      bitmap = SavingBitmap(1);
      piece = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_CompletePieceAndSave);

// The whole bitmap written to both copies (what a first save does, and
// what every save would cost without change tracking).
void BM_Save_Whole(benchmark::State& state) {
  std::unique_ptr<BlockBitmap> bitmap = SavingBitmap(7);
  const std::string saved(kBlocks, 7);
  for (auto _ : state) {
    state.PauseTiming();
    CHECK(bitmap->LoadBlockBitmap(saved));  // forgets what the copies hold
    state.ResumeTiming();
    benchmark::DoNotOptimize(bitmap->SaveBlockBitmap());
  }
  state.SetBytesProcessed(state.iterations() * 2 * kBlocks);
}
BENCHMARK(BM_Save_Whole)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunInScratchFolder(argc, argv, "block-bitmap-benchmark", &g_folder);
}
