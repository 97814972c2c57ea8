// The UTF-8 text of a path, as the system calls (open, rename, unlink, ...)
// take it. For the engine's code that works on files directly; any thread.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINE_FILE_PATH_UTF8_H_
#define VUDOZ2IDEROVUV_SRC_ENGINE_FILE_PATH_UTF8_H_

#include <string>

#include "base/file_path.h"
#include "base/string16.h"
#include "base/utf_string_conversions.h"

inline std::string PathToUTF8(const base::string16& path) {
  return base::WideToUTF8(path);
}

inline std::string PathToUTF8(const base::FilePath& path) {
  return PathToUTF8(path.value());
}

#endif  // VUDOZ2IDEROVUV_SRC_ENGINE_FILE_PATH_UTF8_H_
