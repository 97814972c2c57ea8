// Sample files and the documents that describe them, for download tests and
// benchmarks: deterministic pseudo-random file content (multi-GiB files are
// written at disk speed), the task seed document of a file (the XML a host
// passes to the engine: task id, game id, format version, HTTP URLs, file
// name and size, and the MD5 of every 256 KiB piece) with its task key (the
// file's MD5), and a Metalink 4 document with the same piece digests for
// other download programs.
//
//   test::SeedFileInfo file;
//   ASSERT_TRUE(test::WriteSampleFile(folder.Child("a.bin"), 5 << 20, 7, &file));
//   test::SeedOptions options;
//   options.urls.push_back(server.Url("/a.bin"));
//   const std::string seed = test::SeedDocument(file, options);
//   // file.md5 is the task key.
#ifndef TESTS_SUPPORT_SEED_WRITER_H_
#define TESTS_SUPPORT_SEED_WRITER_H_

#include <stddef.h>

#include <string>
#include <vector>

#include "base/basictypes.h"
#include "vudoz2iderovuv/src/engineBlockLayout.h"

namespace test {

// Every piece of this many bytes (the last one: the rest) has its own MD5.
const int64 kSeedPieceSize = kPieceSize;

// The number of pieces of a file of |size| bytes (rounded up).
int64 SeedPieceCount(int64 size);

// The sample content of |content_seed|: the |length| bytes at |offset| of an
// endless pseudo-random stream, a pure function of the three values, so any
// range can be checked without the file.
void FillSampleBytes(uint64 content_seed, int64 offset, char* data, size_t length);
std::string SampleBytes(uint64 content_seed, int64 offset, size_t length);

// A file as its seed describes it.
struct SeedFileInfo {
  SeedFileInfo();
  ~SeedFileInfo();

  std::string name;  // the bare file name the seed gives
  int64 size;
  std::string md5;  // the whole file, 32 lower-case hex digits: the task key
  std::vector<std::string> piece_md5;  // one per piece, lower-case hex
};

// Writes |size| bytes of the sample content of |content_seed| to |path|
// (replacing any file there) and describes it in |info| (named after the last
// component of |path|). False when the file cannot be written whole; no
// partial file is left then.
bool WriteSampleFile(const std::string& path,
                     int64 size,
                     uint64 content_seed,
                     SeedFileInfo* info);

// Describes an existing file; false when it cannot be read.
bool DescribeFile(const std::string& path, SeedFileInfo* info);

// Describes |bytes| as a file named |name|.
SeedFileInfo DescribeBytes(const std::string& name, const std::string& bytes);

// What the seed document says beside the file's own description.
struct SeedOptions {
  SeedOptions();
  ~SeedOptions();

  uint64 task_id;
  int game_id;
  int version;  // 2, the only format a task is made from
  // Written in this order; a seed needs at least one.
  std::vector<std::string> urls;
  // Adds the attribute filemd5 (the task key) to the file element. Seed
  // readers ignore attributes they do not know; zarnith3_host takes the key
  // from it.
  bool file_md5_attribute;
};

// The seed document (UTF-8 XML) of |file|. Text and attribute values are
// escaped.
std::string SeedDocument(const SeedFileInfo& file, const SeedOptions& options);

// A Metalink 4 (RFC 5854) document for |file| served at |urls|, with the
// piece digests as "md5" pieces of kSeedPieceSize bytes.
std::string MetalinkDocument(const SeedFileInfo& file,
                             const std::vector<std::string>& urls);

// Text made safe as XML character data or a double-quoted attribute value.
std::string XmlEscape(const std::string& text);

}  // namespace test

#endif  // TESTS_SUPPORT_SEED_WRITER_H_
