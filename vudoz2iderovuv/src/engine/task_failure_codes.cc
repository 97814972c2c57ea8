/*
 * Turns errno values and platform errors into start answers by trying the narrowest causes first.
 * Both the errno path and the create path ask LimitFailureCode before they look at folder or
 * device trouble, and its 0 means "keep looking". The file-loss path only handles ENOENT itself
 * and hands everything else to the folder path.
 */
#include "engine/task_failure_codes.h"

#include <errno.h>

#include "engineInterface.h"

namespace {

// The answer for a file that a limit kept from being made, opened or
// written (whatever its folder's state), 0 for any other error.
int LimitFailureCode(platform::ErrorCode code) {
  switch (code) {
    case platform::kErrorFileTooLarge:
      return P2SPE_SAVE_FILE_TOO_LARGE;
    case platform::kErrorTooManyOpenFiles:
      return P2SPE_TOO_MANY_OPEN_FILES;
    case platform::kErrorNotEnoughMemory:
    case platform::kErrorOutOfMemory:
      return P2SPE_OUT_OF_MEMORY;
    case platform::kErrorCantResolveFilename:
      return P2SPE_SAVE_PATH_LINK_LOOP;
    default:
      return 0;
  }
}

}  // namespace

int SaveFolderFailureCode(int error) {
  // Must come before the switch: EMFILE, for example, would otherwise reach the default and blame
  // the folder.
  if (const int limit = LimitFailureCode(platform::ErrorFromErrno(error)))
    return limit;
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return P2SPE_SAVE_FOLDER_MISSING;
    // A used-up quota counts as a full disk, with the same code CreateFailureCode falls back to.
    case ENOSPC:
    case EDQUOT:
      return P2SPE_CREATE_FILE_FAILED;
    default:
      return platform::IsDeviceFailure(platform::ErrorFromErrno(error))
                 ? P2SPE_SAVE_FOLDER_IO_ERROR
                 : P2SPE_SAVE_FOLDER_NOT_WRITABLE;
  }
}

int FileFailureCode(int error, CDownloadTask::FileLoss loss) {
  if (error == ENOENT) {
    switch (loss) {
      case CDownloadTask::FileLoss::kGone:
        return P2SPE_SAVE_FILE_GONE;
      case CDownloadTask::FileLoss::kReplaced:
        return P2SPE_SAVE_FILE_REPLACED;
      // ENOENT with no known loss ends as P2SPE_SAVE_FOLDER_MISSING below.
      case CDownloadTask::FileLoss::kNone:
        break;
    }
  }
  return SaveFolderFailureCode(error);
}

int CreateFailureCode(platform::ErrorCode code) {
  if (code == platform::kErrorSharingViolation)
    return P2SPE_FILE_IN_USE;
  if (const int limit = LimitFailureCode(code))
    return limit;
  return platform::IsDeviceFailure(code) ? P2SPE_SAVE_FOLDER_IO_ERROR
                                         : P2SPE_CREATE_FILE_FAILED;
}
