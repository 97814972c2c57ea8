// Per-file verbose logging levels, set by the command-line switches "v" (the
// highest verbose level written anywhere) and "vmodule" (a list such as
// "net/*=2,foo=1" of file patterns with their own levels).
//
// A pattern that holds a '/' or '\\' is matched against the whole file text
// of the statement; any other against the file's module name, that is its
// base name without the extension and without a trailing "-inl". In patterns
// '*' matches any run of characters, '?' any one, and a slash of either kind
// matches a slash of either kind. The first matching pattern gives the level;
// files no pattern matches get the "v" level.
//
// The logging initialiser makes the one record of a process (see
// logging::InitializeLogging); VLOG and VLOG_IS_ON in base/logging.h read it.
#ifndef BASE_VLOG_H_
#define BASE_VLOG_H_

#include <string>
#include <vector>

#include "base/basictypes.h"
#include "base/string_slice.h"

namespace logging {

// One entry of the "vmodule" list.
struct VerbosePattern {
  enum MatchTarget { MATCH_MODULE = 0, MATCH_FILE = 1 };

  explicit VerbosePattern(const std::string& pattern);

  std::string pattern;
  // 0 when none could be parsed.
  int level;
  // MATCH_FILE exactly when the pattern holds a slash or a backslash.
  MatchTarget match_target;
};

class VerboseLevels {
 public:
  // Parses the values of the "v" and "vmodule" switches (either may be
  // empty). The "v" level is kept negated in |min_log_level|, the logging
  // module's minimum severity, which must outlive this object. Unparsable
  // parts are reported as warnings and skipped or taken as far as they go.
  VerboseLevels(const std::string& v_value,
                const std::string& vmodule_value,
                int* min_log_level);
  ~VerboseLevels();

  // The highest verbose level written for statements in |file|.
  int GetLevelForFile(base::StringSlice file) const;

  // The "v" level. SetMaxLevel stores -|level| as the minimum severity, but
  // never more than ERROR_REPORT, so FATAL messages are never dropped.
  void SetMaxLevel(int level);
  int GetMaxLevel() const;

 private:
  std::vector<VerbosePattern> patterns_;
  int* min_log_level_;

  DISALLOW_COPY_AND_ASSIGN(VerboseLevels);
};

// True when |text| matches the whole of |pattern| by the rules above
// (case-sensitive).
bool MatchVerbosePattern(base::StringSlice text, base::StringSlice pattern);

}  // namespace logging

#endif  // BASE_VLOG_H_
