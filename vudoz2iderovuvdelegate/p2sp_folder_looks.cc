/*
 * Moves a package's file preparation or deletion into a child process and carries the request and
 * the answer between the two. The asking side packs a package into an argument list,
 * folder_look_call::make starts the look program with it and gathers the bytes from a pipe, and
 * take_folder_preparation applies them to the caller's record. In the child, run_look_folder picks
 * the work by the first two arguments. The two sides share no memory, so the order of arguments
 * and of answer fields must stay the same in writer and reader. A late call keeps its child and
 * descriptor until finish or finish_by drains and reaps it.
 */
#include "vudoz2iderovuvdelegate/p2sp_folder_looks.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "platform/descriptor_io.h"
#include "platform/error_codes.h"
#include "platform/look_program.h"
#include "vudoz2iderovuvdelegate/p2sp_look_answers.h"
#include "vudoz2iderovuvdelegate/p2sp_root.h"

namespace p2sp {

const char kLookFolderMode[] = "folder";

namespace {

const char kPrepare[] = "prepare";
const char kDelete[] = "delete";

// The fields of each request after the mode and its kind.
constexpr size_t kPrepareFields = 7;  // folder, make, key, size, seeded, name, listed
constexpr size_t kDeleteFields = 3;   // folder, key, name

bool ParseSize(const std::string& text, uintx64* size) {
  char* end = nullptr;
  // strtoull reports an overflow only through errno, so it is cleared first. |size| is written
  // even when the answer is false.
  errno = 0;
  *size = strtoull(text.c_str(), &end, 10);
  return !text.empty() && !*end && !errno;
}

// A folder the look program works in: absolute, ending in "/".
bool FolderArgument(const std::string& folder) {
  // "/home/u/dl/" passes; "/" alone, "dl/" and "/home/u/dl" do not.
  return folder.size() > 1 && folder.front() == '/' && folder.back() == '/';
}

int RunPrepare(const std::vector<std::string>& arguments) {
  // Nine arguments in all: the mode, the kind and the seven fields at indexes 2 to 8, in the order
  // prepare_in_folder_arguments lists them.
  if (arguments.size() != 2 + kPrepareFields || !FolderArgument(arguments[2]) ||
      (arguments[3] != "0" && arguments[3] != "1") ||
      (arguments[6] != "0" && arguments[6] != "1")) {
    return 2;
  }
  task_downloading td;
  td.md5_ = arguments[4];
  if (!ParseSize(arguments[5], &td.size_))
    return 2;
  // The preparation asks only whether the package has its seed.
  if (arguments[6] == "1")
    td.seed_ = "1";
  td.file_name_ = base::UTF8ToUTF16(arguments[7]);
  td.filename_ = base::UTF8ToUTF16(arguments[8]);
  p2sp_error err = p2sp_err_ok;
  bool bitmap_taken = false;
  const bool complete = prepare_packet_files(base::UTF8ToUTF16(arguments[2]), &td, &err,
                                             arguments[3] == "1", &bitmap_taken);
  std::string answer;
  // Bit 0 says complete, bit 1 that a bitmap was taken: an incomplete package with a bitmap sends
  // 2, a complete one without sends 1. The reader refuses anything above 3.
  put_answer_number(&answer, complete | (bitmap_taken << 1));
  // Widened through int64_t so that a negative error would keep its sign; the reader casts back
  // the same way.
  put_answer_number(&answer, static_cast<uint64_t>(static_cast<int64_t>(err)));
  put_answer_text(&answer, bitmap_taken ? td.bbm_ : std::string());
  put_answer_number(&answer, td.progress_.verified_);
  // The cap counts the whole encoded answer, not the bitmap alone.
  if (answer.size() > folder_look_call::kMaxPreparationBytes)
    return 1;
  return platform::WriteAll(platform::kLookAnswerDescriptor, answer.data(), answer.size())
             ? 0
             : 1;
}

int RunDelete(const std::vector<std::string>& arguments) {
  if (arguments.size() != 2 + kDeleteFields || !FolderArgument(arguments[2]))
    return 2;
  // No result of the delete is passed on: the byte after it tells the asker that the call
  // returned, not that the files are gone.
  delete_package_files(base::UTF8ToUTF16(arguments[2]), arguments[3],
                       base::UTF8ToUTF16(arguments[4]));
  // The end of the work: a byte.
  return platform::WriteAll(platform::kLookAnswerDescriptor, "D", 1) ? 0 : 1;
}

}  // namespace

// The seed travels only as a flag and the package's present bitmap not at all, so
// take_folder_preparation has to redo on the asker's record what depends on them.
std::vector<std::string> prepare_in_folder_arguments(const base::string16& folder,
                                                     const task_downloading& td,
                                                     bool make_folder) {
  return {kLookFolderMode,
          kPrepare,
          base::UTF16ToUTF8(folder),
          make_folder ? "1" : "0",
          td.md5_,
          std::to_string(td.size_),
          td.seed_.empty() ? "0" : "1",
          base::UTF16ToUTF8(td.file_name_),
          base::UTF16ToUTF8(td.filename_)};
}

std::vector<std::string> delete_in_folder_arguments(const base::string16& folder,
                                                    const std::string& key,
                                                    const base::string16& name) {
  return {kLookFolderMode, kDelete, base::UTF16ToUTF8(folder), key,
          base::UTF16ToUTF8(name)};
}

bool take_folder_preparation(const std::string& bytes,
                             task_downloading* td,
                             bool* complete,
                             p2sp_error* err) {
  answer_fields in(bytes);
  uint64_t flags = 0;
  uint64_t error = 0;
  std::string bitmap;
  uint64_t verified = 0;
  // Every field is read and checked before the first change to |td|, which is what leaves it
  // untouched on false.
  if (!in.number(&flags) || !in.number(&error) || !in.text(&bitmap) ||
      !in.number(&verified) || !in.ended() || flags > 3) {
    return false;
  }
  const bool whole = flags & 1;
  const bool bitmap_taken = flags & 2;
  const piece_layout layout(td->size_, std::string());
  const size_t blocks = static_cast<size_t>(layout.block_num_);
  // A taken bitmap has the package's blocks (the look program read only
  // one of that size).
  if (bitmap_taken && bitmap.size() != blocks)
    return false;
  // As prepare_packet_files changes the package.
  if (!td->seed_.empty())
    td->bbm_.resize(blocks, '\0');
  // A taken bitmap replaces the one just resized. The verified count goes with it only for an
  // incomplete package; for a whole one the answer's count is ignored.
  if (bitmap_taken) {
    td->bbm_ = bitmap;
    if (!whole)
      td->progress_.verified_ = verified;
  }
  if (whole)
    td->filename_ = td->file_name_;
  *complete = whole;
  *err = static_cast<p2sp_error>(static_cast<int64_t>(error));
  return true;
}

folder_look_call::~folder_look_call() {
  finish();
}

folder_look_call::outcome folder_look_call::make(
    const std::vector<std::string>& arguments,
    std::chrono::steady_clock::time_point deadline,
    size_t limit,
    std::string* answer) {
  answer->clear();
  DCHECK(child_ < 0) << "a folder look call is made once";
  child_ =
      platform::SpawnLookProgram(arguments, platform::LookProgramStreams::kNull, &fd_);
  if (child_ < 0) {
    // Copied at once, since logging may change errno; folder_look_failure later chooses its error
    // by it.
    start_error_ = errno;
    LOG(ERROR) << "the look program for a download's folder could not be started: "
               << strerror(start_error_);
    return outcome::failed;
  }
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // child_ and fd_ stay set here, so running() is true and finish_by can still wait for the
    // child.
    if (left.count() <= 0)
      return outcome::late;
    // The cast above drops part milliseconds, so one is added: with 5.7 ms left the poll waits 6,
    // not 5, and does not wake just short of the deadline. The cap of 60000 keeps the value within
    // an int; a longer wait goes round the loop again.
    pollfd readable = {fd_, POLLIN, 0};
    const int ready =
        poll(&readable, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 60000)));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready == 0)
      continue;  // the deadline is looked at again
    const ssize_t n = ready < 0 ? -1 : read(fd_, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR)
      continue;
    // An answer of exactly |limit| bytes is still taken; a read that would pass it falls through
    // to the failure below.
    if (n > 0 && answer->size() + static_cast<size_t>(n) <= limit) {
      answer->append(buffer, static_cast<size_t>(n));
      continue;
    }
    // The end (whole once the look program ended well), a read error or an
    // answer too long.
    const bool ended = n == 0;
    const int status = platform::EndLookProgram(child_, fd_, ended);
    child_ = -1;
    fd_ = -1;
    // The end of the pipe alone proves nothing, as a child that died halfway closes it too; only
    // exit code 0 makes the bytes an answer.
    if (ended && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      return outcome::answered;
    LOG(ERROR) << "the look program for a download's folder gave no answer (status "
               << status << ")";
    answer->clear();
    return outcome::failed;
  }
}

void folder_look_call::finish() {
  while (!finish_by(std::chrono::steady_clock::time_point::max())) {
  }
}

bool folder_look_call::finish_by(std::chrono::steady_clock::time_point deadline) {
  if (child_ < 0)
    return true;
  // Its answer comes (or its end) once the folder answers: read and dropped.
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Reading goes on although the bytes are dropped, because a child blocked on a full pipe would
    // never end. A deadline already past gives a poll of 0 ms, so the call then just checks
    // without waiting.
    pollfd readable = {fd_, POLLIN, 0};
    const int ready = poll(&readable, 1,
                           static_cast<int>(std::max<int64_t>(
                               0, std::min<int64_t>(left.count() + 1, 60000))));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready == 0) {
      if (left.count() <= 0)
        return false;
      continue;  // the deadline is looked at again
    }
    const ssize_t n = ready < 0 ? -1 : read(fd_, buffer, sizeof(buffer));
    if (n > 0 || (n < 0 && errno == EINTR))
      continue;
    break;
  }
  platform::EndLookProgram(child_, fd_, /*answered=*/true);
  // Cleared so that a second finish, or the destructor, returns at once instead of reaping the
  // same child again.
  child_ = -1;
  fd_ = -1;
  return true;
}

p2sp_error folder_look_failure(folder_look_call::outcome outcome, int start_error) {
  // Tested before the start error, which is 0 for a late call too and would otherwise be reported
  // as a missing look program.
  if (outcome == folder_look_call::outcome::late)
    return p2sp_err_save_dir_not_answering;
  if (start_error == 0 || start_error == ELIBACC)
    return p2sp_err_look_program_missing;
  // A look program this program had no descriptor left to start says
  // nothing about the folder.
  if (platform::ErrorFromErrno(start_error) == platform::kErrorTooManyOpenFiles)
    return p2sp_err_too_many_open_files;
  return p2sp_err_save_dir_not_answering;
}

int run_look_folder(const std::vector<std::string>& arguments) {
  // The count is checked before the first two arguments are read; each kind then checks its own
  // full count. Exit code 1 is left for work that was asked for properly but whose answer could
  // not be sent.
  if (arguments.size() < 2 || arguments[0] != kLookFolderMode)
    return 2;
  if (arguments[1] == kPrepare)
    return RunPrepare(arguments);
  if (arguments[1] == kDelete)
    return RunDelete(arguments);
  return 2;
}

}  // namespace p2sp
