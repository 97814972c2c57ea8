/*
 * Works on the path as plain text: copies it, cuts or extends the copy and wraps it in a new
 * FilePath. The cuts rest on two helpers: StripTrailingSeparatorsInternal, which DirName(),
 * BaseName() and Append() run first so that trailing slashes do not count, and
 * ExtensionSeparatorPosition, which the extension methods share so that they agree on where an
 * extension starts. GetComponents() climbs with DirName() and BaseName(), and the ancestor tests
 * compare its lists rather than raw text, so "/ab" is not below "/a".
 */
#include "base/file_path.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <ostream>

#include "base/basictypes.h"
#include "base/logging.h"
#include "base/pickle.h"
#include "base/string_util.h"
#include "base/utf_string_conversions.h"

namespace base {

const FilePath::CharType FilePath::kSeparators[] = u"/";
const FilePath::CharType FilePath::kExtensionSeparator = u'.';
const FilePath::CharType FilePath::kCurrentDirectory[] = u".";
const FilePath::CharType FilePath::kParentDirectory[] = u"..";

namespace {

typedef FilePath::StringType StringType;

const StringType::size_type kNpos = StringType::npos;

// The first character that a trailing-separator strip may remove. Without
// drive letters this is always 1: the first character of an absolute path is
// its root and is never removed.
const StringType::size_type kStripStart = 1;

// These must be lower case, since the comparison lowers only the other side.
const FilePath::CharType* const kDoubleExtensions[] = {u"gz", u"z", u"bz2"};

bool IsPathAbsolute(const StringType& path) {
  return !path.empty() && FilePath::IsSeparator(path[0]);
}

bool AreAllSeparators(const StringType& input) {
  for (FilePath::CharType c : input) {
    if (!FilePath::IsSeparator(c))
      return false;
  }
  return true;
}

FilePath::CharType ToLowerASCII(FilePath::CharType c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<FilePath::CharType>(c + (u'a' - u'A'))
                                  : c;
}

bool EqualsASCIIIgnoreCase(const StringType& text, const FilePath::CharType* lower) {
  size_t i = 0;
  for (; lower[i]; ++i) {
    if (i >= text.size() || ToLowerASCII(text[i]) != lower[i])
      return false;
  }
  return i == text.size();
}

// Removes trailing separators in place. A leading "//" that makes up the rest
// of the path survives ("//" stays, "///" becomes "/").
void StripTrailingSeparatorsInternal(StringType* path) {
  StringType::size_type last_stripped = kNpos;
  for (StringType::size_type pos = path->length();
       pos > kStripStart && FilePath::IsSeparator((*path)[pos - 1]); --pos) {
    // At pos 2 one separator is left after the first character. It goes if that character is not a
    // separator ("a/") or if one was just removed at 3, which tells a longer run from an exact
    // "//": "///" loses pos 3, then pos 2, leaving "/", while "//" loses nothing.
    if (pos != kStripStart + 1 || last_stripped == kStripStart + 2 ||
        !FilePath::IsSeparator((*path)[kStripStart - 1])) {
      path->resize(pos - 1);
      last_stripped = pos;
    }
  }
}

// Position of the '.' that starts the extension of |path|, 0 when the whole
// text is the extension, kNpos when there is none.
StringType::size_type ExtensionSeparatorPosition(const StringType& path) {
  if (path == FilePath::kCurrentDirectory || path == FilePath::kParentDirectory)
    return kNpos;

  const StringType::size_type last_dot = path.rfind(FilePath::kExtensionSeparator);
  // A leading dot is returned as it is: ".profile" is all extension. The early return also keeps
  // last_dot - 1 below from wrapping around.
  if (last_dot == kNpos || last_dot == 0)
    return last_dot;

  const StringType last_extension = path.substr(last_dot + 1);
  for (const FilePath::CharType* double_extension : kDoubleExtensions) {
    if (!EqualsASCIIIgnoreCase(last_extension, double_extension))
      continue;
    const StringType::size_type penultimate_dot =
        path.rfind(FilePath::kExtensionSeparator, last_dot - 1);
    const StringType::size_type last_separator =
        path.find_last_of(FilePath::kSeparators, last_dot - 1);
    // In "foo.tar.gz" the dots are at 3 and 7, a distance of 4, so 3 is returned; distances 2 to 5
    // allow a middle part of 1 to 4 characters. The separator test matters for whole paths: in
    // "/a.b/c.gz" the dots at 2 and 6 are also 4 apart, but the slash at 4 lies between them, so 6
    // is returned.
    if (penultimate_dot != kNpos &&
        (last_separator == kNpos || penultimate_dot > last_separator) &&
        last_dot - penultimate_dot <= 5U && last_dot - penultimate_dot > 1U) {
      return penultimate_dot;
    }
  }
  return last_dot;
}

// Upper-cases one UTF-16 code unit with the Unicode simple mappings, whatever
// the process locale is.
FilePath::CharType ToUpperUnit(FilePath::CharType c) {
  if (c < 0x80)
    return (c >= u'a' && c <= u'z') ? static_cast<FilePath::CharType>(c - (u'a' - u'A'))
                                    : c;
  // Created once, on the first non-ASCII character, and kept for the life of the process. If it
  // cannot be created, such characters compare as they are. Surrogates pass through unchanged
  // because half a pair has no case mapping.
  static const locale_t unicode_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (!unicode_locale || (c >= 0xD800 && c <= 0xDFFF))
    return c;
  const wint_t upper = towupper_l(static_cast<wint_t>(c), unicode_locale);
  return upper <= 0xFFFF ? static_cast<FilePath::CharType>(upper) : c;
}

}  // namespace

FilePath::FilePath() {}

FilePath::FilePath(const FilePath& that) : path_(that.path_) {}

FilePath::FilePath(const StringType& path) : path_(path) {}

FilePath::~FilePath() {}

FilePath& FilePath::operator=(const FilePath& that) {
  path_ = that.path_;
  return *this;
}

bool FilePath::operator==(const FilePath& that) const {
  return path_ == that.path_;
}

bool FilePath::operator!=(const FilePath& that) const {
  return !(*this == that);
}

// static
bool FilePath::IsSeparator(CharType character) {
  // arraysize counts the terminating NUL; the - 1 leaves it out, so a NUL in a path is not taken
  // for a separator.
  for (size_t i = 0; i < arraysize(kSeparators) - 1; ++i) {
    if (character == kSeparators[i])
      return true;
  }
  return false;
}

FilePath FilePath::DirName() const {
  StringType new_path(path_);
  StripTrailingSeparatorsInternal(&new_path);

  const StringType::size_type last_separator = new_path.find_last_of(kSeparators);
  // Keeps what stands before the last separator without eating a root: "a" leaves nothing and
  // later becomes ".", "/a" keeps "/", "//a" keeps "//", and "/a/b" is cut at 2 to "/a".
  if (last_separator == kNpos) {
    new_path.resize(0);
  } else if (last_separator == 0) {
    new_path.resize(1);
  } else if (last_separator == 1 && IsSeparator(new_path[0])) {
    new_path.resize(2);
  } else {
    new_path.resize(last_separator);
  }

  // A run of separators can remain: "a//b" is cut at 2 to "a/" and needs this second strip to give
  // "a".
  StripTrailingSeparatorsInternal(&new_path);
  if (new_path.empty())
    new_path = kCurrentDirectory;
  return FilePath(new_path);
}

FilePath FilePath::BaseName() const {
  StringType new_path(path_);
  StripTrailingSeparatorsInternal(&new_path);

  const StringType::size_type last_separator = new_path.find_last_of(kSeparators);
  // A root such as "/" ends in its separator and is kept whole instead of becoming empty.
  if (last_separator != kNpos && last_separator < new_path.length() - 1)
    new_path.erase(0, last_separator + 1);
  return FilePath(new_path);
}

StringType FilePath::Extension() const {
  const StringType base(BaseName().value());
  const StringType::size_type dot = ExtensionSeparatorPosition(base);
  if (dot == kNpos)
    return StringType();
  return base.substr(dot);
}

FilePath FilePath::RemoveExtension() const {
  // Tests the base name first, because the search below runs over the whole path: "/a.b/c" has no
  // extension, yet the dot at 2 would cut it to "/a".
  if (Extension().empty())
    return *this;
  const StringType::size_type dot = ExtensionSeparatorPosition(path_);
  if (dot == kNpos)
    return *this;
  return FilePath(path_.substr(0, dot));
}

FilePath FilePath::InsertBeforeExtension(const StringType& suffix) const {
  if (suffix.empty())
    return *this;
  const StringType base(BaseName().value());
  if (base.empty() || base == kCurrentDirectory || base == kParentDirectory)
    return FilePath();
  return FilePath(RemoveExtension().value() + suffix + Extension());
}

FilePath FilePath::InsertBeforeExtensionASCII(StringSlice suffix) const {
  DCHECK(IsStringASCII(suffix));
  return InsertBeforeExtension(ASCIIToWide(suffix));
}

FilePath FilePath::ReplaceExtension(const StringType& extension) const {
  if (path_.empty())
    return FilePath();
  const StringType base(BaseName().value());
  if (base.empty() || base == kCurrentDirectory || base == kParentDirectory)
    return FilePath();

  FilePath no_extension = RemoveExtension();
  if (extension.empty() || extension == StringType(1, kExtensionSeparator))
    return no_extension;

  StringType text = no_extension.value();
  if (extension[0] != kExtensionSeparator)
    text.append(1, kExtensionSeparator);
  text.append(extension);
  return FilePath(text);
}

bool FilePath::MatchesExtension(const StringType& extension) const {
  // The condition is spelled as its message reads.
  // clang-format off
  DCHECK(extension.empty() || extension[0]==kExtensionSeparator);
  // clang-format on
  const StringType current = Extension();
  // Case mapping works unit for unit, so texts of different length cannot be equal.
  if (current.length() != extension.length())
    return false;
  return CompareIgnoreCase(extension, current) == 0;
}

FilePath FilePath::Append(const StringType& component) const {
  DCHECK(!IsPathAbsolute(component));
  if (path_ == kCurrentDirectory)
    return FilePath(component);

  StringType new_path(path_);
  StripTrailingSeparatorsInternal(&new_path);
  // An empty path gets no separator, which would turn the relative "b" into "/b"; a root already
  // ends in one.
  if (!component.empty() && !new_path.empty() && !IsSeparator(new_path.back()))
    new_path.append(1, kSeparators[0]);
  new_path.append(component);
  return FilePath(new_path);
}

FilePath FilePath::Append(const FilePath& component) const {
  return Append(component.value());
}

FilePath FilePath::AppendASCII(StringSlice component) const {
  DCHECK(IsStringASCII(component));
  return Append(ASCIIToWide(component));
}

bool FilePath::IsAbsolute() const {
  return IsPathAbsolute(path_);
}

FilePath FilePath::StripTrailingSeparators() const {
  StringType new_path(path_);
  StripTrailingSeparatorsInternal(&new_path);
  return FilePath(new_path);
}

void FilePath::GetComponents(std::vector<StringType>* components) const {
  DCHECK(components);
  if (!components)
    return;
  components->clear();
  if (path_.empty())
    return;

  std::vector<StringType> reversed;
  FilePath current = *this;
  FilePath parent = current.DirName();
  // Climbs until DirName() gives back its own input, which happens at a root or at ".". "/a/b/"
  // yields "b", "a", then "/" after the loop, and the list is reversed at the end. A relative path
  // ends at ".", which is dropped.
  while (current != parent) {
    const FilePath base = current.BaseName();
    // For "///" DirName() gives "/", a different text, so without this test the root would be
    // stored twice.
    if (!AreAllSeparators(base.value()))
      reversed.push_back(base.value());
    current = parent;
    parent = current.DirName();
  }
  const FilePath base = current.BaseName();
  if (!base.empty() && base.value() != kCurrentDirectory)
    reversed.push_back(base.value());

  components->assign(reversed.rbegin(), reversed.rend());
}

bool FilePath::IsParent(const FilePath& child) const {
  return AppendRelativePath(child, nullptr);
}

bool FilePath::AppendRelativePath(const FilePath& child, FilePath* path) const {
  std::vector<StringType> parent_components;
  std::vector<StringType> child_components;
  GetComponents(&parent_components);
  child.GetComponents(&child_components);

  // The size test makes a path no parent of itself and keeps child_components[i] in range. "." and
  // the empty path have no components and so are the parent of nothing.
  if (parent_components.empty() || parent_components.size() >= child_components.size())
    return false;

  size_t i = 0;
  for (; i < parent_components.size(); ++i) {
    if (parent_components[i] != child_components[i])
      return false;
  }

  if (path) {
    // Added to what |path| already holds: parent "/a" and child "/a/b/c" turn "x" into "x/b/c".
    for (; i < child_components.size(); ++i)
      *path = path->Append(child_components[i]);
  }
  return true;
}

bool FilePath::ReferencesParent() const {
  std::vector<StringType> components;
  GetComponents(&components);
  return std::find(components.begin(), components.end(), StringType(kParentDirectory)) !=
         components.end();
}

FilePath FilePath::NormalizeWindowsPathSeparators() const {
  return *this;
}

std::string FilePath::MaybeAsASCII() const {
  if (!IsStringASCII(path_))
    return std::string();
  return std::string(path_.begin(), path_.end());
}

// static
int FilePath::CompareIgnoreCase(const StringType& string1, const StringType& string2) {
  StringType::const_iterator i1 = string1.begin();
  StringType::const_iterator i2 = string2.begin();
  // A text that is a prefix of the other comes first: "ab" against "abc" gives -1. Since letters
  // are raised to upper case, "_" (0x5F) sorts after "a" (compared as 0x41).
  for (; i1 != string1.end(); ++i1, ++i2) {
    if (i2 == string2.end())
      return 1;
    const uint16 c1 = ToUpperUnit(*i1);
    const uint16 c2 = ToUpperUnit(*i2);
    if (c1 < c2)
      return -1;
    if (c1 > c2)
      return 1;
  }
  return i2 == string2.end() ? 0 : -1;
}

void FilePath::WriteToPickle(Pickle* pickle) const {
  pickle->WriteWString(path_);
}

bool FilePath::ReadFromPickle(const Pickle& pickle, void** iter) {
  return pickle.ReadWString(iter, &path_);
}

void WriteToPickle(Pickle* pickle, const FilePath& path) {
  path.WriteToPickle(pickle);
}

bool ReadFromPickle(const Pickle& pickle, void** iter, FilePath* path) {
  return path->ReadFromPickle(pickle, iter);
}

std::ostream& operator<<(std::ostream& out, const FilePath& path) {
  return out << WideToUTF8(path.value());
}

}  // namespace base
