// The engine's start answers for a task its file or save folder failed: one
// row per error, at the first start (CreateFailureCode), for a folder that
// failed a running task or a start after that (SaveFolderFailureCode), and
// for a folder that no longer holds the task's file (FileFailureCode).

#include "engine/task_failure_codes.h"

#include <errno.h>

#include "engineInterface.h"
#include "gtest/gtest.h"

namespace {

using platform::ErrorCode;
using platform::ErrorFromErrno;
using Loss = CDownloadTask::FileLoss;

// CreateFailureCode takes platform error codes, so a row with no platform constant of its own goes
// through ErrorFromErrno. A full disk, a refusal and a read-only disk share one answer here, while
// SaveFolderFailureCode below gives a refusal and a read-only disk P2SPE_SAVE_FOLDER_NOT_WRITABLE.
// An errno that has no meaning, 12345, lands on P2SPE_SAVE_FOLDER_IO_ERROR, which makes that
// answer the fallback.
TEST(TaskFailureCodesTest, TheFirstStartNamesWhatKeptTheFileFromBeingMade) {
  const struct Case {
    const char* name;
    ErrorCode code;
    int answer;
  } cases[] = {
      {"another process holds the file", platform::kErrorSharingViolation,
       P2SPE_FILE_IN_USE},
      {"a full disk (the host looks at the folder)", platform::kErrorDiskFull,
       P2SPE_CREATE_FILE_FAILED},
      {"a folder that refuses writes (the host looks at it)",
       platform::kErrorAccessDenied, P2SPE_CREATE_FILE_FAILED},
      {"a read-only disk (the host looks at it)", platform::kErrorWriteProtect,
       P2SPE_CREATE_FILE_FAILED},
      {"an I/O error of the disk", platform::kErrorIoDevice, P2SPE_SAVE_FOLDER_IO_ERROR},
      {"a share whose server is gone (ENOTCONN)", ErrorFromErrno(ENOTCONN),
       P2SPE_SAVE_FOLDER_IO_ERROR},
      {"a share whose server is gone (ESTALE)", ErrorFromErrno(ESTALE),
       P2SPE_SAVE_FOLDER_IO_ERROR},
      {"a share that does not answer in time", ErrorFromErrno(ETIMEDOUT),
       P2SPE_SAVE_FOLDER_IO_ERROR},
      {"an error nobody names", ErrorFromErrno(12345), P2SPE_SAVE_FOLDER_IO_ERROR},
      {"a file over the file system's largest", ErrorFromErrno(EFBIG),
       P2SPE_SAVE_FILE_TOO_LARGE},
      {"no descriptor left in the process", ErrorFromErrno(EMFILE),
       P2SPE_TOO_MANY_OPEN_FILES},
      {"no descriptor left in the system", ErrorFromErrno(ENFILE),
       P2SPE_TOO_MANY_OPEN_FILES},
      {"no memory left", ErrorFromErrno(ENOMEM), P2SPE_OUT_OF_MEMORY},
      {"symbolic links that loop on the path", ErrorFromErrno(ELOOP),
       P2SPE_SAVE_PATH_LINK_LOOP},
  };
  for (const Case& c : cases) {
    // The row's name goes into the message of a failed check, and EXPECT_EQ lets the rows after it
    // run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer, CreateFailureCode(c.code));
  }
}

// The loss refines ENOENT: with kNone the folder itself is missing, with kGone only the file is,
// with kReplaced another file has its name. Beside EIO the loss changes nothing, so the error is
// judged first.
TEST(TaskFailureCodesTest, AFailedFolderIsNamedByItsErrorAndAFileByWhatBecameOfIt) {
  const struct Case {
    const char* name;
    // A plain errno value, not the platform::ErrorCode of the table above.
    int error;
    Loss loss;
    int answer;
  } cases[] = {
      {"the folder is gone", ENOENT, Loss::kNone, P2SPE_SAVE_FOLDER_MISSING},
      {"a file in the folder's place", ENOTDIR, Loss::kNone, P2SPE_SAVE_FOLDER_MISSING},
      {"the folder is there, the file is not", ENOENT, Loss::kGone, P2SPE_SAVE_FILE_GONE},
      {"another file at the file's name", ENOENT, Loss::kReplaced,
       P2SPE_SAVE_FILE_REPLACED},
      {"a full disk", ENOSPC, Loss::kNone, P2SPE_CREATE_FILE_FAILED},
      {"a full quota", EDQUOT, Loss::kNone, P2SPE_CREATE_FILE_FAILED},
      {"a refusal", EACCES, Loss::kNone, P2SPE_SAVE_FOLDER_NOT_WRITABLE},
      {"a read-only disk", EROFS, Loss::kNone, P2SPE_SAVE_FOLDER_NOT_WRITABLE},
      {"an I/O error", EIO, Loss::kNone, P2SPE_SAVE_FOLDER_IO_ERROR},
      {"a share whose server is gone", ENOTCONN, Loss::kNone, P2SPE_SAVE_FOLDER_IO_ERROR},
      {"a loss noted with another error", EIO, Loss::kGone, P2SPE_SAVE_FOLDER_IO_ERROR},
      {"a file over the file system's largest", EFBIG, Loss::kNone,
       P2SPE_SAVE_FILE_TOO_LARGE},
      {"no descriptor left in the process", EMFILE, Loss::kNone,
       P2SPE_TOO_MANY_OPEN_FILES},
      {"no descriptor left in the system", ENFILE, Loss::kNone, P2SPE_TOO_MANY_OPEN_FILES},
      {"no memory left", ENOMEM, Loss::kNone, P2SPE_OUT_OF_MEMORY},
      {"symbolic links that loop on the path", ELOOP, Loss::kNone,
       P2SPE_SAVE_PATH_LINK_LOOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer, FileFailureCode(c.error, c.loss));
    // SaveFolderFailureCode sees the errno alone, so it can agree with FileFailureCode only where
    // no loss was noted. For ENOENT it answers P2SPE_SAVE_FOLDER_MISSING, which would contradict
    // the kGone and kReplaced rows. A new errno row with kNone has to hold for both functions.
    if (c.loss == Loss::kNone) {
      EXPECT_EQ(c.answer, SaveFolderFailureCode(c.error));
    }
  }
}

}  // namespace
