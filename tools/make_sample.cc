// make_sample: writes a sample file of deterministic pseudo-random content and
// the documents that describe it, for benchmarks and manual end-to-end runs.
//
//   make_sample --out FILE --size BYTES[K|M|G] [--content-seed N]
//               [--url URL]... [--seed-out FILE] [--metalink-out FILE]
//               [--task-id N] [--game-id N]
//               [--hold FIRST:END --partial-out FILE --bbm-out FILE]
//
// Prints the task key (the file's MD5). The seed document names the file's
// URLs in the given order; the Metalink document carries the same 256 KiB
// piece digests. With --hold, also writes what an engine that holds only
// the pieces FIRST to END (not included) starts from: the partial file (the
// held bytes, zeros elsewhere, all of it reserved on disk; the engine names
// it after the file with ".ql" added) and the saved block bitmap that shows those pieces
// verified. FIRST and END below zero count from the end, END empty is the end: "0:-1" is
// all but the last piece, "-1:" the last one. --out may then be left out (no sample, no
// documents). Exit status 0, 1 on bad arguments, 2 when a file cannot be written.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <string>
#include <vector>

#include "tests/support/host_process.h"
#include "tests/support/seed_writer.h"
#include "tests/support/test_support.h"

namespace {

const char kUsage[] =
    "usage: make_sample --out FILE --size BYTES[K|M|G] [--content-seed N]\n"
    "                   [--url URL]... [--seed-out FILE] [--metalink-out FILE]\n"
    "                   [--task-id N] [--game-id N]\n"
    "                   [--hold FIRST:END --partial-out FILE --bbm-out FILE]\n";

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

// "FIRST:END" in pieces of a file of |pieces|, as the usage says.
bool ParsePieceRange(const std::string& text, int64 pieces, int64* first, int64* end) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos)
    return false;
  auto parse = [pieces](const std::string& part, int64 empty, int64* value) {
    if (part.empty()) {
      *value = empty;
      return true;
    }
    char* stop = nullptr;
    errno = 0;
    const long long number = strtoll(part.c_str(), &stop, 10);
    if (errno != 0 || *stop != '\0')
      return false;
    *value = number < 0 ? pieces + number : number;
    return *value >= 0 && *value <= pieces;
  };
  return parse(text.substr(0, colon), 0, first) &&
         parse(text.substr(colon + 1), pieces, end) && *first <= *end;
}

// Writes the partial file and bitmap of the pieces [first, end) of the sample
// of |content_seed| and |size| bytes.
bool WritePartial(const std::string& partial_out,
                  const std::string& bbm_out,
                  int64 size,
                  uint64 content_seed,
                  int64 first,
                  int64 end) {
  const int64 from = first * test::kSeedPieceSize;
  const int64 to = std::min(size, end * test::kSeedPieceSize);
  const int fd =
      open(partial_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  // Reserved on disk whole, like a file the engine creates, so that holes
  // do not make its writes slower than they are on a real resume.
  bool ok = ftruncate(fd, size) == 0 &&
            (size == 0 || fallocate(fd, 0, 0, size) == 0 || errno == EOPNOTSUPP);
  const size_t kChunk = 4 << 20;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  for (int64 offset = from; ok && offset < to;) {
    const size_t length = static_cast<size_t>(std::min<int64>(kChunk, to - offset));
    test::FillSampleBytes(content_seed, offset, buffer.get(), length);
    ok = pwrite(fd, buffer.get(), length, offset) == static_cast<ssize_t>(length);
    offset += static_cast<int64>(length);
  }
  if (close(fd) != 0)
    ok = false;
  return ok && test::WriteFile(bbm_out, test::VerifiedRangeBitmap(size, from, to));
}

}  // namespace

int main(int argc, char** argv) {
  std::string out, seed_out, metalink_out, hold, partial_out, bbm_out;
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
    } else if (arg == "--hold") {
      hold = value;
    } else if (arg == "--partial-out") {
      partial_out = value;
    } else if (arg == "--bbm-out") {
      bbm_out = value;
    } else {
      fputs(kUsage, stderr);
      return 1;
    }
  }
  int64 first = 0, end = 0;
  const bool partial = !hold.empty() || !partial_out.empty() || !bbm_out.empty();
  if ((out.empty() && !partial) || size < 0 ||
      (partial && (partial_out.empty() || bbm_out.empty() ||
                   !ParsePieceRange(hold, test::SeedPieceCount(size), &first, &end)))) {
    fputs(kUsage, stderr);
    return 1;
  }
  if (partial && !WritePartial(partial_out, bbm_out, size, content_seed, first, end)) {
    fprintf(stderr, "make_sample: cannot write %s or %s\n", partial_out.c_str(),
            bbm_out.c_str());
    return 2;
  }
  if (out.empty())
    return 0;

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
