// base::FilePath: the value type for one file-system path.
//
// A FilePath holds the path as UTF-16 text (base::string16) exactly as it was
// given: nothing is normalised on construction. Its operations are pure text
// operations that never touch the file system and never fail; each returns a
// new value and leaves the object unchanged. Paths are POSIX paths: '/' is the
// only separator, a path is absolute when it starts with '/', and a leading
// "//" is kept as a root of its own. Convert to UTF-8 (base::WideToUTF8) where
// a path meets the operating system.
#ifndef BASE_FILE_PATH_H_
#define BASE_FILE_PATH_H_

#include <iosfwd>
#include <string>
#include <vector>

#include "base/string16.h"
#include "base/string_slice.h"

class Pickle;

namespace base {

class FilePath {
 public:
  typedef string16 StringType;
  typedef char16 CharType;

  // The separator characters ('/'), NUL-terminated. The first one is the one
  // every operation inserts.
  static const CharType kSeparators[];
  static const CharType kExtensionSeparator;
  // "." and "..".
  static const CharType kCurrentDirectory[];
  static const CharType kParentDirectory[];

  FilePath();
  FilePath(const FilePath& that);
  explicit FilePath(const StringType& path);
  ~FilePath();
  FilePath& operator=(const FilePath& that);

  // Exact text comparison (POSIX names are case-sensitive).
  bool operator==(const FilePath& that) const;
  bool operator!=(const FilePath& that) const;
  // Orders by the text, so that paths can key ordered containers.
  bool operator<(const FilePath& that) const { return path_ < that.path_; }

  const StringType& value() const { return path_; }
  bool empty() const { return path_.empty(); }

  static bool IsSeparator(CharType character);

  // The directory part: "/a/b" gives "/a", "/a" gives "/", "a" and the empty
  // path give ".". Trailing separators are ignored; roots are kept.
  FilePath DirName() const;
  // The last component: "/a/b/" gives "b"; "/" gives "/".
  FilePath BaseName() const;
  // The extension of BaseName() with its leading '.', or the empty string. The
  // double extensions ".tar.gz", ".tar.z", ".tar.bz2" (any first part of 1 to
  // 4 characters) count as one.
  StringType Extension() const;
  // The path without its extension ("foo.tar.gz" gives "foo").
  FilePath RemoveExtension() const;
  // Puts |suffix| between the stem and the extension ("foo.tar.gz" with "_1"
  // gives "foo_1.tar.gz"). A path whose base name is empty, "." or ".." gives
  // the empty path.
  FilePath InsertBeforeExtension(const StringType& suffix) const;
  FilePath InsertBeforeExtensionASCII(StringSlice suffix) const;
  // Replaces the extension; |extension| may be given with or without its
  // leading '.'; an empty one (or ".") removes the extension.
  FilePath ReplaceExtension(const StringType& extension) const;
  // Whether Extension() equals |extension| (which must be empty or begin with
  // '.'), ignoring case.
  bool MatchesExtension(const StringType& extension) const;

  // Joins |component| (which must be relative) with one separator. "." with a
  // component gives the component alone.
  FilePath Append(const StringType& component) const;
  FilePath Append(const FilePath& component) const;
  FilePath AppendASCII(StringSlice component) const;

  bool IsAbsolute() const;

  FilePath StripTrailingSeparators() const;

  // Fills |components| with the path's components, the root first: "/a/b/"
  // gives "/", "a", "b". "." gives none.
  void GetComponents(std::vector<StringType>* components) const;

  // Whether this path is a proper ancestor of |child|, component by
  // component.
  bool IsParent(const FilePath& child) const;
  // Like IsParent; when true and |path| is not null, appends to |*path| the
  // components of |child| below this path.
  [[nodiscard]] bool AppendRelativePath(const FilePath& child, FilePath* path) const;

  // Whether any component is "..".
  bool ReferencesParent() const;

  // Kept for code written for two separator characters: with '/' the only
  // separator there is nothing to convert, and the path is returned as is.
  FilePath NormalizeWindowsPathSeparators() const;

  // The text narrowed byte by byte when it is all ASCII, else "".
  std::string MaybeAsASCII() const;

  // Compares upper-cased code units as unsigned 16-bit values: -1, 0 or 1.
  static int CompareIgnoreCase(const StringType& string1, const StringType& string2);
  static bool CompareEqualIgnoreCase(const StringType& string1,
                                     const StringType& string2) {
    return CompareIgnoreCase(string1, string2) == 0;
  }

  // Writes the text into |pickle| as one wide string; ReadFromPickle reads it
  // back at |iter| and returns whether that read succeeded.
  void WriteToPickle(Pickle* pickle) const;
  [[nodiscard]] bool ReadFromPickle(const Pickle& pickle, void** iter);

 private:
  StringType path_;
};

// Writes the path as UTF-8.
std::ostream& operator<<(std::ostream& out, const FilePath& path);

// The same pickle operations as free functions.
void WriteToPickle(Pickle* pickle, const FilePath& path);
[[nodiscard]] bool ReadFromPickle(const Pickle& pickle, void** iter, FilePath* path);

}  // namespace base

#endif  // BASE_FILE_PATH_H_
