// The archive formats the archive layer reads, chosen by the archive's file
// name alone (the extension after the last dot, ignoring ASCII case): the
// bytes are then read as that one format and nothing else. Pure functions:
// any thread.
#ifndef CVGAME30_ARCHIVE_ARCHIVE_FORMAT_H_
#define CVGAME30_ARCHIVE_ARCHIVE_FORMAT_H_

#include <string>

enum class ArchiveFormat {
  kUnknown,   // any other extension: not opened
  kSevenZip,  // ".7z"
  kRar,       // ".rar": RAR 4 (RAR 5 archives fail to open)
  kZip,       // ".zip"
  kTar,       // ".tar": plain, not compressed
};

// The format of the archive at |path| (UTF-8, '/' separated).
ArchiveFormat ArchiveFormatForPath(const std::string& path);

// Whether the names of |format| that carry no UTF-8 (zip) or Unicode (RAR 4)
// flag are CP936 (GBK), as Chinese Windows writes them; 7z stores Unicode
// names only.
bool ArchiveFormatHasCp936Names(ArchiveFormat format);

#endif  // CVGAME30_ARCHIVE_ARCHIVE_FORMAT_H_
