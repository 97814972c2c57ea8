/*
 * Turns a look request into program arguments and back, makes the look with system calls that may
 * block, and turns its answer into text and back. The writing and reading sides share the flag and
 * field tables, so the two ends must be built from the same tables. LookAtPath works in a fixed
 * order: finding the patcher replaces the path for the later steps, and a folder is made before
 * the path is examined. Paths and items inside longer arguments or answer lines travel in
 * hexadecimal, so a newline, '.' or '=' in them cannot be taken for a separator.
 */
#include "cvgame30/path_look_program.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <random>

#include "base/string16.h"
#include "base/utf_string_conversions.h"
#include "cvgame30/archive/archive_extractor.h"
#include "cvgame30/archive/archive_item_path.h"
#include "cvgame30/archive/destination_folder.h"
#include "cvgame30/archive/setup_program.h"

const char kPathLookMode[] = "look";

namespace {

const char kAnswerHeader[] = "quillon-look-answer 1";
const char kPatcherRelativePath[] = "AstrevonOL/patcher/patcher.exe";

// The request's flags, in the order they are written.
struct Flag {
  const char* argument;
  bool PathLookRequest::*field;
};
// PathLookArguments and ParsePathLookArguments both walk this table, so a row added here is
// written and read with no other change.
const Flag kFlags[] = {
    {"--probe-write", &PathLookRequest::probe_write},
    {"--query-space", &PathLookRequest::query_space},
    {"--make-folder", &PathLookRequest::make_folder},
    {"--query-file-system", &PathLookRequest::query_file_system},
    {"--classify", &PathLookRequest::classify},
    {"--find-patcher", &PathLookRequest::find_patcher},
    {"--make-executable", &PathLookRequest::make_executable},
    {"--list-setup", &PathLookRequest::list_setup},
};
// The folder of an extraction plan, in hexadecimal after the flag's "=".
const char kPlanExtractionInto[] = "--plan-extraction-into=";
// The item whose temporary files to remove: "<process>.<thread>." and the
// item in hexadecimal after the flag's "=".
const char kRemovePartsOf[] = "--remove-parts-of=";
// How often the end of an extraction's thread is looked for.
constexpr int kThreadEndPollMs = 100;

// The answer's fields: flags, then numbers.
struct BoolField {
  const char* name;
  bool PathLookAnswer::*field;
};
// An answer must hold every one of these names: a row added on one side only makes
// ParsePathLookAnswer refuse the other side's text.
const BoolField kBoolFields[] = {
    {"exists", &PathLookAnswer::exists},
    {"is_directory", &PathLookAnswer::is_directory},
    {"is_file", &PathLookAnswer::is_file},
    {"writable", &PathLookAnswer::writable},
    {"space_known", &PathLookAnswer::space_known},
    {"made", &PathLookAnswer::made},
    {"file_system_known", &PathLookAnswer::file_system_known},
    {"windows_program", &PathLookAnswer::windows_program},
    {"executable", &PathLookAnswer::executable},
    {"listed", &PathLookAnswer::listed},
    {"extraction_space_known", &PathLookAnswer::extraction_space_known},
};
const char kFreeForCaller[] = "free_for_caller";
const char kMakeErrno[] = "make_errno";
const char kFileSystemType[] = "file_system_type";
const char kFoundPath[] = "found_path";
const char kSetup[] = "setup";
const char kReplaceableBytes[] = "replaceable_bytes";
const char kExtractionSpace[] = "extraction_space";
// The mode of an installer or a patch made executable.
constexpr mode_t kProgramMode = 0755;
// The longest setup path an answer carries: a longer one is none.
constexpr size_t kSetupPathLimit = 4096;

// The text before the last slash: "/a/b" gives "/a", "/a" gives "/", and "/" gives an empty
// string, which ends the climb in CanMakeFilesAt. A trailing slash counts as a separator, so "/a/"
// gives "/a" and not "/".
std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos)
    return std::string();
  if (slash == 0)
    return path.size() > 1 ? "/" : std::string();
  return path.substr(0, slash);
}

// The name starts with a slash so that it can be appended to a folder as it is, and is itself the
// whole path when the folder is "/".
std::string ProbeName() {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::string name = "/.quillon-write-check-";
  // The array's size counts the terminating NUL, which the - 1 keeps out of the name.
  for (int i = 0; i < 8; ++i)
    name += kLetters[device() % (sizeof(kLetters) - 1)];
  return name;
}

// Whether files can be made in |path| when it exists, else in its nearest
// existing ancestor: a file made there and removed at once.
bool CanMakeFilesAt(const std::string& path) {
  if (path.empty() || path[0] != '/')
    return false;
  const std::string name = ProbeName();
  // With only "/a" existing, "/a/b/c" is tried first, then "/a/b", and the probe is made in "/a".
  // A stat that fails for whatever reason, not just a missing entry, moves on to the parent.
  for (std::string at = path; !at.empty(); at = ParentOf(at)) {
    struct stat st;
    if (stat(at.c_str(), &st) != 0)
      continue;
    // The nearest existing ancestor is not a folder, so nothing can be made below it.
    if (!S_ISDIR(st.st_mode))
      return false;
    const std::string probe = at == "/" ? name : at + name;
    // O_EXCL makes the open fail on a name already taken, so the unlink below removes only a file
    // that this call made.
    const int fd =
        open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
      return false;
    close(fd);
    unlink(probe.c_str());
    return true;
  }
  return false;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The sizes are compared first because std::equal reads as many characters of |b| as |a| has. Only
// A to Z are folded, whatever the locale, so the bytes of a UTF-8 name outside ASCII must match
// exactly.
bool EqualsIgnoringAsciiCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

// The entry of |folder| named |name| ignoring ASCII case: the exact name
// first, else the first in name order; empty when none.
std::string FindEntryIgnoringCase(const std::string& folder, const std::string& name) {
  DIR* dir = opendir(folder.c_str());
  if (!dir)
    return std::string();
  std::vector<std::string> matches;
  while (dirent* entry = readdir(dir)) {
    if (EqualsIgnoringAsciiCase(entry->d_name, name))
      matches.push_back(entry->d_name);
  }
  closedir(dir);
  if (std::find(matches.begin(), matches.end(), name) != matches.end())
    return name;
  // readdir gives entries in no set order; sorting by bytes makes the choice repeatable, with
  // "Patcher" coming before "patcheR".
  std::sort(matches.begin(), matches.end());
  return matches.empty() ? std::string() : matches.front();
}

// The whole text must be the number: "12x" fails because parsing stops before the end, and a
// leading space, a '+' or a value too large for |Number| fails too. |*value| may already be
// written when this returns false, as with the 12 of "12x".
template <typename Number>
bool ParseNumber(const std::string& text, Number* value, int base = 10) {
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, *value, base);
  return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Taken as unsigned so that a byte above 127 does not become a negative index: 0xE6 gives "e6".
  for (const unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// The inverse of Hex, also taking capital digits. An empty text is valid and gives empty bytes; an
// odd length or a character that is no digit fails, and |bytes| may then hold the part already
// decoded.
bool FromHex(const std::string& hex, std::string* bytes) {
  if (hex.size() % 2)
    return false;
  bytes->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    if (!ParseNumber(hex.substr(i, 2), &value, 16))
      return false;
    bytes->push_back(static_cast<char>(value));
  }
  return true;
}

}  // namespace

std::string ExactPatcherPath(const std::string& folder) {
  // "/g" and "/g/" lead to the same path, and an empty folder gives a path relative to the current
  // directory.
  const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  return base + kPatcherRelativePath;
}

std::string PatcherPath(const std::string& folder) {
  const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  const std::string exact = ExactPatcherPath(folder);
  struct stat st;
  // This one stat settles the usual case without listing a folder.
  if (stat(exact.c_str(), &st) == 0)
    return exact;
  std::string path = base;
  const std::string relative = kPatcherRelativePath;
  size_t begin = 0;
  while (begin < relative.size()) {
    // find returns npos for the last component, which the minimum turns into the text's end. The
    // components lie at 0 to 10, 11 to 18 and 19 to 30; |begin| then becomes 31 and the loop ends.
    const size_t end = std::min(relative.find('/', begin), relative.size());
    // An empty path so far stands for the current directory, which opendir would not accept as an
    // empty name.
    const std::string folder_now = path.empty() ? std::string(".") : path;
    if (!IsDirectory(folder_now))
      return exact;
    // Only the one entry chosen here is followed: if the rest is not below it, the exact path is
    // returned without trying another spelling.
    const std::string found =
        FindEntryIgnoringCase(folder_now, relative.substr(begin, end - begin));
    if (found.empty())
      return exact;
    path += found;
    if (end < relative.size())
      path += '/';
    begin = end + 1;
  }
  return path;
}

namespace {

// Reads "<process>.<thread>.<hex item>" into |request|; false for anything
// else.
bool ParseRemovePartsOf(const std::string& text, PathLookRequest* request) {
  // "12.34.6162" gives process 12, thread 34 and the item "ab". On failure |request| may be partly
  // filled, so the caller has to drop it.
  const char* at = text.data();
  const char* end = text.data() + text.size();
  long long numbers[2] = {0, 0};
  for (long long& number : numbers) {
    const auto parsed = std::from_chars(at, end, number);
    // The end is tested before the '.' is read, and the range 1 to 2^30 keeps the casts to pid_t
    // below from losing anything.
    if (parsed.ec != std::errc() || parsed.ptr == end || *parsed.ptr != '.' ||
        number <= 0 || number > (1 << 30))
      return false;
    at = parsed.ptr + 1;
  }
  request->extraction_process = static_cast<pid_t>(numbers[0]);
  request->extraction_thread = static_cast<pid_t>(numbers[1]);
  return FromHex(std::string(at, end), &request->remove_parts_of) &&
         !request->remove_parts_of.empty();
}

// Waits until the thread |thread| of the process |process| has ended (its
// entry under /proc is gone).
void WaitForThreadEnd(pid_t process, pid_t thread) {
  const std::string task =
      "/proc/" + std::to_string(process) + "/task/" + std::to_string(thread);
  // There is no time limit here; poll without descriptors serves as the sleep between two checks.
  // A thread already gone returns at once.
  while (access(task.c_str(), F_OK) == 0)
    poll(nullptr, 0, kThreadEndPollMs);
}

// Removes the temporary files that the extraction into |folder| left for
// the item |item| once the folder answers and the extraction's thread ended.
void RemoveLeftParts(const std::string& folder,
                     const std::string& item,
                     pid_t process,
                     pid_t thread) {
  std::vector<std::string> components;
  // An item that gives no path components names nothing to remove.
  if (!ArchiveItemComponents(item, &components) || components.empty())
    return;
  DestinationFolder destination;
  if (!destination.OpenExisting(folder))
    return;
  // The wait comes before the removal because a thread still running could leave further temporary
  // files behind it.
  WaitForThreadEnd(process, thread);
  destination.RemoveStaleTempFiles(components);
}

}  // namespace

std::vector<std::string> PathLookArguments(const PathLookRequest& request) {
  std::vector<std::string> arguments = {kPathLookMode};
  for (const Flag& flag : kFlags) {
    if (request.*flag.field)
      arguments.push_back(flag.argument);
  }
  if (!request.plan_extraction_into.empty())
    arguments.push_back(kPlanExtractionInto + Hex(request.plan_extraction_into));
  if (!request.remove_parts_of.empty()) {
    arguments.push_back(kRemovePartsOf + std::to_string(request.extraction_process) +
                        "." + std::to_string(request.extraction_thread) + "." +
                        Hex(request.remove_parts_of));
  }
  // The path is known by its place alone, so one that looks like a flag is still read as the path.
  arguments.push_back(request.path);
  return arguments;
}

std::optional<PathLookRequest> ParsePathLookArguments(
    const std::vector<std::string>& arguments) {
  if (arguments.size() < 2 || arguments[0] != kPathLookMode)
    return std::nullopt;
  PathLookRequest request;
  // Stops short of the last argument, which is the path. Flags may come in any order, and a
  // repeated one changes nothing.
  for (size_t i = 1; i + 1 < arguments.size(); ++i) {
    bool known = false;
    for (const Flag& flag : kFlags) {
      if (arguments[i] == flag.argument) {
        request.*flag.field = true;
        known = true;
      }
    }
    const std::string& argument = arguments[i];
    const size_t prefix = sizeof(kPlanExtractionInto) - 1;
    // An empty folder is refused: PathLookArguments leaves the whole argument out in that case.
    if (!known && argument.compare(0, prefix, kPlanExtractionInto) == 0) {
      known = FromHex(argument.substr(prefix), &request.plan_extraction_into) &&
              !request.plan_extraction_into.empty();
    }
    const size_t remove_prefix = sizeof(kRemovePartsOf) - 1;
    if (!known && argument.compare(0, remove_prefix, kRemovePartsOf) == 0)
      known = ParseRemovePartsOf(argument.substr(remove_prefix), &request);
    // One argument that is not understood refuses the whole request, so that no look is made with
    // a part of it ignored.
    if (!known)
      return std::nullopt;
  }
  request.path = arguments.back();
  return request;
}

PathLookAnswer LookAtPath(const PathLookRequest& asked) {
  PathLookAnswer answer;
  answer.answered = true;
  if (asked.path.empty())
    return answer;
  PathLookRequest request = asked;
  // Done before the patcher is looked for, since the folder meant here is the path as it was
  // asked.
  if (!request.remove_parts_of.empty()) {
    RemoveLeftParts(request.path, request.remove_parts_of, request.extraction_process,
                    request.extraction_thread);
  }
  if (request.find_patcher) {
    answer.found_path = PatcherPath(request.path);
    // From here on every step concerns the patcher and not the game's folder. |path| is taken only
    // after this, as the assignment could leave an earlier pointer dangling.
    request.path = answer.found_path;
  }
  const char* path = request.path.c_str();
  std::string folder = request.path;
  // "/a/b//" becomes "/a/b", while "/" stays as it is.
  while (folder.size() > 1 && folder.back() == '/')
    folder.pop_back();
  struct stat st;
  // A failure is only reported to stderr and the look goes on; with classify asked as well,
  // |executable| shows whether the file can be run.
  if (request.make_executable && chmod(path, kProgramMode) != 0)
    fprintf(stderr, "cannot make %s executable: %s\n", path, strerror(errno));
  // mkdir makes the last component only, so a missing parent ends up in |make_errno|. A path that
  // already exists leaves |made| unset without an error.
  if (request.make_folder && stat(path, &st) != 0) {
    if (mkdir(folder.c_str(), 0777) == 0)
      answer.made = true;
    else
      answer.make_errno = errno;
  }
  // Read again after the mkdir, so a folder just made is reported as existing.
  if (stat(path, &st) == 0) {
    answer.exists = true;
    answer.is_directory = S_ISDIR(st.st_mode);
    answer.is_file = S_ISREG(st.st_mode);
  }
  // Limited to regular files, as opening a FIFO for reading could wait for a writer.
  if (request.classify && answer.is_file) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      char magic[2] = {0, 0};
      const ssize_t n = pread(fd, magic, sizeof(magic), 0);
      close(fd);
      // A file shorter than two bytes gives a smaller |n| and is not taken for a Windows program.
      answer.windows_program = n == 2 && magic[0] == 'M' && magic[1] == 'Z';
    }
    answer.executable = access(path, X_OK) == 0;
  }
  if (request.probe_write)
    answer.writable = CanMakeFilesAt(folder);
  struct statvfs volume;
  if (request.query_space && statvfs(path, &volume) == 0) {
    answer.space_known = true;
    // f_bavail counts what an unprivileged user may take, in units of f_frsize: 1000 blocks of
    // 4096 bytes give 4096000. The cast comes first so that the product is made in 64 bits.
    answer.free_for_caller = static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize;
  }
  struct statfs file_system;
  if (request.query_file_system && statfs(path, &file_system) == 0) {
    answer.file_system_known = true;
    answer.file_system_type = static_cast<int64_t>(file_system.f_type);
  }
  const base::string16 archive = base::UTF8ToUTF16(request.path);
  std::vector<std::string> items;
  if (request.list_setup && ListArchiveFiles(archive.c_str(), &items)) {
    answer.listed = true;
    answer.setup = SetupProgramOf(items);
    // Two paths of 4096 bytes take 16384 characters in hexadecimal, which leaves 1024 of
    // kPathLookAnswerLimit for everything else.
    if (answer.setup.size() > kSetupPathLimit)
      answer.setup.clear();
  }
  if (!request.plan_extraction_into.empty()) {
    // The archive is the path looked at; this folder is the extraction's target and has nothing to
    // do with the outer |folder|.
    const base::string16 folder = base::UTF8ToUTF16(request.plan_extraction_into);
    answer.replaceable_bytes = ArchiveReplaceableBytes(archive.c_str(), folder.c_str());
    answer.extraction_space_known =
        ArchiveExtractionSpace(archive.c_str(), folder.c_str(), &answer.extraction_space);
  }
  return answer;
}

std::string FormatPathLookAnswer(const PathLookAnswer& answer) {
  std::string text = std::string(kAnswerHeader) + "\n";
  for (const BoolField& field : kBoolFields)
    text += std::string(field.name) + "=" + (answer.*field.field ? "1" : "0") + "\n";
  text +=
      std::string(kFreeForCaller) + "=" + std::to_string(answer.free_for_caller) + "\n";
  text += std::string(kMakeErrno) + "=" + std::to_string(answer.make_errno) + "\n";
  text +=
      std::string(kFileSystemType) + "=" + std::to_string(answer.file_system_type) + "\n";
  text += std::string(kFoundPath) + "=" + Hex(answer.found_path) + "\n";
  text += std::string(kSetup) + "=" + Hex(answer.setup) + "\n";
  text += std::string(kReplaceableBytes) + "=" +
          std::to_string(answer.replaceable_bytes) + "\n";
  text += std::string(kExtractionSpace) + "=" + std::to_string(answer.extraction_space) +
          "\n";
  return text;
}

std::optional<PathLookAnswer> ParsePathLookAnswer(const std::string& text) {
  // The final newline shows that the last line was not cut short, and it guarantees that each
  // search for a line's end below finds one.
  if (text.size() > kPathLookAnswerLimit || text.empty() || text.back() != '\n')
    return std::nullopt;
  std::map<std::string, std::string> values;
  size_t at = 0;
  bool header = true;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (header) {
      if (line != kAnswerHeader)
        return std::nullopt;
      header = false;
      continue;
    }
    const size_t equals = line.find('=');
    // emplace inserts nothing for a name already present, so a field given twice refuses the
    // answer.
    if (equals == std::string::npos ||
        !values.emplace(line.substr(0, equals), line.substr(equals + 1)).second) {
      return std::nullopt;
    }
  }
  PathLookAnswer answer;
  answer.answered = true;
  size_t read = 0;
  for (const BoolField& field : kBoolFields) {
    const auto value = values.find(field.name);
    if (value == values.end() || (value->second != "0" && value->second != "1"))
      return std::nullopt;
    answer.*field.field = value->second == "1";
    ++read;
  }
  // The number's type comes from the field itself, so a value that does not fit the field is
  // refused and not cut down.
  const auto number = [&values, &read](const char* name, auto* value) {
    const auto found = values.find(name);
    if (found == values.end() || !ParseNumber(found->second, value))
      return false;
    ++read;
    return true;
  };
  if (!number(kFreeForCaller, &answer.free_for_caller) ||
      !number(kMakeErrno, &answer.make_errno) ||
      !number(kFileSystemType, &answer.file_system_type) ||
      !number(kReplaceableBytes, &answer.replaceable_bytes) ||
      !number(kExtractionSpace, &answer.extraction_space)) {
    return std::nullopt;
  }
  const auto hex = [&values, &read](const char* name, std::string* value) {
    const auto found = values.find(name);
    if (found == values.end() || !FromHex(found->second, value))
      return false;
    ++read;
    return true;
  };
  // Each field read was counted: 11 flags, 5 numbers and 2 strings make 18. A line with an unknown
  // name makes the map larger than that, and the answer is refused.
  if (!hex(kFoundPath, &answer.found_path) || !hex(kSetup, &answer.setup) ||
      read != values.size()) {
    return std::nullopt;
  }
  return answer;
}
