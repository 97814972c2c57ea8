// Qt converts a large image on the threads of its global pool, and a Qt
// thread takes a descriptor for its event loop's wakeup as it starts: one
// started while the program has used up its descriptor limit ends the program
// (GLib aborts when it cannot make the wakeup). The pool's threads are made at
// the start, while descriptors are there, and kept for the whole run, so that
// a program that reaches its limit later still paints, shows its notices and
// converts its images without starting another thread.
#ifndef CVGAME30_POOL_THREADS_H_
#define CVGAME30_POOL_THREADS_H_

// What the rest of the start takes beyond the pool's threads (the window
// system's threads, the network's, the engine's sockets and files), with room
// to spare.
inline constexpr int kDescriptorsTheStartNeeds = 64;

// Starts every thread the global pool may run (its maximum thread count) and
// keeps them from expiring; returns once all of them have started. Under a
// limit so low that they would leave the rest of the start fewer than
// kDescriptorsTheStartNeeds descriptors it starts none and changes nothing:
// the pool makes its threads as the images need them, as Qt does. Whether it
// started them. Called from the GUI thread at the start, before the first
// window.
bool StartThePoolsThreads();

#endif  // CVGAME30_POOL_THREADS_H_
