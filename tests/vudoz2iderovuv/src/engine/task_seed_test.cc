/*
 * Seed texts are built, read and compared with the result and the fields they should give. A
 * reading has three outcomes: TASK_SEED_UNPARSABLE when the text does not yield the required
 * fields, TASK_SEED_INVALID when the fields are there but break a rule, and TASK_SEED_OK. Most
 * tests start from the valid document of SeedParts, change a part and pass the text to Check,
 * which leaves the fields in seed_. The intake client is then given the same kind of text, and
 * last come documents from the test harness's own writer.
 */
#include "engine/task_seed.h"

#include <stdlib.h>

#include <limits>
#include <memory>
#include <string>

#include <boost/asio/io_service.hpp>

#include "engine/block_bitmap.h"
#include "engine/task_seed_download_client.h"
#include "gtest/gtest.h"
#include "tests/support/sanitizer.h"
#include "tests/support/seed_writer.h"
#include "tests/support/test_support.h"

namespace {

// 32 characters, the length of one piece's MD5 in hexadecimal.
const char kDigest[] = "0123456789abcdef0123456789abcdef";

// Piece digests follow each other with no separator, so Digests(2) is 64 characters long.
std::string Digests(size_t pieces) {
  std::string text;
  for (size_t i = 0; i < pieces; ++i)
    text += kDigest;
  return text;
}

// A seed document made of parts; a null attribute value leaves the attribute
// out, a null element text leaves the element out.
struct SeedParts {
  // The defaults together make a seed that passes, so a test that changes one part knows what
  // caused the result. The members are bare pointers: what they point to must live until Text()
  // has run.
  const char* id = "42";
  const char* gameid = "5";
  const char* version = "2";
  std::string urls = "<url>http://a.test/f</url><url>http://b.test/f</url>";
  bool httpurl = true;
  bool file = true;
  const char* name = "game.pak";
  // One byte more than a piece of 262144, so the file has two pieces and needs two digests.
  const char* size = "262145";
  const char* digests = nullptr;  // default: two pieces' worth
  bool piecesmd5 = true;

  // Values go in without XML escaping, which lets a test write character references such as &#10;
  // into a name.
  std::string Text() const {
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<task";
    Attribute(&text, "id", id);
    Attribute(&text, "gameid", gameid);
    Attribute(&text, "version", version);
    text += ">";
    if (httpurl)
      text += "<httpurl>" + urls + "</httpurl>";
    // Without the file element the name, size and digests are gone too, whatever their members
    // hold.
    if (file) {
      text += "<file";
      Attribute(&text, "name", name);
      Attribute(&text, "size", size);
      text += ">";
      // A null digests pointer stands for Digests(2), while "" writes an empty element. Only
      // piecesmd5 = false leaves the element out.
      if (piecesmd5)
        text +=
            "<piecesmd5>" + std::string(digests ? digests : Digests(2)) + "</piecesmd5>";
      text += "</file>";
    }
    text += "</task>";
    return text;
  }

  // An empty value still writes the attribute, so a missing id and an empty id are separate cases.
  static void Attribute(std::string* text, const char* name, const char* value) {
    if (value)
      *text += std::string(" ") + name + "=\"" + value + "\"";
  }
};

// Seeds checked for an engine whose game id is |game_id_| (0: none).
class TaskSeedTest : public testing::Test {
 protected:
  TaskSeedResult Check(const std::string& text) {
    // Starts from a fresh seed, so a field left by an earlier Check in the same test cannot pass
    // for one just read.
    seed_ = TaskSeedInfo();
    return ReadAndVerifyTaskSeed(text, game_id_, seed_);
  }

  int game_id_ = 0;
  TaskSeedInfo seed_;
};

TEST_F(TaskSeedTest, ReadsEveryFieldOfAValidSeed) {
  SeedParts parts;
  // The largest uint64, 2^64 - 1; a conversion by way of a signed type would lose it.
  parts.id = "18446744073709551615";
  parts.gameid = "-7";
  parts.name = "数据.pak";
  ASSERT_EQ(TASK_SEED_OK, Check(parts.Text()));
  EXPECT_EQ(18446744073709551615ull, seed_.task_id);
  EXPECT_EQ(-7, seed_.game_id);
  EXPECT_EQ(2, seed_.version);
  ASSERT_EQ(2u, seed_.urls.size());
  EXPECT_EQ("http://a.test/f", seed_.urls[0]);
  EXPECT_EQ("http://b.test/f", seed_.urls[1]);
  EXPECT_EQ("数据.pak", seed_.file_name);
  // The partial name is not in the document: it is the file name with .ql added.
  EXPECT_EQ("数据.pak.ql", seed_.partial_name);
  EXPECT_EQ(262145, seed_.file_size);
  EXPECT_EQ(Digests(2), seed_.pieces_md5);
}

TEST_F(TaskSeedTest, IgnoresUnknownElementsAndAttributes) {
  const std::string text =
      "<task id=\"1\" gameid=\"0\" version=\"2\" extra=\"x\"><note/>"
      "<httpurl><url>http://h/</url><mirror>m</mirror></httpurl>"
      "<file name=\"n\" size=\"1\" crc=\"0\"><other/><piecesmd5>" +
      Digests(1) + "</piecesmd5></file></task>";
  EXPECT_EQ(TASK_SEED_OK, Check(text));
}

// Each row spoils one part of a valid seed. A number that does not convert counts as unreadable,
// not as invalid, so the range rows belong here too.
TEST_F(TaskSeedTest, RefusesSeedsItCannotRead) {
  struct Case {
    const char* what;
    SeedParts parts;
  };
  std::vector<Case> cases;
  // The changes are lambdas without captures, which convert to the plain function pointer. The
  // pointers they set are string literals, so the copies kept in cases stay valid.
  auto add = [&cases](const char* what, void (*change)(SeedParts*)) {
    SeedParts parts;
    change(&parts);
    cases.push_back({what, parts});
  };
  add("no id", [](SeedParts* p) { p->id = nullptr; });
  add("no gameid", [](SeedParts* p) { p->gameid = nullptr; });
  add("no version", [](SeedParts* p) { p->version = nullptr; });
  add("no name", [](SeedParts* p) { p->name = nullptr; });
  add("no size", [](SeedParts* p) { p->size = nullptr; });
  add("no httpurl", [](SeedParts* p) { p->httpurl = false; });
  add("no url", [](SeedParts* p) { p->urls = ""; });
  // Reading stops at an empty url, so the good second one is not reached and the list stays empty.
  add("first url empty",
      [](SeedParts* p) { p->urls = "<url></url><url>http://b/</url>"; });
  add("no file", [](SeedParts* p) { p->file = false; });
  add("no piecesmd5", [](SeedParts* p) { p->piecesmd5 = false; });
  add("id with space", [](SeedParts* p) { p->id = " 7"; });
  // 2^64, one more than a uint64 holds. The gameid rows are likewise one outside int, and the size
  // above int64 is 2^63.
  add("id too large", [](SeedParts* p) { p->id = "18446744073709551616"; });
  add("id empty", [](SeedParts* p) { p->id = ""; });
  add("gameid above int", [](SeedParts* p) { p->gameid = "2147483648"; });
  add("gameid below int", [](SeedParts* p) { p->gameid = "-2147483649"; });
  add("version trailing space", [](SeedParts* p) { p->version = "2 "; });
  add("version hexadecimal", [](SeedParts* p) { p->version = "0x2"; });
  add("size with exponent", [](SeedParts* p) { p->size = "1e3"; });
  add("size above int64", [](SeedParts* p) { p->size = "9223372036854775808"; });
  add("size two signs", [](SeedParts* p) { p->size = "+-1"; });
  add("size sign alone", [](SeedParts* p) { p->size = "-"; });
  for (const Case& c : cases)
    EXPECT_EQ(TASK_SEED_UNPARSABLE, Check(c.parts.Text())) << c.what;
}

TEST_F(TaskSeedTest, RefusesTextsThatAreNotSeedDocuments) {
  const std::string deep = std::string(1000, '<') + "a>";
  // A thousand elements opened and not closed, to test a parser that recurses on depth.
  std::string nested;
  for (int i = 0; i < 1000; ++i)
    nested += "<a>";
  // Cutting 10 characters off below removes the closing task tag (7) and the last 3 of the closing
  // file tag, so both elements stay open.
  const std::string valid = SeedParts().Text();
  const std::string texts[] = {
      "",
      "not xml at all",
      "<task id=\"1\"",
      valid.substr(0, valid.size() - 10),
      "<tasks id=\"1\" gameid=\"0\" version=\"2\"/>",
      // The first node named task must be the element.
      "<!--task-->" + valid,
      "<root>" + valid + "</root>",
      nested + valid,
      deep,
      std::string("\0", 1) + valid,
  };
  // Only the first 60 characters are printed, since some of the texts run to a thousand characters
  // or more.
  for (const std::string& text : texts)
    EXPECT_EQ(TASK_SEED_UNPARSABLE, Check(text)) << text.substr(0, 60);
}

// An empty url ends the list without spoiling the seed, as long as one url came before it.
TEST_F(TaskSeedTest, StopsReadingUrlsAtTheFirstEmptyOne) {
  SeedParts parts;
  parts.urls = "<url>http://a/</url><url/><url>http://c/</url>";
  ASSERT_EQ(TASK_SEED_OK, Check(parts.Text()));
  ASSERT_EQ(1u, seed_.urls.size());
  EXPECT_EQ("http://a/", seed_.urls[0]);
}

// A leading sign and leading zeros are allowed. A minus on an unsigned field wraps modulo 2^64, so
// an id of -1 becomes 2^64 - 1.
TEST_F(TaskSeedTest, ConvertsNumbersAsTheSeedFormatSays) {
  SeedParts parts;
  parts.id = "+7";
  ASSERT_EQ(TASK_SEED_OK, Check(parts.Text()));
  EXPECT_EQ(7u, seed_.task_id);
  parts.id = "-1";
  ASSERT_EQ(TASK_SEED_OK, Check(parts.Text()));
  EXPECT_EQ(std::numeric_limits<uint64>::max(), seed_.task_id);
  parts.id = "007";
  parts.gameid = "-2147483648";
  parts.version = "+2";
  ASSERT_EQ(TASK_SEED_OK, Check(parts.Text()));
  EXPECT_EQ(7u, seed_.task_id);
  EXPECT_EQ(std::numeric_limits<int>::min(), seed_.game_id);
}

// For uint64 the limit applies to the digits before the sign does: -18446744073709551615 gives
// 2^64 - (2^64 - 1) = 1, while one more in the digits is refused. Space before or after the number
// is refused as well.
TEST_F(TaskSeedTest, NumberConversionTable) {
  const struct {
    const char* text;
    bool ok;
    uint64 value;
  } kUnsigned[] = {
      {"0", true, 0},
      {"+0", true, 0},
      {"-0", true, 0},
      {"18446744073709551615", true, 18446744073709551615ull},
      {"-18446744073709551615", true, 1},
      {"-18446744073709551616", false, 0},
      {"1 ", false, 0},
      {"\t1", false, 0},
      {"1.0", false, 0},
      {"", false, 0},
      {"+", false, 0},
  };
  for (const auto& c : kUnsigned) {
    // A marker that no row expects: after a refused text it must still be 99, so a failed
    // conversion leaves the output alone.
    uint64 value = 99;
    EXPECT_EQ(c.ok, SeedTextToNumber(c.text, &value)) << c.text;
    EXPECT_EQ(c.ok ? c.value : 99u, value) << c.text;
  }
  // Signed types take their whole range: -2^63 converts, though the same digits without the minus
  // do not.
  int64 size = 0;
  EXPECT_TRUE(SeedTextToNumber("-9223372036854775808", &size));
  EXPECT_EQ(std::numeric_limits<int64>::min(), size);
  EXPECT_TRUE(SeedTextToNumber("9223372036854775807", &size));
  EXPECT_EQ(std::numeric_limits<int64>::max(), size);
  EXPECT_FALSE(SeedTextToNumber("9223372036854775808", &size));
  int number = 0;
  // A null text is refused like an empty one, without being read.
  EXPECT_FALSE(SeedTextToNumber(nullptr, &number));
  EXPECT_TRUE(SeedTextToNumber("2147483647", &number));
  EXPECT_EQ(2147483647, number);
}

// One below and one above the accepted version. Both convert, so the seed is readable but invalid.
TEST_F(TaskSeedTest, VerifiesTheVersion) {
  SeedParts parts;
  parts.version = "1";
  EXPECT_EQ(TASK_SEED_INVALID, Check(parts.Text()));
  parts.version = "3";
  EXPECT_EQ(TASK_SEED_INVALID, Check(parts.Text()));
}

// The piece count is the size divided by 262144, rounded up, and the text must be exactly 32
// characters per piece. 262145 bytes make 2 pieces and 64 characters; 262144 bytes make 1 piece
// and 32.
TEST_F(TaskSeedTest, VerifiesOneDigestPerPiece) {
  const struct {
    const char* size;
    std::string digests;
    TaskSeedResult result;
  } kCases[] = {
      {"262145", Digests(2), TASK_SEED_OK},
      {"262145", Digests(2).substr(1), TASK_SEED_INVALID},  // 63 characters
      {"262145", Digests(3), TASK_SEED_INVALID},            // 96
      {"262145", Digests(1), TASK_SEED_INVALID},
      {"262144", Digests(1), TASK_SEED_OK},
      {"262144", Digests(1).substr(0, 31), TASK_SEED_INVALID},
      {"1", Digests(1), TASK_SEED_OK},
      {"262145", "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF",
       TASK_SEED_OK},
      // Not tested for hexadecimal digits: such a piece never verifies.
      {"1", std::string(32, 'z'), TASK_SEED_OK},
  };
  for (const auto& c : kCases) {
    SeedParts parts;
    parts.size = c.size;
    // Points into the row's own string, which outlives the Text() call below.
    parts.digests = c.digests.c_str();
    EXPECT_EQ(c.result, Check(parts.Text())) << c.size << " " << c.digests.size();
  }
}

// Zero bytes make zero pieces, so the digest text must be empty; one digest is already too many,
// and for a single byte none is too few.
TEST_F(TaskSeedTest, AcceptsAnEmptyFileWithoutDigestsOnly) {
  SeedParts parts;
  parts.size = "0";
  parts.digests = "";
  ASSERT_EQ(TASK_SEED_OK, Check(parts.Text()));
  EXPECT_EQ(0, seed_.file_size);
  EXPECT_EQ("", seed_.pieces_md5);

  parts.digests = kDigest;
  EXPECT_EQ(TASK_SEED_INVALID, Check(parts.Text()));
  parts.size = "1";
  parts.digests = "";
  EXPECT_EQ(TASK_SEED_INVALID, Check(parts.Text()));
}

TEST_F(TaskSeedTest, RefusesSizesOutsideWhatABitmapCanIndex) {
  SKIP_UNDER_SANITIZER(
      "the largest seed holds 8 GiB of piece digests, several times that under a "
      "sanitizer");
  const std::string largest = std::to_string(BlockBitmap::kMaxFileSize);
  const std::string beyond = std::to_string(BlockBitmap::kMaxFileSize + 1);
  // The last pointer refers to the string beyond, which must outlive this array.
  const char* const kSizes[] = {"-1", "-262144", "-9223372036854775808",
                                "9223372036854775807", beyond.c_str()};
  for (const char* size : kSizes) {
    SeedParts parts;
    parts.size = size;
    parts.digests = kDigest;
    EXPECT_EQ(TASK_SEED_INVALID, Check(parts.Text())) << size;
  }
  // A piece count that only matches after cutting it to 32 bits.
  SeedParts wrapped;
  // 2^50 + 1 bytes make 2^32 + 1 pieces, which cut to 32 bits is 1, just what the single digest
  // would match.
  wrapped.size = "1125899906842625";  // 2^32 pieces + 1 byte
  wrapped.digests = kDigest;
  EXPECT_EQ(TASK_SEED_INVALID, Check(wrapped.Text()));

  // Goes straight to VerifyTaskSeed, because a document would need the digests written out as
  // text. No url is set and the seed still passes: a missing url is refused by the parser, not by
  // this check.
  TaskSeedInfo info;
  info.version = 2;
  info.file_name = "big";
  info.file_size = BlockBitmap::kMaxFileSize;
  // 8 GiB of digests, of which only the count is read: the string is sized
  // without writing a character, so that none of its pages is ever touched.
  const size_t digest_chars = 32 * BlockBitmap::PieceCountOf(info.file_size);
  info.pieces_md5.resize_and_overwrite(digest_chars, [](char*, size_t size) { return size; });
  EXPECT_TRUE(VerifyTaskSeed(info, 0));
  // One digest short of them is refused.
  info.pieces_md5.resize_and_overwrite(digest_chars - 32,
                                       [](char*, size_t size) { return size; });
  EXPECT_FALSE(VerifyTaskSeed(info, 0));
}

// Separators of both kinds, the two dot names, an empty name and control characters are refused.
// The character references turn into control characters only when the XML is read, so the check
// has to see the decoded name.
TEST_F(TaskSeedTest, RefusesFileNamesThatLeaveTheSaveFolder) {
  const char* const kHostile[] = {
      "",          ".",    "..",      "/etc/passwd", "../game.pak", "sub/x",      "a/",
      "..\\..\\x", "a\\b", "a&#10;b", "a&#9;b",      "&#127;",      "&#x1f;name",
  };
  for (const char* name : kHostile) {
    SeedParts parts;
    parts.name = name;
    EXPECT_EQ(TASK_SEED_INVALID, Check(parts.Text())) << name;
  }
  // XML has no way to write a zero byte, so this name is given to the check directly, with its
  // length.
  EXPECT_FALSE(IsPlainFileName(std::string("a\0b", 3)));
  EXPECT_FALSE(IsPlainFileName("tab\tname"));

  // Dots are refused only as a whole name: two of them inside a longer one are fine, and so is a
  // colon.
  const char* const kPlain[] = {"game.pak", "..pak",        "a..b",
                                ".hidden",  "名字 (1).zip", "x:y"};
  for (const char* name : kPlain) {
    SeedParts parts;
    parts.name = name;
    EXPECT_EQ(TASK_SEED_OK, Check(parts.Text())) << name;
  }
}

// An engine id of 0 or below switches the comparison off, so a seed for game 6 passes. With id 5
// only a seed for game 5 does.
TEST_F(TaskSeedTest, ComparesTheGameIdOnlyWhenTheEngineHasOne) {
  SeedParts parts;
  parts.gameid = "6";
  for (int ignored : {0, -1}) {
    game_id_ = ignored;
    EXPECT_EQ(TASK_SEED_OK, Check(parts.Text())) << ignored;
  }
  game_id_ = 5;
  EXPECT_EQ(TASK_SEED_INVALID, Check(parts.Text()));
  parts.gameid = "5";
  EXPECT_EQ(TASK_SEED_OK, Check(parts.Text()));
}

// Calls ParseTaskSeed itself, because Check resets seed_ and would hide a leftover url. Without
// the emptying there would be three.
TEST_F(TaskSeedTest, ParseEmptiesTheUrlListFirst) {
  seed_.urls.push_back("http://stale/");
  ASSERT_TRUE(ParseTaskSeed(SeedParts().Text(), seed_));
  EXPECT_EQ(2u, seed_.urls.size());
  EXPECT_EQ("http://a.test/f", seed_.urls[0]);
}

TEST_F(TaskSeedTest, IntakeKeepsCopiesAndHandsItselfToTheEngineLater) {
  boost::asio::io_service io_service;
  TaskSeedDownloadClient* ready = nullptr;
  std::string seed_text = SeedParts().Text();
  std::string bbm("\x08\x08", 2);
  TaskSeedDownloadClient intake(io_service, "0123456789abcdef0123456789abcdef", "/save/",
                                bbm, seed_text,
                                [&ready](TaskSeedDownloadClient* c) { ready = c; });
  // Emptied before the client is used, so the checks below succeed only if it holds its own
  // copies.
  seed_text.clear();
  bbm.clear();
  EXPECT_EQ(nullptr, ready);  // posted, not called
  // Runs the posted handler and returns once nothing is left to do; the client must live until
  // then, since the handler receives its address.
  io_service.run();
  EXPECT_EQ(&intake, ready);
  EXPECT_EQ(&io_service, &intake.io_service());
  EXPECT_EQ("0123456789abcdef0123456789abcdef", intake.key());
  EXPECT_EQ("/save/", intake.save_path_utf8());
  EXPECT_EQ(std::string("\x08\x08", 2), intake.bbm());
  TaskSeedInfo info;
  EXPECT_EQ(TASK_SEED_OK, intake.ParseSeed(0, info));
  EXPECT_EQ(42u, info.task_id);
}

// The bytes after the zero would break the XML if they were read. The explicit length 9 keeps the
// zero and what follows in the string. The handlers are empty, which is harmless here because the
// io_service is never run.
TEST_F(TaskSeedTest, IntakeParsesUpToTheFirstZeroByte) {
  boost::asio::io_service io_service;
  const std::string text = SeedParts().Text() + std::string("\0garbage<", 9);
  TaskSeedDownloadClient intake(io_service, "k", "/save/", "", text,
                                TaskSeedDownloadClient::ReadyHandler());
  TaskSeedInfo info;
  EXPECT_EQ(TASK_SEED_OK, intake.ParseSeed(0, info));

  // 50 characters end inside the value of the id attribute: the XML declaration and its line break
  // take 39, and the opening of the task element takes the other 11.
  TaskSeedDownloadClient broken(io_service, "k", "/save/", "",
                                SeedParts().Text().substr(0, 50),
                                TaskSeedDownloadClient::ReadyHandler());
  EXPECT_EQ(TASK_SEED_UNPARSABLE, broken.ParseSeed(0, info));
  SeedParts old;
  old.version = "1";
  TaskSeedDownloadClient invalid(io_service, "k", "/save/", "", old.Text(),
                                 TaskSeedDownloadClient::ReadyHandler());
  EXPECT_EQ(TASK_SEED_INVALID, invalid.ParseSeed(0, info));
}

// The seed documents the test harness writes are the ones this reader
// accepts, field for field ----------------------------------------------------

std::string Joined(const std::vector<std::string>& digests) {
  std::string text;
  for (const std::string& digest : digests)
    text += digest;
  return text;
}

TEST(SeedWriterRoundTripTest, EngineReadsWhatTheWriterWrites) {
  // Sizes on both sides of the piece limits, making 0, 1, 1, 2 and 6 pieces.
  const int64 kSizes[] = {0, 1, test::kSeedPieceSize, test::kSeedPieceSize + 1,
                          5 * test::kSeedPieceSize + 12345};
  for (const int64 size : kSizes) {
    SCOPED_TRACE(size);
    // The space and the ampersand in the name, and the ampersand in the url, must be escaped by
    // the writer and come back unchanged from the reader.
    const test::SeedFileInfo file = test::DescribeBytes(
        "sample & co.bin", test::SampleBytes(11, 0, static_cast<size_t>(size)));
    test::SeedOptions options;
    // Above 2^32, so an id cut to 32 bits would show.
    options.task_id = 9000000000ull + static_cast<uint64>(size);
    options.game_id = 7;
    options.urls = {"http://127.0.0.1:8080/sample%20%26%20co.bin?a=1&b=2",
                    "http://127.0.0.1:8081/mirror.bin"};

    TaskSeedInfo seed;
    ASSERT_EQ(TASK_SEED_OK,
              ReadAndVerifyTaskSeed(test::SeedDocument(file, options), 0, seed));
    EXPECT_EQ(options.task_id, seed.task_id);
    EXPECT_EQ(7, seed.game_id);
    EXPECT_EQ(kTaskSeedVersion, seed.version);
    EXPECT_EQ(options.urls, seed.urls);
    EXPECT_EQ(file.name, seed.file_name);
    EXPECT_EQ(file.name + ".ql", seed.partial_name);
    EXPECT_EQ(size, seed.file_size);
    EXPECT_EQ(Joined(file.piece_md5), seed.pieces_md5);
    EXPECT_EQ(BlockBitmap::PieceCountOf(size), file.piece_md5.size());
  }
}

// No content is generated, as the writer needs only the description. 5 GiB over 262144 bytes per
// piece is 20480 pieces, and at 32 characters each that is 655360 characters of digests.
TEST(SeedWriterRoundTripTest, FileOfSeveralGigabytes) {
  // Only the description matters here: 5 GiB and 20480 digests.
  test::SeedFileInfo file;
  file.name = "big.bin";
  // The shift is done in int64, since 5 << 30 does not fit an int.
  file.size = int64{5} << 30;
  file.md5 = "0123456789abcdef0123456789abcdef";
  file.piece_md5.assign(static_cast<size_t>(test::SeedPieceCount(file.size)),
                        "00112233445566778899aabbccddeeff");
  test::SeedOptions options;
  options.urls = {"http://127.0.0.1/big.bin"};
  TaskSeedInfo seed;
  ASSERT_EQ(TASK_SEED_OK,
            ReadAndVerifyTaskSeed(test::SeedDocument(file, options), 0, seed));
  EXPECT_EQ(file.size, seed.file_size);
  EXPECT_EQ(20480u * 32, seed.pieces_md5.size());
}

// One byte over a piece gives the file two digests, so taking one away leaves a count that is
// wrong but not empty.
TEST(SeedWriterRoundTripTest, WrongVersionOrMissingDigestFailTheChecks) {
  const test::SeedFileInfo file =
      test::DescribeBytes("a.bin", test::SampleBytes(1, 0, test::kSeedPieceSize + 1));
  test::SeedOptions options;
  options.urls = {"http://127.0.0.1/a.bin"};
  options.version = 1;
  TaskSeedInfo seed;
  EXPECT_EQ(TASK_SEED_INVALID,
            ReadAndVerifyTaskSeed(test::SeedDocument(file, options), 0, seed));

  // The version is put right again so that the missing digest alone decides the result.
  options.version = 2;
  test::SeedFileInfo short_of_one = file;
  short_of_one.piece_md5.pop_back();
  EXPECT_EQ(TASK_SEED_INVALID,
            ReadAndVerifyTaskSeed(test::SeedDocument(short_of_one, options), 0, seed));

  // Back to the complete file: with no url the reader fails before any check, hence unparsable and
  // not invalid.
  options.urls.clear();
  EXPECT_EQ(TASK_SEED_UNPARSABLE,
            ReadAndVerifyTaskSeed(test::SeedDocument(file, options), 0, seed));
}

}  // namespace
