// The look at a path as the look program (platform/look_program.h) makes
// it for PathLook: the arguments that ask for it, the look itself, and the
// text of its answer. No Qt: the look program links this alone.
//
// Arguments (after the program's name): "look", then any of the flags
// "--probe-write", "--query-space", "--make-folder", "--query-file-system",
// "--classify", "--find-patcher", "--make-executable", "--list-setup", and
// "--plan-extraction-into=" followed by the folder in hexadecimal,
// "--remove-parts-of=<pid>.<thread>." followed by the item in hexadecimal,
// then the path, always last (it may be empty or begin with "-").
// Answer (on the look program's answer descriptor): the line
// "quillon-look-answer 1", then one "name=value" line for every field of
// PathLookAnswer but |answered| (numbers in decimal; flags 0 or 1), in any
// order, each once (|found_path| and |setup| in hexadecimal).
#ifndef CVGAME30_PATH_LOOK_PROGRAM_H_
#define CVGAME30_PATH_LOOK_PROGRAM_H_

#include <optional>
#include <string>
#include <vector>

#include "cvgame30/path_look.h"

extern const char kPathLookMode[];
// The longest answer text the program writes, with room to spare (a found
// path of PATH_MAX bytes and a setup path of as many, in hexadecimal).
constexpr size_t kPathLookAnswerLimit = 1024 + 4 * 4096;

std::vector<std::string> PathLookArguments(const PathLookRequest& request);
// The request that |arguments| ask for; none when they ask for no look.
std::optional<PathLookRequest> ParsePathLookArguments(
    const std::vector<std::string>& arguments);

// Looks at |request.path| in this process (which may wait on the path for as
// long as its share does not answer). The answer's |answered| is true.
PathLookAnswer LookAtPath(const PathLookRequest& request);

// The patcher of a game extracted into |folder|:
// <folder>/AstrevonOL/patcher/patcher.exe when that path exists, else the
// same path found component by component ignoring ASCII case (an exact
// match first, then the first in name order); the exact path when nothing
// matches. Reads |folder|: made by the look program (find_patcher).
std::string PatcherPath(const std::string& folder);
// The patcher's path in |folder| as it is named, read from nothing.
std::string ExactPatcherPath(const std::string& folder);

std::string FormatPathLookAnswer(const PathLookAnswer& answer);
// The answer |text| holds, |answered| true; none when it is no whole answer.
std::optional<PathLookAnswer> ParsePathLookAnswer(const std::string& text);

#endif  // CVGAME30_PATH_LOOK_PROGRAM_H_
