// The bound on the desktop program's end once its quit has begun: a thread
// the quit joins, or a step of it, may wait on a folder that does not answer
// (a network share whose server went away), and the program ends all the
// same.
//
// The kernel ends no thread that waits in such a folder: what it keeps of
// the process until the folder answers is those threads and the memory they
// share (the engine's writer in its partial file, for one). The end lets go
// of the rest first: every descriptor of the process above the standard
// ones then names /dev/null, so that its sockets, its locks and its files
// go (its process starter ends with its socket), but for the file a waiting
// thread's own call still uses, and one whose close waits there too.
#ifndef CVGAME30_QUIT_DEADLINE_H_
#define CVGAME30_QUIT_DEADLINE_H_

#include <chrono>
#include <functional>

// Ends the process with |exit_code| (_exit: no exit handler runs, nothing
// is flushed) once |limit| has passed, unless it ended before. Then, in this
// order: writes one line saying so to the standard error, runs |last_step|
// when given (what an end must do whatever hangs: it must not wait on a
// user's folder), puts /dev/null in place of every descriptor above 2 and
// gives the allocator's free memory back. Called once the quit has saved
// what it must; a thread of its own waits, which the process's end takes
// with it.
void EndProcessAfter(std::chrono::milliseconds limit,
                     int exit_code,
                     std::function<void()> last_step = {});

// The part of the end above that lets go of the descriptors: /dev/null in
// place of every descriptor above 2 (none is closed, so no number is free
// for another thread to open something in before the end). Sockets, pipes
// and the like at once; the files of each mount on a thread of that mount's,
// as a file's close may wait on a share that does not answer (its flush),
// waited for a second at most; none on a mount where a thread of the
// process is blocked in a call on one of its files, whose closes would
// wait there too. Whether every descriptor was let go of in
// that time. For tests.
bool ReplaceDescriptorsWithNull();

#endif  // CVGAME30_QUIT_DEADLINE_H_
