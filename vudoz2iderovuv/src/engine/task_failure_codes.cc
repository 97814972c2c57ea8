#include "engine/task_failure_codes.h"

#include <errno.h>

#include "engineInterface.h"

int SaveFolderFailureCode(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return P2SPE_SAVE_FOLDER_MISSING;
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
      case CDownloadTask::FileLoss::kNone:
        break;
    }
  }
  return SaveFolderFailureCode(error);
}

int CreateFailureCode(platform::ErrorCode code) {
  if (code == platform::kErrorSharingViolation)
    return P2SPE_FILE_IN_USE;
  return platform::IsDeviceFailure(code) ? P2SPE_SAVE_FOLDER_IO_ERROR
                                         : P2SPE_CREATE_FILE_FAILED;
}
