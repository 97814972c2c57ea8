// A shared library with a version record of its own, loaded by
// file_version_info_test to read the record of "the module that holds the
// code" from a module other than the test program.
#include <string.h>

#include <memory>
#include <string>

#include "base/at_exit.h"
#include "base/utf_string_conversions.h"
#include "base/win/file_version_info.h"

// Writes "<internal name>\n<file version>\n<file description>" of this
// module's record into |buffer|; returns the length, or -1 when there is no
// record or the buffer is too small.
extern "C" __attribute__((visibility("default"))) int ReadThisModulesVersionRecord(
    char* buffer,
    int size) {
  base::AtExitManager at_exit;
  std::unique_ptr<base::win::FileVersionInfo> info(
      base::win::FileVersionInfo::CreateFileVersionInfoForCurrentModule());
  if (!info)
    return -1;
  const std::string text = base::UTF16ToUTF8(info->internal_name()) + "\n" +
                           base::UTF16ToUTF8(info->file_version()) + "\n" +
                           base::UTF16ToUTF8(info->file_description());
  if (static_cast<int>(text.size()) >= size)
    return -1;
  memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<int>(text.size());
}
