/*
 * Turns the two switch strings into a verbosity lookup by file. The constructor parses both once:
 * the "v" number goes, negated, into the caller's integer, and the "vmodule" list becomes a vector
 * of patterns kept in list order. A lookup tries those patterns first and otherwise reads the
 * level back from the shared integer, so a change made to that integer elsewhere takes effect at
 * the next lookup.
 */
#include "base/vlog.h"

#include <utility>

#include "base/logging.h"
#include "base/string_number_conversions.h"
#include "base/string_split.h"

namespace logging {

namespace {

bool IsSlash(char c) {
  return c == '/' || c == '\\';
}

// "dir/foo-inl.h" and "foo.cc" both give "foo".
base::StringSlice GetModuleName(base::StringSlice file) {
  base::StringSlice module(file);
  base::StringSlice::size_type last_slash = module.find_last_of("\\/");
  if (last_slash != base::StringSlice::npos)
    module = module.substr(last_slash + 1);
  // The directory is cut off first, so a dot in it is not taken for the extension. Only the last
  // extension goes: "a.b.cc" gives "a.b".
  base::StringSlice::size_type extension = module.rfind('.');
  module = module.substr(0, extension);
  static const char kInlineSuffix[] = "-inl";
  if (module.ends_with(kInlineSuffix))
    module = module.substr(0, module.size() - (sizeof(kInlineSuffix) - 1));
  return module;
}

}  // namespace

VerbosePattern::VerbosePattern(const std::string& pattern)
    : pattern(pattern),
      level(0),
      match_target(pattern.find_first_of("\\/") != std::string::npos ? MATCH_FILE
                                                                     : MATCH_MODULE) {}

VerboseLevels::VerboseLevels(const std::string& v_value,
                             const std::string& vmodule_value,
                             int* min_log_level)
    : min_log_level_(min_log_level) {
  DCHECK(min_log_level != NULL);

  // An empty value leaves the caller's minimum severity as it was.
  if (!v_value.empty()) {
    int level = 0;
    if (base::StringToInt(v_value, &level))
      SetMaxLevel(level);
    else
      LOG(WARNING) << "Could not parse v switch \"" << v_value << "\"";
  }

  std::vector<std::pair<std::string, std::string> > pairs;
  if (!base::SplitKeyValuePairs(vmodule_value, '=', ',', &pairs))
    LOG(WARNING) << "Could not fully parse vmodule switch \"" << vmodule_value << "\"";
  for (const std::pair<std::string, std::string>& pair : pairs) {
    VerbosePattern pattern(pair.first);
    if (!base::StringToInt(pair.second, &pattern.level)) {
      LOG(WARNING) << "Parsed vlog level for \"" << pair.first << "=" << pair.second
                   << "\" as " << pattern.level;
    }
    // An entry whose level did not parse is kept as well, so it still hides later patterns that
    // match the same file.
    patterns_.push_back(pattern);
  }
}

VerboseLevels::~VerboseLevels() {}

int VerboseLevels::GetLevelForFile(base::StringSlice file) const {
  if (!patterns_.empty()) {
    base::StringSlice module = GetModuleName(file);
    for (const VerbosePattern& pattern : patterns_) {
      base::StringSlice target =
          pattern.match_target == VerbosePattern::MATCH_FILE ? file : module;
      if (MatchVerbosePattern(target, pattern.pattern))
        return pattern.level;
    }
  }
  return GetMaxLevel();
}

void VerboseLevels::SetMaxLevel(int level) {
  // The minimum severity, like SetMinLogLevel's, stays at or below
  // ERROR_REPORT. The negation is taken in 64 bits: -INT_MIN does not fit.
  int64 severity = -static_cast<int64>(level);
  *min_log_level_ =
      severity < LOG_ERROR_REPORT ? static_cast<int>(severity) : LOG_ERROR_REPORT;
}

int VerboseLevels::GetMaxLevel() const {
  // Widened before the negation: the smallest int gives 2147483648, one more than kint32max, and
  // is clamped.
  int64 level = -static_cast<int64>(*min_log_level_);
  return level > kint32max ? kint32max : static_cast<int>(level);
}

// Each run of '*' starts a recursive call on the remaining suffixes. For "foobar" and "f*ar" the
// 'f' is consumed, then "ar" is tried against "oobar", "obar", "bar" and "ar", where it matches.
bool MatchVerbosePattern(base::StringSlice text, base::StringSlice pattern) {
  // The fixed part up to the first '*'.
  while (!pattern.empty() && !text.empty() && pattern[0] != '*') {
    char p = pattern[0];
    char t = text[0];
    bool match = IsSlash(p) ? IsSlash(t) : (p == '?' || p == t);
    if (!match)
      return false;
    pattern = pattern.substr(1);
    text = text.substr(1);
  }
  if (pattern.empty())
    return text.empty();

  while (!pattern.empty() && pattern[0] == '*')
    pattern = pattern.substr(1);
  // A trailing '*' accepts whatever is left, even nothing.
  if (pattern.empty())
    return true;

  // The rest of the pattern must match some suffix of the text.
  for (; !text.empty(); text = text.substr(1)) {
    if (MatchVerbosePattern(text, pattern))
      return true;
  }
  return false;
}

}  // namespace logging
