// Replacing a file's whole content so that a crash, a full disk or a failed
// write leaves either the old file or the new one, never a mixture: the new
// content goes to a temporary file beside the target, is synced and read back
// for a check, and only then renamed over the target.
//
// Any thread; concurrent writers of one path each leave a whole file (the
// last rename wins).
#ifndef PLATFORM_REPLACE_FILE_CONTENTS_H_
#define PLATFORM_REPLACE_FILE_CONTENTS_H_

#include <sys/types.h>

#include <string>

#include "platform/error_codes.h"

namespace platform {

// Makes |contents| the content of the file |path| (created with |mode| when
// it is new; the target's folder must exist). kErrorSuccess, or the code of
// the step that failed, the old file then untouched and no temporary left.
ErrorCode ReplaceFileContents(const std::string& path,
                              const std::string& contents,
                              mode_t mode);

}  // namespace platform

#endif  // PLATFORM_REPLACE_FILE_CONTENTS_H_
