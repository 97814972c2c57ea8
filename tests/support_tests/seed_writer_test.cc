/*
 * Checks the generated sample content, the files written from it, their MD5 digests and the XML
 * documents that describe them. SampleBytes is the reference: its bytes depend only on seed and
 * offset, so files read back are compared with it. Digests are recomputed here with
 * base::MD5HexDigest for the whole content and for each piece. The seed and metalink documents are
 * parsed with TinyXML instead of being compared as text, which also proves that their escaping can
 * be undone.
 */
#include "tests/support/seed_writer.h"

#include <tinyxml.h>

#include <string>
#include <vector>

#include "base/md5.h"
#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace test {
namespace {

TEST(SeedWriterTest, SampleContentIsAFunctionOfSeedAndPosition) {
  const std::string stream = SampleBytes(5, 0, 4096);
  ASSERT_EQ(4096u, stream.size());
  // The offsets lie on and around an 8-byte word boundary, and the lengths end inside, at and
  // beyond a word, so reads that start or stop in the middle of a word must match the same stretch
  // of the long stream.
  for (int64 offset : {0, 1, 7, 8, 9, 1000, 4000}) {
    for (size_t length : {0u, 1u, 3u, 8u, 13u, 96u}) {
      SCOPED_TRACE(std::to_string(offset) + " " + std::to_string(length));
      EXPECT_EQ(stream.substr(offset, length), SampleBytes(5, offset, length));
    }
  }
  EXPECT_NE(stream, SampleBytes(6, 0, 4096));
  // The first word of seed 0 is the first SplitMix64 output, little-endian.
  EXPECT_EQ(std::string("\xaf\xcd\x1d\x7b\x39\xa8\x20\xe2", 8), SampleBytes(0, 0, 8));
  // Far positions of multi-GiB files work the same way.
  const int64 far = (int64{5} << 30) + 3;
  // 5 GiB does not fit in 32 bits. The position far - 3 is a multiple of 8, so the left side
  // starts on a word and drops 3 of its 16 bytes, while the right side starts inside that word.
  EXPECT_EQ(SampleBytes(5, far - 3, 16).substr(3), SampleBytes(5, far, 13));
}

// The count is rounded up: one byte past a full piece makes a second piece, and 5 GiB / 256 KiB is
// exactly 20480.
TEST(SeedWriterTest, PieceCount) {
  EXPECT_EQ(0, SeedPieceCount(0));
  EXPECT_EQ(1, SeedPieceCount(1));
  EXPECT_EQ(1, SeedPieceCount(kSeedPieceSize));
  EXPECT_EQ(2, SeedPieceCount(kSeedPieceSize + 1));
  EXPECT_EQ(20480, SeedPieceCount(int64{5} << 30));
}

TEST(SeedWriterTest, WritesTheFileAndDigestsEveryPiece) {
  const int64 kSizes[] = {0, 1, kSeedPieceSize - 1, kSeedPieceSize, kSeedPieceSize + 1,
                          // Across the writer's 16-piece chunks.
                          17 * kSeedPieceSize + 3};
  ScopedTempFolder folder;
  for (const int64 size : kSizes) {
    SCOPED_TRACE(size);
    const std::string path = folder.Child("sample-" + std::to_string(size) + ".bin");
    SeedFileInfo info;
    ASSERT_TRUE(WriteSampleFile(path, size, 42, &info));
    const std::string bytes = ReadFile(path);
    ASSERT_EQ(static_cast<size_t>(size), bytes.size());
    EXPECT_TRUE(bytes == SampleBytes(42, 0, bytes.size()));

    EXPECT_EQ("sample-" + std::to_string(size) + ".bin", info.name);
    EXPECT_EQ(size, info.size);
    EXPECT_EQ(base::MD5HexDigest(bytes), info.md5);
    ASSERT_EQ(static_cast<size_t>(SeedPieceCount(size)), info.piece_md5.size());
    for (size_t piece = 0; piece < info.piece_md5.size(); ++piece) {
      // substr stops at the end of the content, so a short last piece is digested at its real
      // length: for kSeedPieceSize + 1 bytes the second digest covers a single byte.
      EXPECT_EQ(base::MD5HexDigest(bytes.substr(piece * kSeedPieceSize, kSeedPieceSize)),
                info.piece_md5[piece])
          << piece;
    }

    // DescribeFile and DescribeBytes must agree with what WriteSampleFile reported while writing,
    // whichever way the digests were obtained.
    SeedFileInfo described;
    ASSERT_TRUE(DescribeFile(path, &described));
    EXPECT_EQ(info.name, described.name);
    EXPECT_EQ(info.size, described.size);
    EXPECT_EQ(info.md5, described.md5);
    EXPECT_EQ(info.piece_md5, described.piece_md5);

    const SeedFileInfo from_bytes = DescribeBytes("x", bytes);
    EXPECT_EQ(info.md5, from_bytes.md5);
    EXPECT_EQ(info.piece_md5, from_bytes.piece_md5);
  }
  // This is the well-known MD5 of empty input, so an empty file still has a whole-file digest
  // although it has no pieces.
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", DescribeBytes("e", "").md5);
}

TEST(SeedWriterTest, FailuresLeaveNoFile) {
  ScopedTempFolder folder;
  SeedFileInfo info;
  EXPECT_FALSE(WriteSampleFile(folder.Child("missing/a.bin"), 10, 1, &info));
  EXPECT_FALSE(WriteSampleFile(folder.Child("negative.bin"), -1, 1, &info));
  EXPECT_EQ("", ReadFile(folder.Child("negative.bin")));
  EXPECT_FALSE(DescribeFile(folder.Child("missing.bin"), &info));
}

// The text of the first child element |name| of |parent|; "" when absent.
std::string ChildText(const TiXmlElement* parent, const char* name) {
  // Accepts a null |parent|. GetText gives null for an element without text, so an empty element
  // and an absent one both return ""; callers that care check for the element first.
  const TiXmlElement* child = parent ? parent->FirstChildElement(name) : nullptr;
  return child && child->GetText() ? child->GetText() : "";
}

TEST(SeedWriterTest, SeedDocumentDescribesTheFile) {
  const std::string bytes = SampleBytes(3, 0, 2 * kSeedPieceSize + 100);
  // The name and the first URL contain characters that XML reserves; they compare equal below only
  // if they were escaped on writing.
  const SeedFileInfo file = DescribeBytes("game & data <1>.bin", bytes);
  SeedOptions options;
  // The largest uint64 would come out as -1 if it were printed as a signed number.
  options.task_id = 18446744073709551615ull;
  options.game_id = -7;
  options.urls = {"http://127.0.0.1:8080/a.bin?x=1&y=\"2\"",
                  "http://127.0.0.1:8081/b.bin"};

  const std::string text = SeedDocument(file, options);
  TiXmlDocument document;
  document.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
  ASSERT_FALSE(document.Error()) << document.ErrorDesc();
  const TiXmlElement* task = document.RootElement();
  ASSERT_TRUE(task);
  EXPECT_EQ(std::string("task"), task->Value());
  EXPECT_EQ(std::string("18446744073709551615"), task->Attribute("id"));
  EXPECT_EQ(std::string("-7"), task->Attribute("gameid"));
  EXPECT_EQ(std::string("2"), task->Attribute("version"));

  const TiXmlElement* httpurl = task->FirstChildElement("httpurl");
  ASSERT_TRUE(httpurl);
  std::vector<std::string> urls;
  for (const TiXmlElement* url = httpurl->FirstChildElement("url"); url;
       url = url->NextSiblingElement("url")) {
    urls.push_back(url->GetText());
  }
  EXPECT_EQ(options.urls, urls);

  const TiXmlElement* element = task->FirstChildElement("file");
  ASSERT_TRUE(element);
  EXPECT_EQ(file.name, element->Attribute("name"));
  EXPECT_EQ(std::to_string(bytes.size()), element->Attribute("size"));
  EXPECT_EQ(base::MD5HexDigest(bytes), element->Attribute("filemd5"));
  const std::string digests = ChildText(element, "piecesmd5");
  // 2 * kSeedPieceSize + 100 bytes make three pieces, and their 32-digit digests stand in one
  // string without separators: 96 characters, with piece n starting at 32 * n.
  ASSERT_EQ(3u * 32, digests.size());
  for (size_t piece = 0; piece < 3; ++piece) {
    EXPECT_EQ(base::MD5HexDigest(bytes.substr(piece * kSeedPieceSize, kSeedPieceSize)),
              digests.substr(piece * 32, 32));
  }

  // The same options are used again with the digest switched off and another version, so
  // differences in the second document come from these two fields.
  options.file_md5_attribute = false;
  options.version = 1;
  TiXmlDocument plain;
  plain.Parse(SeedDocument(file, options).c_str(), nullptr, TIXML_ENCODING_UTF8);
  ASSERT_TRUE(plain.RootElement());
  EXPECT_EQ(std::string("1"), plain.RootElement()->Attribute("version"));
  ASSERT_TRUE(plain.RootElement()->FirstChildElement("file"));
  // TinyXML returns null for an attribute that is absent, which tells it apart from one written
  // empty.
  EXPECT_EQ(nullptr,
            plain.RootElement()->FirstChildElement("file")->Attribute("filemd5"));
}

TEST(SeedWriterTest, EmptyFileHasNoDigests) {
  SeedOptions options;
  options.urls = {"http://127.0.0.1/empty"};
  TiXmlDocument document;
  document.Parse(SeedDocument(DescribeBytes("empty", ""), options).c_str(), nullptr,
                 TIXML_ENCODING_UTF8);
  ASSERT_FALSE(document.Error());
  const TiXmlElement* file = document.RootElement()->FirstChildElement("file");
  ASSERT_TRUE(file);
  EXPECT_EQ(std::string("0"), file->Attribute("size"));
  // The element must be present even without digests; ChildText alone could not show that, as it
  // gives "" in both cases.
  ASSERT_TRUE(file->FirstChildElement("piecesmd5"));
  EXPECT_EQ("", ChildText(file, "piecesmd5"));
}

TEST(SeedWriterTest, MetalinkCarriesThePieceDigests) {
  // One byte more than a piece gives two digests, so the order of the hash elements is checked as
  // well.
  const std::string bytes = SampleBytes(9, 0, kSeedPieceSize + 1);
  const SeedFileInfo file = DescribeBytes("m.bin", bytes);
  const std::string text =
      MetalinkDocument(file, {"http://127.0.0.1:1/m.bin", "http://127.0.0.1:2/m.bin"});
  TiXmlDocument document;
  document.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
  ASSERT_FALSE(document.Error()) << document.ErrorDesc();
  const TiXmlElement* metalink = document.RootElement();
  ASSERT_TRUE(metalink);
  EXPECT_EQ(std::string("metalink"), metalink->Value());
  EXPECT_EQ(std::string("urn:ietf:params:xml:ns:metalink"), metalink->Attribute("xmlns"));
  const TiXmlElement* element = metalink->FirstChildElement("file");
  ASSERT_TRUE(element);
  EXPECT_EQ(std::string("m.bin"), element->Attribute("name"));
  EXPECT_EQ(std::to_string(bytes.size()), ChildText(element, "size"));
  const TiXmlElement* pieces = element->FirstChildElement("pieces");
  ASSERT_TRUE(pieces);
  // This is kSeedPieceSize written out, 256 * 1024.
  EXPECT_EQ(std::string("262144"), pieces->Attribute("length"));
  EXPECT_EQ(std::string("md5"), pieces->Attribute("type"));
  std::vector<std::string> hashes;
  for (const TiXmlElement* hash = pieces->FirstChildElement("hash"); hash;
       hash = hash->NextSiblingElement("hash")) {
    hashes.push_back(hash->GetText());
  }
  EXPECT_EQ(file.piece_md5, hashes);
  // ChildText looks at the first url element, so this checks that the first address given comes
  // first in the document.
  EXPECT_EQ("http://127.0.0.1:1/m.bin", ChildText(element, "url"));
}

TEST(SeedWriterTest, XmlEscape) {
  EXPECT_EQ("plain", XmlEscape("plain"));
  EXPECT_EQ("a&amp;b&lt;c&gt;d&quot;e&apos;f", XmlEscape("a&b<c>d\"e'f"));
  // Bytes of multi-byte UTF-8 characters pass through unchanged.
  EXPECT_EQ("\xe6\xb8\xb8\xe6\x88\x8f", XmlEscape("\xe6\xb8\xb8\xe6\x88\x8f"));
}

}  // namespace
}  // namespace test
