// Qt converts a large image on the threads of its global pool, and a Qt
// thread takes a descriptor for its event loop's wakeup as it starts: one
// started while the program has used up its descriptor limit ends the program
// (GLib aborts when it cannot make the wakeup). The pool's threads are made at
// the start, while descriptors are there, and kept for the whole run, so that
// a program that reaches its limit later still paints, shows its notices and
// converts its images without starting another thread. Under a limit too low
// for all of them, fewer are made and the pool never runs more.
#ifndef CVGAME30_POOL_THREADS_H_
#define CVGAME30_POOL_THREADS_H_

// What the rest of the start takes beyond the pool's threads (the window
// system's threads, the network's, the engine's sockets and files), with room
// to spare.
inline constexpr int kDescriptorsTheStartNeeds = 64;

// The least descriptor limit (ulimit -n) the program starts under: below it
// a start runs out of descriptors before its notice can say so (a thread
// that gets no wakeup ends the process), and a run could not download.
inline constexpr long kLeastDescriptorLimit = kDescriptorsTheStartNeeds;

// The process's descriptor limit (its soft limit) when it is below
// kLeastDescriptorLimit; 0 when it is not, or cannot be read.
long DescriptorLimitTooLow();

// The fewest threads the pool keeps under a low limit: the start's
// initialisation runs on one of them for as long as the start takes, and an
// image's conversion on the window's thread meanwhile waits for another.
inline constexpr int kFewestPoolThreads = 2;

// Starts every thread the global pool may run (its maximum thread count) and
// keeps them from expiring; returns once all of them have started. Under a
// limit so low that they would leave the rest of the start fewer than
// kDescriptorsTheStartNeeds descriptors it starts only as many as leave it
// that many, kFewestPoolThreads at the least (or the pool's maximum when
// lower), and lowers the pool's maximum to them: no thread of the pool
// starts later. Whether it started them (false, changing nothing, when not
// even those descriptors are left). Called from the GUI thread at the start,
// before the first window.
bool StartThePoolsThreads();

#endif  // CVGAME30_POOL_THREADS_H_
