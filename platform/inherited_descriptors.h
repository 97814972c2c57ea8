// What a child process keeps of its parent's descriptors: a forked child
// closes everything above standard error before it replaces itself, so that
// no socket, lock or log file of the parent outlives the parent in a program
// it started, whether or not the opener remembered close-on-exec.
#ifndef PLATFORM_INHERITED_DESCRIPTORS_H_
#define PLATFORM_INHERITED_DESCRIPTORS_H_

namespace platform {

// Closes every descriptor above 2 except |keep| (-1: none). Only
// async-signal-safe calls: meant for a forked child before its exec.
void CloseInheritedDescriptors(int keep);

// Marks every descriptor above 2 close-on-exec, closing none: the exec
// drops them, after a parent that waits for the child's exec was let go.
// Async-signal-safe.
void MarkInheritedDescriptorsCloseOnExec();

}  // namespace platform

#endif  // PLATFORM_INHERITED_DESCRIPTORS_H_
