/*
 * Picks an archive's format by looking up the end of its file name, from the last dot on, in a
 * small table; a name without a match is kUnknown.
 */
#include "cvgame30/archive/archive_format.h"

#include "base/string_util.h"

namespace {

struct ExtensionFormat {
  const char* extension;
  ArchiveFormat format;
};

const ExtensionFormat kExtensionFormats[] = {
    {".7z", ArchiveFormat::kSevenZip},
    {".rar", ArchiveFormat::kRar},
    {".zip", ArchiveFormat::kZip},
    {".tar", ArchiveFormat::kTar},
};

}  // namespace

ArchiveFormat ArchiveFormatForPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  // A dot in a folder's name does not count: in "a.zip/data" the dot is at 1 and the name starts
  // at 6.
  if (dot == std::string::npos || dot < name_start)
    return ArchiveFormat::kUnknown;
  const std::string extension = path.substr(dot);
  for (const ExtensionFormat& row : kExtensionFormats) {
    if (base::EqualsLowerAscii(extension, row.extension))
      return row.format;
  }
  return ArchiveFormat::kUnknown;
}

bool ArchiveFormatHasCp936Names(ArchiveFormat format) {
  return format == ArchiveFormat::kZip || format == ArchiveFormat::kTar ||
         format == ArchiveFormat::kRar;
}
