// The bound on the desktop program's end once its quit has begun: a thread
// the quit joins, or a step of it, may wait on a folder that does not answer
// (a network share whose server went away), and the program ends all the
// same.
#ifndef CVGAME30_QUIT_DEADLINE_H_
#define CVGAME30_QUIT_DEADLINE_H_

#include <chrono>

// Ends the process with |exit_code| (_exit: no exit handler runs, nothing
// is flushed) once |limit| has passed, unless it ended before. Writes one
// line saying so to the standard error first. Called once the quit has
// saved what it must; a thread of its own waits, which the process's end
// takes with it.
void EndProcessAfter(std::chrono::milliseconds limit, int exit_code);

#endif  // CVGAME30_QUIT_DEADLINE_H_
