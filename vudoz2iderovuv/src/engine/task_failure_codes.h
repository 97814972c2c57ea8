// The engine's start answers (P2SPErrorCode) for a task that its file or its
// save folder failed: at the start that makes or opens the file, and when the
// folder fails the task while it runs or at a start after that. CP2SPEngine
// reports them through OnStartTask; plain functions of their inputs, on any
// thread.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINE_TASK_FAILURE_CODES_H_
#define VUDOZ2IDEROVUV_SRC_ENGINE_TASK_FAILURE_CODES_H_

#include "engine/download_task.h"
#include "platform/error_codes.h"

// The answer for a task whose save folder failed it with errno value
// |error|: a folder that is gone, a full disk (the host tells that from the
// folder's state), a folder that refuses writes, or a disk or share that
// fails reads or writes (an I/O error, a share whose server went away, or an
// error nobody names); or a limit the file met: larger than its file system
// holds (EFBIG), no descriptor (EMFILE, ENFILE) or memory (ENOMEM) left, a
// loop of symbolic links on its path (ELOOP).
int SaveFolderFailureCode(int error);

// As SaveFolderFailureCode, but a stop with ENOENT in a folder that is there
// names what became of the task's file (|loss|): gone or replaced.
int FileFailureCode(int error, CDownloadTask::FileLoss loss);

// The answer for a task whose file could not be made or opened at its first
// start with the platform's error |code|: another process holds it, a limit
// (as above), the disk or share failed (as above), or else the host tells a full disk from a
// folder that refuses writes by the folder's state.
int CreateFailureCode(platform::ErrorCode code);

#endif  // VUDOZ2IDEROVUV_SRC_ENGINE_TASK_FAILURE_CODES_H_
