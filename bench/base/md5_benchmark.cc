// Throughput of base's MD5 against OpenSSL's on the same buffers. The engine
// verifies every 256 KiB piece it downloads, so that size matters most; it
// hashes pieces that wait together with MD5SumMany, several per instruction.
#include <stddef.h>
#include <string.h>

#include <vector>

#include "base/md5.h"
#include "base/md5_lanes.h"
#include "benchmark/benchmark.h"

#if defined(HAVE_OPENSSL)
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/md5.h>
#endif

namespace {

// Each benchmark fills a buffer before its loop, so only hashing is timed, then sets the bytes
// processed so that the library reports a rate. Single-buffer cases hash one message per
// iteration; the MD5SumMany cases all go through PiecesTogether and differ only in tier and piece
// counts. The OpenSSL cases are built only with HAVE_OPENSSL and take the same buffers and sizes
// as their base counterparts, so rows of equal size compare directly. DoNotOptimize keeps the
// compiler from dropping digests that are never read.
const int64_t kPieceSize = 256 * 1024;

// Returns 64 bytes more than asked, which lets the unaligned cases start one byte in and still
// read a full length. The pattern is the same on every run: bytes 0, 1 and 2 are 7, 138 and 13
// (269 & 0xff). As 131 is odd, any 256 consecutive bytes hold each value once.
std::vector<char> PatternBuffer(size_t length) {
  std::vector<char> data(length + 64);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return data;
}

// The smallest size shows the fixed cost per message: MD5 padding adds a whole block to a 64-byte
// message, so 128 bytes are hashed for 64 counted.
void SizeArguments(benchmark::internal::Benchmark* b) {
  b->Arg(64)->Arg(4096)->Arg(kPieceSize)->Arg(4 * 1024 * 1024);
}

void BM_Base_MD5Sum(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  std::vector<char> data = PatternBuffer(length);
  base::MD5Digest digest;
  for (auto _ : state) {
    base::MD5Sum(data.data(), length, &digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base_MD5Sum)->Apply(SizeArguments);

// A piece that starts at an odd address.
void BM_Base_MD5Sum_Unaligned(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  std::vector<char> data = PatternBuffer(length);
  base::MD5Digest digest;
  for (auto _ : state) {
    // Reads bytes 1 to length of the buffer; the last one lies in the spare bytes from
    // PatternBuffer.
    base::MD5Sum(data.data() + 1, length, &digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base_MD5Sum_Unaligned)->Arg(kPieceSize);

// A piece fed in 1024-byte reads, as the file digest does.
void BM_Base_MD5Update_1KiBReads(benchmark::State& state) {
  // Must be a multiple of 1024, because every slice below is a full 1024 bytes, the last included.
  // kPieceSize gives 256 updates per digest.
  const size_t length = static_cast<size_t>(state.range(0));
  std::vector<char> data = PatternBuffer(length);
  base::MD5Digest digest;
  for (auto _ : state) {
    base::MD5Context context;
    base::MD5Init(&context);
    for (size_t pos = 0; pos < length; pos += 1024)
      base::MD5Update(&context, base::StringSlice(data.data() + pos, 1024));
    base::MD5Final(&digest, &context);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base_MD5Update_1KiBReads)->Arg(kPieceSize);

// |state.range(0)| different 256 KiB pieces hashed together with |tier|;
// bytes per second counts every piece.
void PiecesTogether(benchmark::State& state, base::MD5LaneTier tier) {
  // Checked before anything is allocated or hashed, so a processor without the tier reports an
  // error for this row and the other rows still run.
  if (!base::MD5LaneTierSupported(tier)) {
    state.SkipWithError("not supported on this processor");
    return;
  }
  const size_t count = static_cast<size_t>(state.range(0));
  std::vector<char> data = PatternBuffer(count * kPieceSize);
  std::vector<base::StringSlice> pieces;
  // Piece i starts at i * kPieceSize in the one buffer, so the pieces lie back to back without
  // overlapping. digests has one slot per piece, as both arrays are passed with the same count.
  for (size_t i = 0; i < count; ++i)
    pieces.push_back(base::StringSlice(data.data() + i * kPieceSize, kPieceSize));
  std::vector<base::MD5Digest> digests(count);
  for (auto _ : state) {
    base::MD5SumManyWithTier(tier, pieces.data(), count, digests.data());
    benchmark::DoNotOptimize(digests.data());
  }
  // With 8 pieces an iteration counts 2 MiB, so a tier that gains from hashing pieces together
  // shows a higher rate at larger counts, not a shorter time.
  state.SetBytesProcessed(state.iterations() * state.range(0) * kPieceSize);
}

void BM_Base_MD5SumMany_Scalar(benchmark::State& state) {
  PiecesTogether(state, base::MD5LaneTier::kScalar);
}
BENCHMARK(BM_Base_MD5SumMany_Scalar)->Arg(8);

void BM_Base_MD5SumMany_SSE2(benchmark::State& state) {
  PiecesTogether(state, base::MD5LaneTier::kSSE2);
}
BENCHMARK(BM_Base_MD5SumMany_SSE2)->Arg(1)->Arg(2)->Arg(4)->Arg(8);

void BM_Base_MD5SumMany_AVX2(benchmark::State& state) {
  PiecesTogether(state, base::MD5LaneTier::kAVX2);
}
BENCHMARK(BM_Base_MD5SumMany_AVX2)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(8)->Arg(16);

void BM_Base_MD5SumMany_AVX512(benchmark::State& state) {
  PiecesTogether(state, base::MD5LaneTier::kAVX512);
}
BENCHMARK(BM_Base_MD5SumMany_AVX512)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(8)->Arg(16);

// What the piece checker gets: the machine's own choice for the batch.
void BM_Base_MD5SumMany_Chosen(benchmark::State& state) {
  PiecesTogether(state, base::MD5ChosenLaneTier());
}
BENCHMARK(BM_Base_MD5SumMany_Chosen)->Arg(8);

#if defined(HAVE_OPENSSL)

void BM_OpenSSL_MD5(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  std::vector<char> data = PatternBuffer(length);
  unsigned char digest[MD5_DIGEST_LENGTH];
  for (auto _ : state) {
    MD5_CTX context;
    MD5_Init(&context);
    MD5_Update(&context, data.data(), length);
    MD5_Final(digest, &context);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenSSL_MD5)->Apply(SizeArguments);

void BM_OpenSSL_MD5_Unaligned(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  std::vector<char> data = PatternBuffer(length);
  unsigned char digest[MD5_DIGEST_LENGTH];
  for (auto _ : state) {
    MD5_CTX context;
    MD5_Init(&context);
    // The same one-byte offset as BM_Base_MD5Sum_Unaligned, so the two rows compare.
    MD5_Update(&context, data.data() + 1, length);
    MD5_Final(digest, &context);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenSSL_MD5_Unaligned)->Arg(kPieceSize);

void BM_OpenSSL_EVP_MD5(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  std::vector<char> data = PatternBuffer(length);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  // Made once and initialised again in each iteration, so the allocation stays out of the timing
  // while the EVP set-up for each message is counted.
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  for (auto _ : state) {
    EVP_DigestInit_ex(context, EVP_md5(), nullptr);
    EVP_DigestUpdate(context, data.data(), length);
    EVP_DigestFinal_ex(context, digest, &digest_length);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(context);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenSSL_EVP_MD5)->Apply(SizeArguments);

#endif  // defined(HAVE_OPENSSL)

}  // namespace

BENCHMARK_MAIN();
