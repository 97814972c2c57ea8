#include "tests/support/closed_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

namespace test {

namespace {

// The lowest port the system hands out for port 0.
int EphemeralLow() {
  FILE* range = fopen("/proc/sys/net/ipv4/ip_local_port_range", "re");
  int low = 32768, high = 60999;
  if (range) {
    // A half-read line may already have changed |low|, so the default goes back.
    if (fscanf(range, "%d %d", &low, &high) != 2)
      low = 32768;
    fclose(range);
  }
  return low;
}

bool CanBind(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool bound =
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return bound;
}

}  // namespace

uint16_t ClosedLoopbackPort() {
  const int high = EphemeralLow() - 1;
  // With the default of 32768, |high| is 32767 and the range runs from 10000 to 32767.
  const int low = high > 12000 ? 10000 : 1024;
  if (high <= low)
    return 0;
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<int> ports(low, high);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const uint16_t port = static_cast<uint16_t>(ports(pick));
    if (CanBind(port))
      return port;
  }
  return 0;
}

}  // namespace test
