// Throughput of the text conversions, Base64 and printf formatting.
#include <string>

#include "base/base64.h"
#include "base/string_util.h"
#include "base/utf_string_conversions.h"
#include "benchmark/benchmark.h"

namespace {

// Measures each conversion on text made by repeating a short unit, built before the timed loop.
// MakeText appends whole units until it has at least the requested bytes, so it never cuts a
// multi-byte character but may overshoot; the rates therefore use the real size, not the argument.
// The unit must not be empty, or the loop would not end, and must hold no zero byte, where
// appending would stop.
std::string MakeText(const char* unit, size_t bytes) {
  std::string text;
  while (text.size() < bytes)
    text += unit;
  return text;
}

void BM_UTF8ToWideAscii(benchmark::State& state) {
  const std::string text = MakeText("abcdefgh", state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(base::UTF8ToWide(text));
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_UTF8ToWideAscii)->Arg(64)->Arg(64 << 10);

void BM_UTF8ToWideMixed(benchmark::State& state) {
  // The unit holds characters of 1, 2, 3 and 4 bytes, 10 in all, so asking for 64 yields 70.
  const std::string text =
      MakeText("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(base::UTF8ToWide(text));
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_UTF8ToWideMixed)->Arg(64)->Arg(64 << 10);

void BM_WideToUTF8Mixed(benchmark::State& state) {
  const base::string16 text =
      base::UTF8ToWide(MakeText("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(base::WideToUTF8(text));
  // Counts the UTF-16 input at 2 bytes per unit. The 10-byte text unit becomes 5 of these, as its
  // last character needs a surrogate pair.
  state.SetBytesProcessed(state.iterations() * text.size() * 2);
}
BENCHMARK(BM_WideToUTF8Mixed)->Arg(64)->Arg(64 << 10);

void BM_IsStringUTF8(benchmark::State& state) {
  const std::string text = MakeText("a\xC3\xA9\xE4\xB8\xAD", state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(base::IsStringUTF8(text));
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_IsStringUTF8)->Arg(64 << 10);

void BM_Base64Encode(benchmark::State& state) {
  const std::string data = MakeText("\x01\xFF\x7F\x80", state.range(0));
  std::string out;
  for (auto _ : state)
    benchmark::DoNotOptimize(base::Base64Encode(data, &out));
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_Base64Encode)->Arg(64 << 10);

void BM_Base64Decode(benchmark::State& state) {
  std::string encoded;
  // After SkipWithError the timed loop runs no iterations, so a failed encoding is never decoded.
  if (!base::Base64Encode(MakeText("\x01\xFF\x7F\x80", state.range(0)), &encoded))
    state.SkipWithError("encoding failed");
  std::string out;
  for (auto _ : state)
    benchmark::DoNotOptimize(base::Base64Decode(encoded, &out));
  // Counts the Base64 characters read, about 4 for every 3 bytes decoded, so this rate is not on
  // the same footing as BM_Base64Encode's.
  state.SetBytesProcessed(state.iterations() * encoded.size());
}
BENCHMARK(BM_Base64Decode)->Arg(64 << 10);

// Sets no byte count, so the result is time per call. The wide case formats the same values, which
// makes the two times comparable.
void BM_StringPrintf(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(
        base::StringPrintf("id=%lld&name=%s&rate=%.2f", 1234567890LL, "quillon", 12.5));
}
BENCHMARK(BM_StringPrintf);

void BM_StringPrintfWide(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(base::StringPrintf(u"id=%lld&name=%ls&rate=%.2f",
                                                1234567890LL, u"quillon", 12.5));
}
BENCHMARK(BM_StringPrintfWide);

}  // namespace

BENCHMARK_MAIN();
