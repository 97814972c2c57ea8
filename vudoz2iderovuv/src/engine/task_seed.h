// The seed document of a download task: a small XML text that names the task,
// the HTTP URLs of its file, the file's name and size, and the MD5 of every
// 256 KiB piece. ParseTaskSeed reads the text into a TaskSeedInfo record and
// VerifyTaskSeed decides whether a task may be made from it.
//
// Seeds come from a web server: every field is checked before it is used. A
// text that is not a readable seed fails ParseTaskSeed (result code
// TASK_SEED_UNPARSABLE), a record that must not become a task fails
// VerifyTaskSeed (TASK_SEED_INVALID). Neither function throws.
//
//   <task id="42" gameid="5" version="2">
//     <httpurl><url>http://host/file</url></httpurl>
//     <file name="file.bin" size="262145">
//       <piecesmd5>(32 hexadecimal digits per piece)</piecesmd5>
//     </file>
//   </task>
#ifndef VUDOZ2IDEROVUV_SRC_ENGINE_TASK_SEED_H_
#define VUDOZ2IDEROVUV_SRC_ENGINE_TASK_SEED_H_

#include <string>
#include <vector>

#include "base/basictypes.h"
#include "base/plain_file_name.h"

class TiXmlNode;

// The results the engine gives for a seed (the codes of P2SP_GetErrorMessage).
enum TaskSeedResult {
  TASK_SEED_OK = 0,
  TASK_SEED_UNPARSABLE = 3,
  TASK_SEED_INVALID = 4,
};

// The only seed format version a task is made from.
const int kTaskSeedVersion = 2;

// The extension of the file's name while it is incomplete.
extern const char kPartialFileExtension[];  // ".ql"

// One parsed seed; a plain record copied into the task.
struct TaskSeedInfo {
  TaskSeedInfo();
  ~TaskSeedInfo();

  uint64 task_id;
  int game_id;
  int version;
  // The file's HTTP URLs in document order; never empty after a successful
  // parse.
  std::vector<std::string> urls;
  std::string file_name;
  // file_name + kPartialFileExtension.
  std::string partial_name;
  int64 file_size;
  // 32 hexadecimal digits per piece, in piece order, either letter case.
  std::string pieces_md5;
};

// Parses |text| (UTF-8 XML, read up to its first zero byte) into |seed|. False
// when the text is not XML, has no "task" element, a required element or
// attribute is missing, a number does not convert, or it names no URL. |seed|
// then holds whatever was read before the failure and must be discarded.
[[nodiscard]] bool ParseTaskSeed(const std::string& text, TaskSeedInfo& seed);

// Reads an already parsed document (ParseTaskSeed's second half).
[[nodiscard]] bool ReadTaskSeed(TiXmlNode* document, TaskSeedInfo& seed);

// Whether a task may be made from |seed|: version kTaskSeedVersion; the game
// id equal to |game_id| (the engine's game_id setting) when that is anything
// but 0 or -1; a size from 0 to the largest file the block bitmap can index
// (BlockBitmap::kMaxFileSize); 32 digest characters per piece of the size; and
// a file name that stays one plain name in the save folder
// (IsPlainFileName).
[[nodiscard]] bool VerifyTaskSeed(const TaskSeedInfo& seed, int game_id);

// ParseTaskSeed, then VerifyTaskSeed: TASK_SEED_OK, TASK_SEED_UNPARSABLE or
// TASK_SEED_INVALID.
TaskSeedResult ReadAndVerifyTaskSeed(const std::string& text,
                                     int game_id,
                                     TaskSeedInfo& seed);

// Whether |name| can name a file directly inside a folder: the support
// library's one rule for names from outside.
using base::IsPlainFileName;

// Text to number as the seed reader converts attributes: the whole text is an
// optionally signed ("+" or "-") decimal number with nothing around it, and
// the value fits the type; an unsigned target takes "-n" as 2^64 - n (n itself
// must fit). False, |*value| untouched, otherwise.
[[nodiscard]] bool SeedTextToNumber(const char* text, uint64* value);
[[nodiscard]] bool SeedTextToNumber(const char* text, int64* value);
[[nodiscard]] bool SeedTextToNumber(const char* text, int* value);

#endif  // VUDOZ2IDEROVUV_SRC_ENGINE_TASK_SEED_H_
