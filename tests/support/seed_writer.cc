/*
 * Produces repeatable sample data, digests files and renders the results as XML. WriteSampleFile,
 * DescribeFile and DescribeBytes pass their bytes in order through a FileDigester, which fills a
 * SeedFileInfo with the size, one MD5 per piece and the MD5 of the whole. SeedDocument and
 * MetalinkDocument only format that struct. Piece boundaries are counted from the start of each
 * chunk given to the digester, so every chunk but the last must consist of whole pieces.
 */
#include "tests/support/seed_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "base/md5.h"
#include "platform/descriptor_io.h"

namespace test {

namespace {

// Whole pieces per read or write.
const size_t kChunkSize = 16 * kSeedPieceSize;

// The stream's word |index|: one step of SplitMix64 from the position, so
// every word stands on its own.
inline uint64 SampleWord(uint64 content_seed, uint64 index) {
  // The index is raised by one so that seed 0 does not start from z = 0, which the steps below
  // would leave at 0. Sums and products wrap modulo 2^64.
  uint64 z = content_seed + (index + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Little-endian bytes of a word, whatever the machine.
inline void StoreWord(uint64 word, char* out) {
  for (int i = 0; i < 8; ++i)
    out[i] = static_cast<char>(word >> (8 * i));
}

// Bytes read into |data|, fewer than |length| only at the end of the file;
// -1 on an error.
ssize_t ReadUpTo(int fd, char* data, size_t length) {
  size_t total = 0;
  // A single read may return less than asked for, so the loop goes on until the buffer is full or
  // the file ends; DescribeFile takes a short count as the end.
  while (total < length) {
    const ssize_t count = read(fd, data + total, length - total);
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0)
      return -1;
    if (count == 0)
      break;
    total += static_cast<size_t>(count);
  }
  return static_cast<ssize_t>(total);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Digests a file as it goes by in chunks of whole pieces.
class FileDigester {
 public:
  // Clears what an earlier use left in |info|, except the name, which the callers set themselves.
  // |info| must outlive the digester.
  explicit FileDigester(SeedFileInfo* info) : info_(info) {
    info_->size = 0;
    info_->md5.clear();
    info_->piece_md5.clear();
    base::MD5Init(&whole_);
  }

  // |length| is a multiple of kSeedPieceSize except for the last chunk.
  void Add(const char* data, size_t length) {
    base::MD5Update(&whole_, base::StringSlice(data, length));
    // A last chunk of 600 KiB gives digests for 256, 256 and 88 KiB. A short chunk in mid-file
    // would end a piece early and shift all later boundaries.
    for (size_t offset = 0; offset < length; offset += kSeedPieceSize) {
      const size_t piece = std::min<size_t>(kSeedPieceSize, length - offset);
      base::MD5Digest digest;
      base::MD5Sum(data + offset, piece, &digest);
      info_->piece_md5.push_back(base::MD5DigestToHex(digest));
    }
    info_->size += static_cast<int64>(length);
  }

  // Call once, after the last Add. An empty file gets the MD5 of zero bytes here and has no piece
  // digests.
  void Finish() {
    base::MD5Digest digest;
    base::MD5Final(&digest, &whole_);
    info_->md5 = base::MD5DigestToHex(digest);
  }

 private:
  SeedFileInfo* info_;
  base::MD5Context whole_;
};

std::string Attribute(const char* name, const std::string& value) {
  // The leading space lets calls be joined straight onto the element name. Only the value is
  // escaped, so |name| must already be valid XML.
  return std::string(" ") + name + "=\"" + XmlEscape(value) + "\"";
}

}  // namespace

SeedFileInfo::SeedFileInfo() : size(0) {}

SeedFileInfo::~SeedFileInfo() {}

SeedOptions::SeedOptions()
    : task_id(1), game_id(0), version(2), file_md5_attribute(true) {}

SeedOptions::~SeedOptions() {}

int64 SeedPieceCount(int64 size) {
  return size <= 0 ? 0 : (size + kSeedPieceSize - 1) / kSeedPieceSize;
}

void FillSampleBytes(uint64 content_seed, int64 offset, char* data, size_t length) {
  // For offset 13 and length 20, index is 1 and skip is 5: 3 bytes come from word 1, 16 from words
  // 2 and 3, and 1 from word 4.
  uint64 index = static_cast<uint64>(offset) / 8;
  size_t skip = static_cast<size_t>(offset % 8);
  char word[8];
  if (skip != 0) {
    StoreWord(SampleWord(content_seed, index++), word);
    const size_t count = std::min(length, 8 - skip);
    memcpy(data, word + skip, count);
    data += count;
    length -= count;
  }
  for (; length >= 8; length -= 8, data += 8)
    StoreWord(SampleWord(content_seed, index++), data);
  if (length > 0) {
    StoreWord(SampleWord(content_seed, index), word);
    memcpy(data, word, length);
  }
}

std::string SampleBytes(uint64 content_seed, int64 offset, size_t length) {
  std::string bytes(length, '\0');
  if (length > 0)
    FillSampleBytes(content_seed, offset, &bytes[0], length);
  return bytes;
}

bool WriteSampleFile(const std::string& path,
                     int64 size,
                     uint64 content_seed,
                     SeedFileInfo* info) {
  if (size < 0)
    return false;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  info->name = BaseName(path);
  FileDigester digester(info);
  std::unique_ptr<char[]> buffer(new char[kChunkSize]);
  bool ok = true;
  // Offsets advance by 4 MiB, 16 pieces, so 5 MiB is written as 4 MiB and 1 MiB. A size of 0 skips
  // the loop and leaves an empty file.
  for (int64 offset = 0; ok && offset < size;) {
    const size_t length = static_cast<size_t>(
        std::min<int64>(static_cast<int64>(kChunkSize), size - offset));
    FillSampleBytes(content_seed, offset, buffer.get(), length);
    digester.Add(buffer.get(), length);
    ok = platform::WriteAll(fd, buffer.get(), length);
    offset += static_cast<int64>(length);
  }
  digester.Finish();
  // close can be the first to report a failed write, so its result counts too.
  if (close(fd) != 0)
    ok = false;
  if (!ok)
    unlink(path.c_str());
  return ok;
}

bool DescribeFile(const std::string& path, SeedFileInfo* info) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  info->name = BaseName(path);
  FileDigester digester(info);
  std::unique_ptr<char[]> buffer(new char[kChunkSize]);
  bool ok = true;
  for (;;) {
    // ReadUpTo fills the chunk even when reads come back short, which keeps the piece boundaries
    // in place.
    const ssize_t count = ReadUpTo(fd, buffer.get(), kChunkSize);
    if (count < 0) {
      ok = false;
      break;
    }
    if (count > 0)
      digester.Add(buffer.get(), static_cast<size_t>(count));
    if (static_cast<size_t>(count) < kChunkSize)
      break;
  }
  // After a read error the digests cover just the part read, so |info| is usable only when the
  // result is true.
  digester.Finish();
  close(fd);
  return ok;
}

SeedFileInfo DescribeBytes(const std::string& name, const std::string& bytes) {
  SeedFileInfo info;
  info.name = name;
  FileDigester digester(&info);
  for (size_t offset = 0; offset < bytes.size(); offset += kChunkSize)
    digester.Add(bytes.data() + offset, std::min(kChunkSize, bytes.size() - offset));
  digester.Finish();
  return info;
}

std::string SeedDocument(const SeedFileInfo& file, const SeedOptions& options) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += "<task" + Attribute("id", std::to_string(options.task_id)) +
         Attribute("gameid", std::to_string(options.game_id)) +
         Attribute("version", std::to_string(options.version)) + ">\n";
  xml += "  <httpurl>\n";
  for (const std::string& url : options.urls)
    xml += "    <url>" + XmlEscape(url) + "</url>\n";
  xml += "  </httpurl>\n";
  xml += "  <file" + Attribute("name", file.name) +
         Attribute("size", std::to_string(file.size));
  if (options.file_md5_attribute)
    xml += Attribute("filemd5", file.md5);
  xml += ">\n    <piecesmd5>";
  // The digests follow one another with no separator; at 32 hex digits each, two pieces give 64
  // characters.
  for (const std::string& digest : file.piece_md5)
    xml += digest;
  xml += "</piecesmd5>\n  </file>\n</task>\n";
  return xml;
}

std::string MetalinkDocument(const SeedFileInfo& file,
                             const std::vector<std::string>& urls) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">\n";
  xml += "  <file" + Attribute("name", file.name) + ">\n";
  xml += "    <size>" + std::to_string(file.size) + "</size>\n";
  xml += "    <pieces length=\"" + std::to_string(kSeedPieceSize) + "\" type=\"md5\">\n";
  for (const std::string& digest : file.piece_md5)
    xml += "      <hash>" + digest + "</hash>\n";
  xml += "    </pieces>\n";
  for (const std::string& url : urls)
    xml += "    <url>" + XmlEscape(url) + "</url>\n";
  xml += "  </file>\n</metalink>\n";
  return xml;
}

std::string XmlEscape(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  // One pass over the input, so ampersands added here are not escaped again; text that was escaped
  // before gains a second layer.
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace test
