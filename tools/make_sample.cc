// make_sample: writes a sample file of deterministic pseudo-random content and
// the documents that describe it, for benchmarks and manual end-to-end runs.
//
//   make_sample --out FILE --size BYTES[K|M|G] [--content-seed N]
//               [--url URL]... [--seed-out FILE] [--metalink-out FILE]
//               [--task-id N] [--game-id N]
//
// Prints the task key (the file's MD5). The seed document names the file's
// URLs in the given order; the Metalink document carries the same 256 KiB
// piece digests. Exit status 0, 1 on bad arguments, 2 when a file cannot be
// written.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/support/seed_writer.h"
#include "tests/support/test_support.h"

namespace {

const char kUsage[] =
    "usage: make_sample --out FILE --size BYTES[K|M|G] [--content-seed N]\n"
    "                   [--url URL]... [--seed-out FILE] [--metalink-out FILE]\n"
    "                   [--task-id N] [--game-id N]\n";

// A decimal number with an optional binary suffix K, M or G.
bool ParseSize(const std::string& text, int64* size) {
  char* end = nullptr;
  errno = 0;
  const long long value = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || value < 0)
    return false;
  int shift = 0;
  const std::string suffix = end;
  if (suffix == "K")
    shift = 10;
  else if (suffix == "M")
    shift = 20;
  else if (suffix == "G")
    shift = 30;
  else if (!suffix.empty())
    return false;
  if (value > (INT64_MAX >> shift))
    return false;
  *size = static_cast<int64>(value) << shift;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out, seed_out, metalink_out;
  int64 size = -1;
  uint64 content_seed = 1;
  test::SeedOptions seed_options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      fputs(kUsage, stderr);
      return 1;
    }
    const std::string value = argv[++i];
    if (arg == "--out") {
      out = value;
    } else if (arg == "--size" && ParseSize(value, &size)) {
    } else if (arg == "--content-seed") {
      content_seed = strtoull(value.c_str(), nullptr, 10);
    } else if (arg == "--url") {
      seed_options.urls.push_back(value);
    } else if (arg == "--seed-out") {
      seed_out = value;
    } else if (arg == "--metalink-out") {
      metalink_out = value;
    } else if (arg == "--task-id") {
      seed_options.task_id = strtoull(value.c_str(), nullptr, 10);
    } else if (arg == "--game-id") {
      seed_options.game_id = atoi(value.c_str());
    } else {
      fputs(kUsage, stderr);
      return 1;
    }
  }
  if (out.empty() || size < 0) {
    fputs(kUsage, stderr);
    return 1;
  }

  test::SeedFileInfo file;
  if (!test::WriteSampleFile(out, size, content_seed, &file)) {
    fprintf(stderr, "make_sample: cannot write %s\n", out.c_str());
    return 2;
  }
  if (!seed_out.empty() &&
      !test::WriteFile(seed_out, test::SeedDocument(file, seed_options))) {
    fprintf(stderr, "make_sample: cannot write %s\n", seed_out.c_str());
    return 2;
  }
  if (!metalink_out.empty() &&
      !test::WriteFile(metalink_out, test::MetalinkDocument(file, seed_options.urls))) {
    fprintf(stderr, "make_sample: cannot write %s\n", metalink_out.c_str());
    return 2;
  }
  printf("%s\n", file.md5.c_str());
  return 0;
}
