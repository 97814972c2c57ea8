// A blocking TCP client socket on 127.0.0.1, for tests and benchmarks that
// talk to a server double byte for byte. One thread uses it at a time.
#ifndef TESTS_SUPPORT_LOOPBACK_CLIENT_H_
#define TESTS_SUPPORT_LOOPBACK_CLIENT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace test {

class LoopbackClient {
 public:
  // Connects at once; see connected().
  explicit LoopbackClient(uint16_t port);
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // Turns off send coalescing (TCP_NODELAY).
  void SetNoDelay();
  // Writes |data| whole in one call.
  bool Send(const std::string& data);
  // Reads exactly |size| bytes, or fewer at the end of the stream or on an
  // error; |error| (if given) then gets errno, 0 for the end of the stream.
  std::string ReadExactly(size_t size, int* error = nullptr);

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace test

#endif  // TESTS_SUPPORT_LOOPBACK_CLIENT_H_
