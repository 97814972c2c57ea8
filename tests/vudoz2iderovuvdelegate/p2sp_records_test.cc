/*
 * Checks the plain record types of the downloader one at a time, with no engine, thread or file
 * involved. Text goes through Parsed to become a version, and digit strings go through Map to
 * become the block map of a piece_layout, which keeps the case tables readable. The later tests
 * fill records by hand and look at what defaults, constructors, copies and shown_part_of keep or
 * drop. No test leaves state for another, so their order does not matter.
 */
#include "vudoz2iderovuvdelegate/p2sp_records.h"

#include <chrono>
#include <string>
#include <type_traits>

#include "gtest/gtest.h"
#include "vudoz2iderovuvdelegate/p2sp_interface.h"

namespace p2sp {
namespace {

version Parsed(const std::string& text) {
  version v(9, 9, 9, 9);
  // Each of the three characters separates by itself, so the dash of "-1" is no minus sign and the
  // result is 0.0.0.1.
  v.parse(text, "-_.");
  return v;
}

TEST(P2spRecordsTest, VersionParseFillsFromTheRight) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"3", "0.0.0.3"},
      {"2-5_1", "0.2.5.1"},
      {"1..2", "0.0.1.2"},
      {"", "0.0.0.0"},
      {"1.2.3.4.5", "0.3.4.5"},
      {"12abc.x", "0.0.12.0"},
      {" 7. 8", "0.0.7.8"},
      {"2147483647.0.0.1", "2147483647.0.0.1"},
      {"4294967295.0.0.1", "0.0.0.1"},
      {"-1", "0.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.expected, Parsed(c.text).to_string());
  }
  EXPECT_TRUE(Parsed("").empty());
  EXPECT_EQ("0.0.0.0", version::empty_version.to_string());
  EXPECT_EQ("7", Parsed("7").to_short_string());
  EXPECT_EQ("0.1.0.7", Parsed("1.0.7").to_short_string());
}

TEST(P2spRecordsTest, VersionsCompareLexicographicallyAsUnsigned) {
  struct Case {
    const char* a;
    const char* b;
    int order;  // -1 a < b, 0 equal, 1 a > b
  } cases[] = {
      {"1.0.0.10", "1.0.0.9", 1},
      {"2.0.0.0", "1.9.9.9", 1},
      {"1.2.3.4", "1.2.3.4", 0},
      {"0.0.0.0", "0.0.0.1", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const version a = Parsed(c.a), b = Parsed(c.b);
    EXPECT_EQ(c.order == 0, a == b);
    EXPECT_EQ(c.order != 0, a != b);
    EXPECT_EQ(c.order < 0, a < b);
    EXPECT_EQ(c.order > 0, a > b);
    EXPECT_EQ(c.order <= 0, a <= b);
    EXPECT_EQ(c.order >= 0, a >= b);
  }
  // As a signed 32-bit number 0x80000000 would be negative and sort below 1.
  EXPECT_GT(version(0x80000000u, 0, 0, 0), version(1, 0, 0, 0));
}

// A piece is 262144 bytes, or 8 blocks of 32768. One byte more, 262145, opens a second piece
// holding a single block of 1 byte, whereas an exact multiple ends in a full block, not one of
// size 0. The last case, 5 * 2^32 bytes, fails if any step of the sums is cut to 32 bits.
TEST(P2spRecordsTest, PieceLayoutCountsPiecesAndBlocks) {
  struct Case {
    uintx64 size;
    uintx64 pieces, blocks, last_piece_blocks, last_block_size;
  } cases[] = {
      {262144, 1, 8, 8, 32768},
      {262145, 2, 9, 1, 1},
      {1, 1, 1, 1, 1},
      {32768, 1, 1, 1, 32768},
      {524288, 2, 16, 8, 32768},
      {0, 0, 0, 0, 0},
      {5ull << 32, 81920, 655360, 8, 32768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const piece_layout layout(c.size, std::string());
    EXPECT_EQ(c.pieces, layout.piece_num_);
    EXPECT_EQ(c.blocks, layout.block_num_);
    EXPECT_EQ(c.last_piece_blocks, layout.last_piece_blocks_);
    EXPECT_EQ(c.last_block_size, layout.last_block_size_);
    // With an empty block map no block counts as present.
    EXPECT_EQ(0u, layout.done_size_);
  }
}

// A block map drawn as digits, one state per block: "6600000 8".
std::string Map(const std::string& digits) {
  std::string map;
  // The bytes hold the values 0 to 8 themselves, not digits, so a map can contain NUL bytes and
  // must travel as a std::string, never as a C string.
  for (char c : digits)
    map += static_cast<char>(c - '0');
  return map;
}

TEST(P2spRecordsTest, PieceLayoutCountsPresentBlocks) {
  // Present: states 6 to 8; checked: state 8 only.
  struct Case {
    uintx64 size;
    const char* map;
    // Both sums are in bytes, and the last block adds only its real length: "666666668" gives 8 *
    // 32768 + 1 = 262145 done and 1 checked.
    uintx64 done;
    uintx64 checked;
  } cases[] = {
      {262145, "666666668", 262145, 1},
      {262145, "000000008", 1, 1},
      {262145, "700000000", 32768, 0},
      {262145, "888888880", 262144, 262144},
      {262145, "123450000", 0, 0},
      {262145, "66666666", 0, 0},    // one block short: not counted
      {262145, "6666666666", 0, 0},  // one block too many
      {100, "6", 100, 0},
      {100, "8", 100, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.map);
    const piece_layout layout(c.size, Map(c.map));
    EXPECT_EQ(c.done, layout.done_size_);
    EXPECT_EQ(c.checked, layout.checked_size_);
  }
}

// The codes include a negative one; a caller gets no wording from this function for any of them.
TEST(P2spRecordsTest, ErrorMessagesAreEmpty) {
  for (int code : {0, 1, 6, 25, 99, -3})
    EXPECT_EQ("", get_error_message(static_cast<p2sp_error>(code)));
}

TEST(P2spRecordsTest, RecordsStartAsTheReadersExpect) {
  const download d;
  EXPECT_TRUE(d.report_added_);
  EXPECT_TRUE(d.report_started_);
  EXPECT_EQ(0, d.status_);
  EXPECT_TRUE(d.packages_.empty());
  const game g;
  EXPECT_EQ(local_not_installed, g.local_state_);
  EXPECT_TRUE(g.local_ver_.empty());
}

TEST(P2spRecordsTest, PackageCopiesItsIndexTask) {
  game_task task;
  task.gid_ = 7;
  task.md5_ = "0123456789abcdef0123456789abcdef";
  task.sver_ = Parsed("1.0");
  task.ever_ = Parsed("1.1");
  task.type_ = 3;
  task.size_ = 99;
  task.upgrade_ = true;
  task.name_ = u"patch";
  const task_downloading package(task);
  EXPECT_EQ(7, package.gid_);
  EXPECT_EQ(task.md5_, package.md5_);
  EXPECT_EQ(task.ever_, package.ever_);
  EXPECT_EQ(3, package.type_);
  EXPECT_EQ(99u, package.size_);
  EXPECT_TRUE(package.upgrade_);
  EXPECT_EQ(u"patch", package.name_);
  // What the index task does not supply starts out blank: no status yet and no file name.
  EXPECT_EQ(packet_none, package.status_);
  EXPECT_TRUE(package.file_name_.empty());
}

TEST(P2spRecordsTest, ExchangingAssignmentSwapsTextsAndPackages) {
  game stored, fresh;
  stored.name_ = u"old";
  stored.tasks_["a"] = game_task();
  fresh.gid_ = 5;
  fresh.local_state_ = local_playable;
  fresh.server_ver_ = Parsed("2.0");
  fresh.name_ = u"new";
  fresh.tasks_["b"] = game_task();
  // The argument is changed too: it ends up with the old name and tasks, so a caller must not read
  // it afterwards as the new data.
  stored.assign_exchanging(fresh);
  EXPECT_EQ(5, stored.gid_);
  EXPECT_EQ(local_playable, stored.local_state_);
  EXPECT_EQ(Parsed("2.0"), stored.server_ver_);
  EXPECT_EQ(u"new", stored.name_);
  EXPECT_EQ(1u, stored.tasks_.count("b"));
  EXPECT_EQ(u"old", fresh.name_);
  EXPECT_EQ(1u, fresh.tasks_.count("a"));
}

TEST(P2spRecordsTest, DownloadCopiesAreDeep) {
  download original;
  original.packages_[0].md5_ = "x";
  download copy = original;
  copy.packages_[0].md5_ = "y";
  EXPECT_EQ("x", original.packages_[0].md5_);
}

TEST(P2spRecordsTest, TheShownPartKeepsAllButWhatOnlyTheEngineReads) {
  download full;
  // The values differ from a new record's, so that a field shown_part_of forgets to copy is
  // noticed.
  full.did_ = 3;
  full.gid_ = 7;
  full.pre_ = true;
  full.ever_ = Parsed("1.2");
  full.progress_.verified_ = 11;
  full.size_ = 1u << 30;
  full.speed_.download_speed_ = 5000;
  full.status_ = download_completed;
  full.command_ = 2;
  full.restored_ = true;
  full.saved_completed_ = true;
  full.replanned_ = true;
  full.server_answer_.http_code_ = 503;
  full.file_error_ = p2sp_err_save_dir_lost;
  full.speed_told_ = std::chrono::steady_clock::now();
  // The sizes, 99 and 100, tell the two packages apart should their keys be mixed up.
  for (int key : {0, 1}) {
    task_downloading& package = full.packages_[key];
    package.did_ = 3;
    package.md5_ = "0123456789abcdef0123456789abcdef";
    package.ever_ = Parsed("1.2");
    package.size_ = 99 + key;
    package.name_ = u"patch";
    package.task_id_ = 42;
    package.save_path_ = u"/games";
    package.filename_ = u"game.7z";
    package.progress_.verified_ = 12;
    package.status_ = packet_none + 1;
    package.error_ = p2sp_err_save_dir_lost;
    package.seed_ = std::string(1 << 16, 's');
    package.pieces_md5_ = std::string(1 << 15, 'p');
    package.bbm_ = "/games/game.7z.bbm";
    package.block_states_.assign(1 << 16, 8);
  }

  const download shown = shown_part_of(full);
  EXPECT_EQ(3u, shown.did_);
  EXPECT_EQ(7, shown.gid_);
  EXPECT_TRUE(shown.pre_);
  EXPECT_EQ(full.ever_, shown.ever_);
  EXPECT_EQ(11u, shown.progress_.verified_);
  EXPECT_EQ(full.size_, shown.size_);
  EXPECT_EQ(5000, shown.speed_.download_speed_);
  EXPECT_EQ(download_completed, shown.status_);
  EXPECT_EQ(2, shown.command_);
  EXPECT_TRUE(shown.restored_ && shown.saved_completed_ && shown.replanned_);
  EXPECT_EQ(503, shown.server_answer_.http_code_);
  EXPECT_EQ(p2sp_err_save_dir_lost, shown.file_error_);
  EXPECT_EQ(full.speed_told_, shown.speed_told_);
  // Checked first, because the loop below would pass without testing anything if the packages had
  // been dropped.
  ASSERT_EQ(2u, shown.packages_.size());
  for (const auto& [key, package] : shown.packages_) {
    const task_downloading& original = full.packages_.at(key);
    EXPECT_EQ(original.md5_, package.md5_);
    EXPECT_EQ(original.ever_, package.ever_);
    EXPECT_EQ(original.size_, package.size_);
    EXPECT_EQ(u"patch", package.name_);
    EXPECT_EQ(42u, package.task_id_);
    EXPECT_EQ(u"/games", package.save_path_);
    EXPECT_EQ(u"game.7z", package.filename_);
    EXPECT_EQ(12u, package.progress_.verified_);
    EXPECT_EQ(original.status_, package.status_);
    EXPECT_EQ(p2sp_err_save_dir_lost, package.error_);
    // These four fields are the bulky or engine-side ones, here up to 65536 bytes each, and a
    // shown copy must arrive without them.
    EXPECT_TRUE(package.seed_.empty());
    EXPECT_TRUE(package.pieces_md5_.empty());
    EXPECT_TRUE(package.bbm_.empty());
    EXPECT_TRUE(package.block_states_.empty());
  }
}

TEST(P2spRecordsTest, InterfacesAreAbstract) {
  EXPECT_TRUE(std::is_abstract<interface_root>::value);
  EXPECT_TRUE(std::is_abstract<interface_root_delegate>::value);
  // Without a virtual destructor, deleting an implementation through an interface_root pointer
  // would be undefined behaviour.
  EXPECT_TRUE(std::has_virtual_destructor<interface_root>::value);
  // add_task answers this value for an unknown game, so it must stay distinct from the id of a
  // real download.
  EXPECT_EQ(0xFFFFFFFFu, k_no_did);
}

}  // namespace
}  // namespace p2sp
