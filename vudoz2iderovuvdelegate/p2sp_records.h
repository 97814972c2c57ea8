// The delegate layer's value types: versions, games and their index packages,
// downloads and their packages, the engine's task snapshots, the status
// enumerations, the error codes and the piece and block arithmetic.
//
// Plain copyable values without locks: the root owns the live instances and
// hands every caller deep copies, so a record belongs to one thread at a time.
#ifndef VUDOZ2IDEROVUVDELEGATE_P2SP_RECORDS_H_
#define VUDOZ2IDEROVUVDELEGATE_P2SP_RECORDS_H_

#include <stdint.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/string16.h"
#include "vudoz2iderovuv/src/engineBlockLayout.h"

namespace p2sp {

typedef int gid;
typedef uint32_t did;
typedef uint64_t uintx64;

// The did that names no download.
const did k_no_did = 0xFFFFFFFFu;

// Four unsigned parts, most significant first, compared lexicographically.
class version {
 public:
  static const version empty_version;

  version() {}
  version(uint32_t major, uint32_t minor, uint32_t build, uint32_t revision)
      : parts_{major, minor, build, revision} {}

  // Sets the version from |text| split on any of the |separators| ("-_."):
  // the last piece is the revision, the one before the build, then the minor,
  // and the major only when there are exactly four pieces. Each piece is read
  // as a leading decimal number (0 when there is none).
  void parse(const std::string& text, const std::string& separators);

  // "major.minor.build.revision".
  std::string to_string() const;
  // The revision alone when the other three parts are 0, else to_string().
  std::string to_short_string() const;

  bool empty() const { return *this == empty_version; }

  uint32_t major_part() const { return parts_[0]; }
  uint32_t minor_part() const { return parts_[1]; }
  uint32_t build_part() const { return parts_[2]; }
  uint32_t revision_part() const { return parts_[3]; }

  friend bool operator==(const version& a, const version& b);
  friend bool operator<(const version& a, const version& b);

 private:
  uint32_t parts_[4] = {0, 0, 0, 0};
};

inline bool operator!=(const version& a, const version& b) {
  return !(a == b);
}
inline bool operator>(const version& a, const version& b) {
  return b < a;
}
inline bool operator<=(const version& a, const version& b) {
  return !(b < a);
}
inline bool operator>=(const version& a, const version& b) {
  return !(a < b);
}

// Byte counts of one file or summed over a download.
struct progress_status {
  uintx64 verified_ = 0;
  uintx64 http_received_ = 0;
  uintx64 http_verified_ = 0;
  uintx64 p2p_received_ = 0;
  uintx64 p2p_verified_ = 0;
};

// Rates in bytes per second.
struct speed_status {
  int http_speed_ = 0;
  int p2p_speed_ = 0;
  int download_speed_ = 0;
  int upload_speed_ = 0;
};

// Points in time as base::Time internal values; 0 means unset.
struct time_status {
  int64_t start_ = 0;
  int64_t end_ = 0;
  int64_t run_ = 0;
};

// A snapshot of one engine task taken on the engine's thread.
struct task_status {
  int code_ = 0;
  uint64_t task_id_ = 0;
  int state_ = 0;
  std::string key_;
  std::string file_name_;
  std::string save_path_;
  uintx64 file_size_ = 0;
  uintx64 verified_size_ = 0;
  int block_count_ = 0;
  std::vector<char> blocks_;
};

// One package (task element) of a game's index.
struct game_task {
  gid gid_ = 0;
  std::string md5_;
  version sver_;
  version ever_;
  int type_ = 0;
  uintx64 size_ = 0;
  bool ishide_ = false;
  bool upgrade_ = false;
  bool pre_ = false;
  base::string16 name_;
  base::string16 update_date_;
  base::string16 infomation_;
};

// Local states of a game.
enum local_state {
  local_not_installed = 0,
  local_need_upgrade = 1,
  local_predownload_patch = 2,
  local_predownload_full = 3,
  local_playable = 4,
};

const int lc_patch = 1;

// One game of the game list.
struct game {
  // Copies the scalars and versions of |other| and swaps the texts and
  // packages with it: puts a freshly read record in place of a stored one.
  void assign_exchanging(game& other);

  gid gid_ = 0;
  int class_ = 0;
  bool ishide_ = false;
  int lc_type_ = 0;
  std::string registrykey_;
  std::string websiteurl_;
  std::string logourl_;
  std::string newlogourl_;
  std::string introduction_;
  base::string16 name_;
  base::string16 subtitle_;
  base::string16 exe_path_;
  version local_ver_;
  version server_ver_;
  int local_state_ = local_not_installed;
  base::string16 version_file_;
  std::string index_xml_;
  std::string info1_;
  std::string info2_;
  std::string details_info_;
  std::map<std::string, game_task> tasks_;
};

// About the heap bytes |g| holds: the record, its texts and its packages
// with theirs (what a start keeps of a game).
size_t held_bytes(const game& g);

// Status of a download (download::status_).
enum download_status {
  download_loaded = 1,
  download_adding = 2,
  download_added = 3,
  download_starting = 4,
  download_downloading = 5,
  download_deleteing = 6,
  download_stoping = 7,
  download_stopped = 8,
  download_waiting = 9,
  download_completed = 10,
};

// Status of one package of a download (task_downloading::status_).
enum packet_status {
  packet_none = 0,
  packet_loaded = 2,
  packet_download_seed = 3,
  packet_seed_ready = 4,
  packet_adding = 5,
  packet_added = 6,
  packet_staring = 7,
  packet_downloading = 8,
  packet_completed = 9,
  packet_stoping = 10,
  packet_stopped = 11,
  packet_deleteing = 12,
};

// Results of the delegate layer; 0 is success.
enum p2sp_error {
  p2sp_err_ok = 0,
  p2sp_err_cancelled = 2,
  p2sp_err_config_xml = 3,
  p2sp_err_http_get = 4,
  p2sp_err_xml_parse = 5,
  p2sp_err_seed_parse = 6,
  p2sp_err_missing_default = 7,
  p2sp_err_engine_missing = 8,
  p2sp_err_engine_load = 9,
  p2sp_err_engine_export = 10,
  p2sp_err_no_update_path = 11,
  p2sp_err_no_pre_package = 12,
  p2sp_err_download_setup = 13,
  p2sp_err_no_game = 14,
  p2sp_err_no_download = 15,
  p2sp_err_seed_download = 16,
  p2sp_err_index_download = 17,
  p2sp_err_download_exists = 18,
  p2sp_err_up_to_date = 19,
  p2sp_err_save_dir_missing = 20,
  p2sp_err_file_create = 21,
  p2sp_err_reserved_22 = 22,
  p2sp_err_reserved_23 = 23,
  p2sp_err_http_download = 24,
  p2sp_err_queued = 25,
  // A download stopped because its folder went away, or refused writes,
  // while it ran; it resumes with a start once the folder is back.
  p2sp_err_save_dir_lost = 26,
  p2sp_err_save_dir_not_writable = 27,
  // A game's index would take what the start keeps of the catalogue over
  // its bound: the game is left out. Logged only (its start-up progress
  // report carries 0, as an error there ends the start).
  p2sp_err_catalogue_full = 28,
  // The download list could not be written (its folder refuses writing or
  // is gone): the running downloads would be missing after a restart.
  // Reported once, with one of those downloads, until a save succeeds
  // again; the downloads go on.
  p2sp_err_download_list_not_saved = 29,
  // A download stopped because the disk or share of its folder failed a
  // read or write (an I/O error) while it ran; it resumes with a start once
  // the disk works again.
  p2sp_err_save_dir_io_error = 30,
  // A download stopped because another program holds its package file (the
  // engine's start answer 17); it resumes with a start once that program
  // let the file go.
  p2sp_err_file_in_use = 31,
  // The package file is larger than the largest file the folder's file
  // system holds (EFBIG: a FAT32 disk and a file over 4 GiB). 32 to 35 come
  // from the preparation of a download's files and from the engine's start
  // answers 23 to 26 (the same limits met while the file is made, opened or
  // written).
  p2sp_err_file_too_large = 32,
  // The system had no descriptor (EMFILE, ENFILE) or no memory (ENOMEM) left
  // to make the package file; it resumes with a start.
  p2sp_err_too_many_open_files = 33,
  p2sp_err_out_of_memory = 34,
  // The package file's path (its folder's, or its own name) cannot be
  // resolved: its symbolic links loop (ELOOP).
  p2sp_err_path_link_loop = 35,
  // A download stopped because its folder is there but no longer holds its
  // partial file (a disk unmounted from under the folder it was mounted at,
  // the file deleted or moved away; the engine's start answer 21), or, at
  // start-up, neither its partial file nor its block map; a start downloads
  // it over.
  p2sp_err_file_gone = 36,
  // A download stopped because another file took its partial file's name
  // (the engine's start answer 22); a start checks that file again.
  p2sp_err_file_replaced = 37,
  // A download read from the list whose folder did not answer the start's
  // look at its files in time (a share or disk that hangs): stopped, with
  // the bytes the list last counted as verified; a start looks again.
  p2sp_err_save_dir_not_answering = 38,
  // A download whose folder work could not be made: the program's own look
  // program (platform/look_program.h), which makes it, is missing from the
  // program folder or damaged (it ends without its answer). The folder is
  // not the cause; a new install of the client is the remedy. The download
  // stops (also a new one), with what it holds kept; a start once the look
  // program is back goes on.
  p2sp_err_look_program_missing = 39,
};

// The empty text for every code: the application shell words errors itself.
std::string get_error_message(p2sp_error err);

// Whether |err| is one a download's file or folder stops it with, to be
// shown on its row until it starts again (download::file_error_).
bool is_file_error_code(p2sp_error err);

// One package of a download: a copy of the index package it was made from
// plus its files, seed, block map and state.
struct task_downloading {
  task_downloading() {}
  explicit task_downloading(const game_task& task);

  gid gid_ = 0;
  did did_ = 0;
  std::string md5_;
  version sver_;
  version ever_;
  int type_ = 0;
  uintx64 size_ = 0;
  bool ishide_ = false;
  bool upgrade_ = false;
  bool pre_ = false;
  base::string16 name_;
  base::string16 update_date_;
  base::string16 infomation_;
  base::string16 file_name_;
  uint64_t task_id_ = 0;
  base::string16 save_path_;
  base::string16 filename_;
  std::string seed_;
  std::string pieces_md5_;
  std::string bbm_;
  std::vector<char> block_states_;
  progress_status progress_;
  speed_status speed_;
  time_status times_;
  int status_ = packet_none;
  p2sp_error error_ = p2sp_err_ok;
};

// What a package server answered in place of a file's data during a
// download's run: the windows say it.
struct server_answer {
  // The status of an answer that was not the file (500, 404, ...) while the
  // connections retry; 0 when none since the server last gave data that
  // passed its checks.
  int http_code_ = 0;
  // Data from the server failed its piece checks until the connections
  // gave up on it.
  bool bad_data_ = false;
};

// One download of one game.
struct download {
  did did_ = 0;
  gid gid_ = 0;
  bool pre_ = false;
  version sver_;
  version ever_;
  progress_status progress_;
  uintx64 size_ = 0;
  speed_status speed_;
  time_status times_;
  int status_ = 0;
  int command_ = 0;
  std::map<int, task_downloading> packages_;
  bool report_added_ = true;
  bool report_started_ = true;
  // Read from the download list at start-up; not kept in the list.
  bool restored_ = false;
  // Read from the download list as completed: the program ended before the
  // game was installed from it. Not kept in the list.
  bool saved_completed_ = false;
  // An existing download given a new plan in this run (the server moved
  // on); not kept in the list.
  bool replanned_ = false;
  // Cleared when the download starts again; not kept in the download list.
  server_answer server_answer_;
  // The error its file or folder stopped the download with in this run
  // (p2sp_err_file_create, p2sp_err_save_dir_lost,
  // p2sp_err_save_dir_not_writable, p2sp_err_save_dir_io_error,
  // p2sp_err_file_in_use or one of 32 to 37: is_file_error_code), as its
  // error report said; for a download read from the list,
  // p2sp_err_save_dir_lost when the folder of its files was missing at
  // start, the folder's failure as the preparation names it when it was
  // there but not to be reached (p2sp_err_save_dir_io_error for a share
  // whose server ended), p2sp_err_file_gone when the folder no longer held
  // its files, p2sp_err_save_dir_not_answering when the folder did not
  // answer the start's look.
  // p2sp_err_ok when none. Cleared when the download starts
  // again; not kept in the download list.
  p2sp_error file_error_ = p2sp_err_ok;
  // When the engine last told the download's speed (every second while it
  // downloads) in this run; not kept in the list.
  std::chrono::steady_clock::time_point speed_told_;
};

// |d| as the windows show it: each package without its seed document, piece
// digests, bitmap and block states, which only the engine and the download
// list read (for a large download they are most of its record).
download shown_part_of(const download& d);

// Piece and block arithmetic of one package file.
struct piece_layout {
  // The engine's cut of a file, which the block bitmap files follow.
  static const uint32_t k_piece_size = kPieceSize;
  static const uint32_t k_block_size = kBlockSize;
  static const uint32_t k_download_piece_blocks = kBlocksPerPiece;
  // The largest file the engine can take; a larger size is refused before
  // anything is sized from it, and below it no count wraps.
  static constexpr uintx64 k_max_file_size = static_cast<uintx64>(kMaxFileSize);

  // Computes the counts from |size|, and done_size_ when |bbm| holds one
  // state byte per block (states 6, 7 and 8 count as present).
  piece_layout(uintx64 size, const std::string& bbm);

  uintx64 piece_num_ = 0;
  uintx64 block_num_ = 0;
  uintx64 last_piece_blocks_ = 0;
  uintx64 last_block_size_ = 0;
  uintx64 done_size_ = 0;
  // The part of done_size_ in state 8: blocks whose piece passed its check
  // (what the windows show as downloaded).
  uintx64 checked_size_ = 0;
  std::string bbm_;
};

}  // namespace p2sp

#endif  // VUDOZ2IDEROVUVDELEGATE_P2SP_RECORDS_H_
