// The look program (quillon_look), a small program beside the desktop
// program, that does whatever may wait on a user's folder: a look at a path
// (cvgame30/path_look.h) and the start of a program in its folder
// (StartDetachedProcess, Start). A folder on a share that stops answering
// can hold a process in the kernel for as long as the share is away, and a
// child that waits there before its exec (a forked one, or even one of
// posix_spawn's vfork) holds its parent's memory mappings, and with them the
// files they map and their locks (the single-instance block's), after the
// parent ended. The look program is started from the program's own disk
// by the process starter (process_starter.h), a process that holds nothing of
// the program's, and touches the user's folder only after its exec: one that
// hangs holds nothing of the program's but its answer pipe.
// Callable from any thread.
#ifndef PLATFORM_LOOK_PROGRAM_H_
#define PLATFORM_LOOK_PROGRAM_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Its file name in the program folder.
extern const char kLookProgramName[];

// The descriptor the look program answers on (its answer or the errno of
// a start that failed).
constexpr int kLookAnswerDescriptor = 3;

// The look program's path: the one set, else kLookProgramName in the folder
// of the module that holds this code (the program folder, for the program
// and for the engine library beside it).
std::string LookProgramPath();
// Sets the path (tests, whose programs lie elsewhere); empty: the default.
void SetLookProgramPath(const std::string& path);

// What the look program's standard input, output and error are.
enum class LookProgramStreams { kNull, kInherited };

// Starts the look program with |arguments| (after its own name), no signal
// blocked and every signal's action the default, the writing end of a new
// pipe as its kLookAnswerDescriptor and no other descriptor above standard
// error. It is started by the process's starter (process_starter.h) when the
// process has one, so that it never holds a copy of the process's other
// descriptors. The pid of the child, which the caller reaps, and in
// *answer_fd the pipe's reading end (close-on-exec), which the caller closes;
// -1 with errno set when it could not be started (ELIBACC when the look
// program is missing or no program, or the starter is gone), with no
// descriptor left open.
pid_t SpawnLookProgram(const std::vector<std::string>& arguments,
                       LookProgramStreams streams,
                       int* answer_fd);

// Ends the look program |child| once its answer on |answer_fd| was read:
// closes |answer_fd|, kills the child (SIGKILL) unless it gave its whole
// answer (|answered|), and reaps it, retrying interrupted waits. Its wait
// status.
int EndLookProgram(pid_t child, int answer_fd, bool answered);

// Reads what a child answered on |fd| until its end, at most |limit| bytes
// (false beyond that or on a read error). Retries interrupted reads.
bool ReadLookAnswer(int fd, size_t limit, std::string* answer);

// Reads the answer of a start (RunLookProgramStart) on |fd| until its end:
// 0 once the program's exec closed it, else the errno of what failed
// (ELIBACC for an answer no look program gives, among them none: a program
// that ended, or was ended, before the look program's own code ran).
int ReadStartAnswer(int fd);

// How a wait for a start's answer ended.
enum class StartAnswerWait { kAnswered, kTimedOut, kStopped };
// ReadStartAnswer that gives up at |deadline| (none: no limit) or once
// |stop| (may be empty; asked every |stop_period|) returns true, the answer
// then unread; *error is the answer's errno when it came.
StartAnswerWait ReadStartAnswerUntil(
    int fd,
    std::optional<std::chrono::steady_clock::time_point> deadline,
    const std::function<bool()>& stop,
    std::chrono::milliseconds stop_period,
    int* error);

// How the look program is asked to start a program: "start" replaces the
// look program with it, "detach" starts it from a child of its own and ends
// at once, so that the program is adopted by the system.
extern const char kLookStartMode[];
extern const char kLookDetachMode[];
// The first byte of every start's answer: the look program heard the start.
constexpr char kLookStartHeard = 'L';

// The look program's arguments that start |argv| (argv[0] a path, never
// looked up in PATH) in |folder| (empty: the current folder) in |mode|.
std::vector<std::string> LookStartArguments(const char* mode,
                                            const std::string& folder,
                                            const std::vector<std::string>& argv);

// In the look program: runs a start or detach mode (|arguments| after the
// program's name: the mode, the folder, the program's argv). It writes
// kLookStartHeard (one byte) to kLookAnswerDescriptor, enters the folder,
// then replaces itself (or its child) with the program; what failed is
// written after it as an errno (an int), and a successful exec closes that
// descriptor. Returns the exit code: 0 when detached, 127 when the start
// failed, 2 for arguments that are no start (with nothing written).
int RunLookProgramStart(const std::vector<std::string>& arguments);

}  // namespace platform

#endif  // PLATFORM_LOOK_PROGRAM_H_
