// Keyed answers of a look program (platform/look_program.h) that reads for
// many items at once (the games' local checks, the restored downloads'
// folders), each item answering as its reads end. The look program writes
// each answer to its answer descriptor as a head of two uint32 (the item's
// key, the answer's size) and the answer's bytes; the program reads them on
// a thread of its own (a pipe, never a folder) and reaps the look program.
//
// Every call, from any thread.
#ifndef VUDOZ2IDEROVUVDELEGATE_P2SP_LOOK_ANSWERS_H_
#define VUDOZ2IDEROVUVDELEGATE_P2SP_LOOK_ANSWERS_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

namespace p2sp {

// What the program's reading thread does with the look program's answers.
struct look_answer_reader {
  // The reading thread's name (a literal: it is kept).
  const char* thread_name = nullptr;
  // The longest answer taken.
  uint32_t max_bytes = 0;
  // Whether an answer keyed |key| may come; asked before its bytes are read.
  // Empty: any key.
  std::function<bool(uint32_t key)> expects;
  // Takes the answer |bytes| keyed |key|; false when they are no answer.
  std::function<bool(uint32_t key, const std::string& bytes)> take;
  // Called on the reading thread once the answers ended and the look program
  // was reaped.
  std::function<void()> ended;
};

// Starts the look program with |arguments| and a detached thread that reads
// its answers with |reader| until their end, then reaps it. An answer too
// long, unexpected, cut short or not taken ends the reading and kills the
// look program (SIGKILL) before the reap. False, logged with |what| (what
// the look program reads for), when the look program or the thread could
// not be started, with errno set (ELIBACC: the look program is missing or
// no program; EAGAIN: no thread): nothing is then left running and
// |reader.ended| is never called.
[[nodiscard]] bool start_look_program_answers(const std::vector<std::string>& arguments,
                                              const char* what,
                                              look_answer_reader reader);

// One answer of the look program.
struct look_answer {
  uint32_t key = 0;
  std::string bytes;
};

// In the look program: makes the answers of |count| items (0 to |count| - 1)
// with |answer| on up to |max_threads| threads, each thread taking the next
// item until none is left (an item whose folder does not answer holds only
// its own thread), and writes each to the answer descriptor as it ends.
// Answers the exit code: 0, or 1 when an answer was longer than |max_bytes|
// or could not be written (none is written after it).
int write_look_answers(size_t count,
                       size_t max_threads,
                       uint32_t max_bytes,
                       const std::function<look_answer(size_t item)>& answer);

// An answer's fields, as the look program writes them and the program reads
// them back: a number as 8 bytes in the machine's order, a text as its size
// and its bytes.
inline void put_answer_number(std::string* out, uint64_t value) {
  out->append(reinterpret_cast<const char*>(&value), sizeof(value));
}
inline void put_answer_text(std::string* out, const std::string& text) {
  put_answer_number(out, text.size());
  out->append(text);
}

// Reads an answer's fields in turn; each read is false when the answer is
// too short for it. The bytes are kept by the caller.
class answer_fields {
 public:
  explicit answer_fields(const std::string& bytes) : bytes_(bytes) {}
  bool number(uint64_t* value) {
    if (bytes_.size() - at_ < sizeof(*value))
      return false;
    memcpy(value, bytes_.data() + at_, sizeof(*value));
    at_ += sizeof(*value);
    return true;
  }
  bool text(std::string* text) {
    uint64_t size = 0;
    if (!number(&size) || bytes_.size() - at_ < size)
      return false;
    text->assign(bytes_, at_, size);
    at_ += size;
    return true;
  }
  // Whether every byte was read.
  bool ended() const { return at_ == bytes_.size(); }

 private:
  const std::string& bytes_;
  size_t at_ = 0;
};

}  // namespace p2sp

#endif  // VUDOZ2IDEROVUVDELEGATE_P2SP_LOOK_ANSWERS_H_
