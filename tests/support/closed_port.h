// A TCP port on 127.0.0.1 where nothing listens, for tests that dial an
// unreachable peer or server. It lies below the system's ephemeral range, so
// no socket bound to port 0 (ours, or another test's running beside) takes
// it meanwhile; a socket that took it could even connect to itself.
#ifndef TESTS_SUPPORT_CLOSED_PORT_H_
#define TESTS_SUPPORT_CLOSED_PORT_H_

#include <stdint.h>

namespace test {

// A port that could be bound just now and is outside the ephemeral range;
// 0 when none was found.
uint16_t ClosedLoopbackPort();

}  // namespace test

#endif  // TESTS_SUPPORT_CLOSED_PORT_H_
