// A few descriptors the program holds from its first step for the moment it
// has used up its own descriptor limit: a start that fails for want of
// descriptors must still show its notice, and the window system then needs a
// few (a wakeup pipe of a new event loop, a D-Bus connection). Released, they
// are the program's lowest numbers again, below any limit it was started with.
#ifndef PLATFORM_DESCRIPTOR_RESERVE_H_
#define PLATFORM_DESCRIPTOR_RESERVE_H_

namespace platform {

// How many the program keeps: what its start notice needs beyond the
// descriptors it already holds.
constexpr int kReservedDescriptors = 8;

// Opens descriptors of /dev/null, close-on-exec, until |count| are held; as
// many as can be opened under a very low limit. Thread-safe.
void ReserveDescriptors(int count);

// Closes the reserved descriptors; nothing when none are held. Thread-safe.
void ReleaseReservedDescriptors();

// How many are held now.
int ReservedDescriptorCount();

}  // namespace platform

#endif  // PLATFORM_DESCRIPTOR_RESERVE_H_
