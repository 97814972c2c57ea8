// The TCP sockets this process holds towards a local server, found through
// the system's connection table, for tests that check how a component opened
// its connections (close-on-exec) while they are open.
#ifndef TESTS_SUPPORT_OWN_SOCKETS_H_
#define TESTS_SUPPORT_OWN_SOCKETS_H_

#include <stdint.h>

#include <vector>

namespace test {

// Descriptors of this process's TCP sockets whose far end has port |port|
// and whose own end does not (the server's side of the same connections is
// left out).
std::vector<int> OwnSocketsConnectedTo(uint16_t port);

// |fd| is open and close-on-exec.
bool IsCloseOnExec(int fd);

}  // namespace test

#endif  // TESTS_SUPPORT_OWN_SOCKETS_H_
