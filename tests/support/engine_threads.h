// The engine's threads in this test program, by the names the engine gives
// them ("zarnith3 io", "zarnith3 write"...).
#ifndef TESTS_SUPPORT_ENGINE_THREADS_H_
#define TESTS_SUPPORT_ENGINE_THREADS_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace test {

// The name the kernel gives thread |tid| of this process.
std::string ThreadName(pid_t tid);

// The names of this process's threads that are the engine's, sorted.
std::vector<std::string> EngineThreads();

// Waits until none of this process's threads is the engine's (a stopped
// engine's writer let go ends on its own), at most |bound|; whether none is
// left.
bool EngineThreadsEnd(std::chrono::seconds bound);

}  // namespace test

#endif  // TESTS_SUPPORT_ENGINE_THREADS_H_
