// The root's work in a download's folder (a package's file preparation, the
// delete of its files) made by the look program (platform/look_program.h),
// so that no thread of the program waits in a user's folder for it: a
// thread of the program asks, one request a look program, and waits for
// the answer on its pipe until a deadline. A look program that is past its
// deadline is not killed: it ends its work in the folder once the folder
// answers (so that the work given after it in that folder runs after it),
// and its answer is dropped.
//
// Every call, from any thread.
#ifndef VUDOZ2IDEROVUVDELEGATE_P2SP_FOLDER_LOOKS_H_
#define VUDOZ2IDEROVUVDELEGATE_P2SP_FOLDER_LOOKS_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/string16.h"
#include "vudoz2iderovuvdelegate/p2sp_records.h"

namespace p2sp {

// The look program's mode for the work in a download's folder.
extern const char kLookFolderMode[];

// The look program's arguments that prepare the files of package |td| in
// |folder| (ending in "/") as prepare_packet_files does, the folder made
// when |make_folder|.
std::vector<std::string> prepare_in_folder_arguments(const base::string16& folder,
                                                     const task_downloading& td,
                                                     bool make_folder);
// The look program's arguments that delete the files of package |key|
// named |name| in |folder| (delete_package_files).
std::vector<std::string> delete_in_folder_arguments(const base::string16& folder,
                                                    const std::string& key,
                                                    const base::string16& name);

// Takes a preparation's answer |bytes| into |td| (the package it was asked
// for) as prepare_packet_files would have changed it, with *complete and
// *err its answer and error. False for bytes that are no such answer
// (|td| untouched).
bool take_folder_preparation(const std::string& bytes,
                             task_downloading* td,
                             bool* complete,
                             p2sp_error* err);

// One request to the look program, answered within a deadline. The object
// must see its look program end (finish) before it goes, which the
// destructor does: it waits, on a pipe, for as long as the folder does not
// answer.
class folder_look_call {
 public:
  enum class outcome {
    answered,  // the whole answer came
    late,      // nothing whole by the deadline: the look program still runs
    failed,    // not started, or it ended (was killed) without its answer
  };

  folder_look_call() = default;
  ~folder_look_call();
  folder_look_call(const folder_look_call&) = delete;
  folder_look_call& operator=(const folder_look_call&) = delete;

  // Starts the look program with |arguments| and waits for its answer (at
  // most |limit| bytes) until |deadline|. Once only.
  outcome make(const std::vector<std::string>& arguments,
               std::chrono::steady_clock::time_point deadline,
               size_t limit,
               std::string* answer);
  // Whether the look program still runs (make answered late).
  bool running() const { return child_ > 0; }
  // Why the look program could not be started (an errno value; 0 when it
  // was, or was never asked for): EMFILE when this program has used up its
  // own descriptors.
  int start_error() const { return start_error_; }
  // Waits for a late look program's end (its answer read and dropped) and
  // reaps it; nothing when none runs.
  void finish();
  // finish() until |deadline|: true once no look program runs.
  bool finish_by(std::chrono::steady_clock::time_point deadline);

  // The longest answer of a preparation (its bitmap, a byte a block).
  static constexpr size_t kMaxPreparationBytes = 64u << 20;

 private:
  pid_t child_ = -1;
  int fd_ = -1;
  int start_error_ = 0;
};

// The error of a preparation that the look program did not answer with a
// whole preparation: the call's |outcome| and its start_error()
// |start_error|. A folder that does not answer for a late one; the program's
// own descriptor limit for a look program it had no descriptor left to
// start; the look program missing or damaged for one that could not be
// started as such (ELIBACC), or that ended without a whole answer, or
// answered what is no preparation. Other failed starts keep the folder's
// error (not answering).
p2sp_error folder_look_failure(folder_look_call::outcome outcome, int start_error);

// In the look program: the work in a download's folder that |arguments|
// (after the program's name) ask for, its answer written to the answer
// descriptor. Answers the exit code (2: arguments that ask for no such
// work).
int run_look_folder(const std::vector<std::string>& arguments);

}  // namespace p2sp

#endif  // VUDOZ2IDEROVUVDELEGATE_P2SP_FOLDER_LOOKS_H_
