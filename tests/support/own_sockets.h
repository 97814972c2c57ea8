// The TCP sockets this process holds towards a local server, found through
// the system's connection table, for tests that check how a component opened
// its connections (close-on-exec) while they are open.
#ifndef TESTS_SUPPORT_OWN_SOCKETS_H_
#define TESTS_SUPPORT_OWN_SOCKETS_H_

#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace test {

// Descriptors of this process's TCP sockets whose far end has port |port|
// and whose own end does not (the server's side of the same connections is
// left out).
std::vector<int> OwnSocketsConnectedTo(uint16_t port);

// |fd| is open and close-on-exec.
bool IsCloseOnExec(int fd);

// What this process's connections to a local server's |port| have received
// from it, as the kernel counts it, and what the program has read of that
// (the rest waits unread in the sockets). Connections closed since a sample
// keep the counts that sample saw, so sample often. One thread.
class ReceivedFromPort {
 public:
  struct Bytes {
    uint64_t received = 0;  // over the wire
    uint64_t read = 0;      // taken out of the sockets by the program
  };

  explicit ReceivedFromPort(uint16_t port) : port_(port) {}

  // The totals so far.
  Bytes Sample();

 private:
  const uint16_t port_;
  // The largest counts seen of each connection, by its socket's inode.
  std::map<ino_t, Bytes> seen_;
};

// Samples |sockets| every 20 ms until |watched| has passed since |since|:
// whether the bytes read since |before| ever went beyond |bytes_per_second|
// for the time since |since| and |slack| more. The time is taken after the
// bytes, so a slow machine only loosens the bound.
struct ReadAgainstLimit {
  std::string over;      // the first sample beyond the bound ("" for none)
  std::string timeline;  // every sample, one a line
  uint64_t read = 0;     // at the last sample
  double seconds = 0;    // of the last sample
};
ReadAgainstLimit WatchReadAgainstLimit(ReceivedFromPort* sockets,
                                       const ReceivedFromPort::Bytes& before,
                                       std::chrono::steady_clock::time_point since,
                                       double bytes_per_second,
                                       double slack,
                                       std::chrono::milliseconds watched);

}  // namespace test

#endif  // TESTS_SUPPORT_OWN_SOCKETS_H_
