/*
 * Implements the value types that the delegate layer passes around: version parsing and ordering,
 * replacing a stored game record, estimating a game's memory, classing error codes, trimming a
 * download for display, and the block arithmetic of a package file. Nothing here takes a lock, so
 * the caller must own the records it passes in. Several functions list a record's fields by hand,
 * so a field added to the header may need adding here too.
 */
#include "vudoz2iderovuvdelegate/p2sp_records.h"

#include <utility>

#include "base/logging.h"
#include "vudoz2iderovuvdelegate/p2sp_utils.h"

namespace p2sp {

// Static storage is zeroed before any constructor runs, so empty() also works during static
// initialisation elsewhere.
const version version::empty_version;

void version::parse(const std::string& text, const std::string& separators) {
  // Clears earlier values first, so that parts without a piece read as 0 when a version is parsed
  // again.
  for (uint32_t& part : parts_)
    part = 0;
  const std::vector<std::string> pieces = split(text, separators, 0);
  DCHECK(pieces.size() <= 4);
  // Filled from the right; the major part only from exactly four pieces.
  size_t part = 3;
  // Stops before index 0. "1.2.3" gives revision 3, build 2, minor 1 and leaves the major at 0.
  for (size_t i = pieces.size(); i > 0 && part > 0; --i, --part) {
    parts_[part] = static_cast<uint32_t>(string_conversions::parseInt(pieces[i - 1], 0));
  }
  if (pieces.size() == 4)
    parts_[0] = static_cast<uint32_t>(string_conversions::parseInt(pieces[0], 0));
}

std::string version::to_string() const {
  std::string text;
  for (size_t i = 0; i < 4; ++i) {
    if (i)
      text += '.';
    text += std::to_string(parts_[i]);
  }
  return text;
}

std::string version::to_short_string() const {
  if (parts_[0] == 0 && parts_[1] == 0 && parts_[2] == 0)
    return std::to_string(parts_[3]);
  return to_string();
}

bool operator==(const version& a, const version& b) {
  for (size_t i = 0; i < 4; ++i) {
    if (a.parts_[i] != b.parts_[i])
      return false;
  }
  return true;
}

bool operator<(const version& a, const version& b) {
  for (size_t i = 0; i < 4; ++i) {
    if (a.parts_[i] != b.parts_[i])
      return a.parts_[i] < b.parts_[i];
  }
  return false;
}

// Afterwards the other record is a mix, its own scalars and versions beside this one's former
// texts and packages, so it is fit only to be discarded. Swapping avoids copying long texts.
void game::assign_exchanging(game& other) {
  gid_ = other.gid_;
  class_ = other.class_;
  ishide_ = other.ishide_;
  lc_type_ = other.lc_type_;
  local_ver_ = other.local_ver_;
  server_ver_ = other.server_ver_;
  local_state_ = other.local_state_;
  registrykey_.swap(other.registrykey_);
  websiteurl_.swap(other.websiteurl_);
  logourl_.swap(other.logourl_);
  newlogourl_.swap(other.newlogourl_);
  introduction_.swap(other.introduction_);
  name_.swap(other.name_);
  subtitle_.swap(other.subtitle_);
  exe_path_.swap(other.exe_path_);
  version_file_.swap(other.version_file_);
  index_xml_.swap(other.index_xml_);
  info1_.swap(other.info1_);
  info2_.swap(other.info2_);
  details_info_.swap(other.details_info_);
  tasks_.swap(other.tasks_);
}

namespace {

// The heap bytes of a string: none while it fits in the object itself.
template <typename Text>
size_t TextBytes(const Text& text) {
  // An empty string's capacity is that of its inline buffer, so a larger capacity means a heap
  // block.
  const Text empty;
  if (text.capacity() <= empty.capacity())
    return 0;
  // Counts capacity, not length, plus the terminator: a char string of capacity 30 counts 31
  // bytes, a 16-bit one 62.
  return (text.capacity() + 1) * sizeof(typename Text::value_type);
}

// What a node of a std::map adds beside its value: three links and a colour.
constexpr size_t kMapNodeBytes = 4 * sizeof(void*);

}  // namespace

size_t held_bytes(const game& g) {
  size_t bytes = sizeof(game) + TextBytes(g.registrykey_) + TextBytes(g.websiteurl_) +
                 TextBytes(g.logourl_) + TextBytes(g.newlogourl_) +
                 TextBytes(g.introduction_) + TextBytes(g.name_) +
                 TextBytes(g.subtitle_) + TextBytes(g.exe_path_) +
                 TextBytes(g.version_file_) + TextBytes(g.index_xml_) +
                 TextBytes(g.info1_) + TextBytes(g.info2_) + TextBytes(g.details_info_);
  // The entry's size already covers the key and package objects, so only their heap texts are
  // added.
  for (const auto& entry : g.tasks_) {
    const game_task& t = entry.second;
    bytes += kMapNodeBytes + sizeof(entry) + TextBytes(entry.first) + TextBytes(t.md5_) +
             TextBytes(t.name_) + TextBytes(t.update_date_) + TextBytes(t.infomation_);
  }
  return bytes;
}

std::string get_error_message(p2sp_error err) {
  return std::string();
}

// Codes not listed answer false, among them p2sp_err_download_list_not_saved, which leaves the
// downloads running. A new file or folder error needs its own case.
bool is_file_error_code(p2sp_error err) {
  switch (err) {
    case p2sp_err_file_create:
    case p2sp_err_save_dir_lost:
    case p2sp_err_save_dir_not_writable:
    case p2sp_err_save_dir_io_error:
    case p2sp_err_file_in_use:
    case p2sp_err_file_too_large:
    case p2sp_err_too_many_open_files:
    case p2sp_err_out_of_memory:
    case p2sp_err_path_link_loop:
    case p2sp_err_file_gone:
    case p2sp_err_file_replaced:
    case p2sp_err_save_dir_not_answering:
    case p2sp_err_look_program_missing:
      return true;
    default:
      return false;
  }
}

// Copies the index fields only; the did, paths, block map and progress keep their defaults, and
// the status stays packet_none.
task_downloading::task_downloading(const game_task& task)
    : gid_(task.gid_),
      md5_(task.md5_),
      sver_(task.sver_),
      ever_(task.ever_),
      type_(task.type_),
      size_(task.size_),
      ishide_(task.ishide_),
      upgrade_(task.upgrade_),
      pre_(task.pre_),
      name_(task.name_),
      update_date_(task.update_date_),
      infomation_(task.infomation_) {}

download shown_part_of(const download& d) {
  // A field added to either record is added here too.
  static_assert(sizeof(download) == 224 && sizeof(task_downloading) == 504,
                "shown_part_of copies every field but the engine's");
  // Built field by field instead of copying the whole and clearing it, so the large buffers are
  // never duplicated.
  download shown;
  shown.did_ = d.did_;
  shown.gid_ = d.gid_;
  shown.pre_ = d.pre_;
  shown.sver_ = d.sver_;
  shown.ever_ = d.ever_;
  shown.progress_ = d.progress_;
  shown.size_ = d.size_;
  shown.speed_ = d.speed_;
  shown.times_ = d.times_;
  shown.status_ = d.status_;
  shown.command_ = d.command_;
  shown.report_added_ = d.report_added_;
  shown.report_started_ = d.report_started_;
  shown.restored_ = d.restored_;
  shown.saved_completed_ = d.saved_completed_;
  shown.replanned_ = d.replanned_;
  shown.server_answer_ = d.server_answer_;
  shown.file_error_ = d.file_error_;
  shown.speed_told_ = d.speed_told_;
  for (const auto& [key, p] : d.packages_) {
    // Creates an empty package under the same key; the seed, piece digests, bitmap and block
    // states stay empty, so this copy must not replace the live record.
    task_downloading& q = shown.packages_[key];
    q.gid_ = p.gid_;
    q.did_ = p.did_;
    q.md5_ = p.md5_;
    q.sver_ = p.sver_;
    q.ever_ = p.ever_;
    q.type_ = p.type_;
    q.size_ = p.size_;
    q.ishide_ = p.ishide_;
    q.upgrade_ = p.upgrade_;
    q.pre_ = p.pre_;
    q.name_ = p.name_;
    q.update_date_ = p.update_date_;
    q.infomation_ = p.infomation_;
    q.file_name_ = p.file_name_;
    q.task_id_ = p.task_id_;
    q.save_path_ = p.save_path_;
    q.filename_ = p.filename_;
    q.progress_ = p.progress_;
    q.speed_ = p.speed_;
    q.times_ = p.times_;
    q.status_ = p.status_;
    q.error_ = p.error_;
  }
  return shown;
}

piece_layout::piece_layout(uintx64 size, const std::string& bbm) : bbm_(bbm) {
  if (size == 0)
    return;
  // Rounds up, so a partly filled last piece or block counts as one.
  piece_num_ = (size + k_piece_size - 1) / k_piece_size;
  block_num_ = (size + k_block_size - 1) / k_block_size;
  // Every piece before the last is full; what remains belongs to the last.
  last_piece_blocks_ = block_num_ - k_download_piece_blocks * (piece_num_ - 1);
  // A size of three blocks and one byte gives four blocks, the last holding 1 byte; an exact
  // multiple gives a full last block.
  last_block_size_ = size - static_cast<uintx64>(k_block_size) * (block_num_ - 1);
  DCHECK(piece_num_ * k_download_piece_blocks >= block_num_);
  // A map of the wrong length is not counted at all: the sizes done and checked stay 0, while the
  // piece and block counts stand.
  if (bbm.empty() || bbm.size() != block_num_)
    return;
  for (uintx64 block = 0; block < block_num_; ++block) {
    const char state = bbm[block];
    const uintx64 bytes = block + 1 == block_num_ ? last_block_size_ : k_block_size;
    if (state == 6 || state == 7 || state == 8)
      done_size_ += bytes;
    // State 8 was added to done_size_ as well, so checked_size_ never exceeds it. States 8, 6, 0
    // over three blocks give two blocks done and one checked.
    if (state == 8)
      checked_size_ += bytes;
  }
}

}  // namespace p2sp
