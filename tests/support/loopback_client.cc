/*
 * Wraps one IPv4 stream socket that is opened and connected in the constructor and closed in the
 * destructor, with blocking calls in between.
 */
#include "tests/support/loopback_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test {

LoopbackClient::LoopbackClient(uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // A failed connect leaves the descriptor open for the destructor to close.
  connected_ = fd_ >= 0 &&
               connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

LoopbackClient::~LoopbackClient() {
  if (fd_ >= 0)
    close(fd_);
}

void LoopbackClient::SetNoDelay() {
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

bool LoopbackClient::Send(const std::string& data) {
  // A short count is reported as false, not continued. MSG_NOSIGNAL makes a closed peer an error
  // instead of a SIGPIPE that would end the program.
  return send(fd_, data.data(), data.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(data.size());
}

std::string LoopbackClient::ReadExactly(size_t size, int* error) {
  std::string bytes(size, '\0');
  size_t done = 0;
  while (done < size) {
    // One read may return only part of the data, so each continues at |done|.
    const ssize_t n = read(fd_, &bytes[done], size - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      if (error)
        *error = n < 0 ? errno : 0;
      bytes.resize(done);
      break;
    }
    done += static_cast<size_t>(n);
  }
  return bytes;
}

}  // namespace test
