/*
 * Builds, sends and reads length-prefixed frames over loopback TCP, and picks values out of
 * already decoded message fields. A frame is a four-byte length, low byte first, a byte that is 1,
 * a type byte and the body. PeerFrame lays out what ReadPeerFrame takes apart. The socket calls
 * block, and a descriptor returned by the listen or connect helper belongs to the caller.
 */
#include "tests/support/peer_wire.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test {

// When a field is repeated the last value wins; one with the right number but another wire type is
// ignored.
uint64 WireVarint(const std::vector<WireField>& fields, int number, uint64 fallback) {
  uint64 value = fallback;
  for (const WireField& field : fields) {
    if (field.number == number && field.wire_type == 0)
      value = field.varint;
  }
  return value;
}

std::vector<uint64> WireVarints(const std::vector<WireField>& fields, int number) {
  std::vector<uint64> values;
  for (const WireField& field : fields) {
    if (field.number == number && field.wire_type == 0)
      values.push_back(field.varint);
  }
  return values;
}

std::vector<std::string> WireMessages(const std::vector<WireField>& fields, int number) {
  std::vector<std::string> values;
  for (const WireField& field : fields) {
    if (field.number == number && field.wire_type == 2)
      values.push_back(field.bytes);
  }
  return values;
}

std::string PeerFrame(int type, const std::string& body) {
  // The length counts the whole six-byte header, itself included: a 3-byte body gives 9.
  return PeerFrame(static_cast<uint32>(body.size() + 6), type, body);
}

// Writes |length| as given, without comparing it to the body, so a frame can announce a size it
// does not have.
std::string PeerFrame(uint32 length, int type, const std::string& body) {
  std::string frame;
  for (int i = 0; i < 4; ++i)
    frame.push_back(static_cast<char>(length >> (8 * i)));
  frame.push_back(1);
  frame.push_back(static_cast<char>(type));
  return frame + body;
}

int ListenOnLoopback(uint16 port, uint16* bound) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // With |port| 0 the kernel chooses a port at bind, and getsockname reads it back for |bound|.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // close may overwrite errno, and the caller should see why the listening failed.
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  *bound = ntohs(address.sin_port);
  return fd;
}

// Runs on the calling thread until accept fails or |take| returns false. On true |take| has taken
// over the descriptor; on false it is closed here. The address and port are passed in host byte
// order.
void AcceptEach(int listen_fd,
                const std::function<bool(int fd, uint32 ip, uint16 port)>& take) {
  for (;;) {
    sockaddr_in from = {};
    socklen_t length = sizeof(from);
    const int fd =
        accept4(listen_fd, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    if (!take(fd, ntohl(from.sin_addr.s_addr), ntohs(from.sin_port))) {
      close(fd);
      return;
    }
  }
}

int ConnectToLoopback(uint16 port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAllBytes(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // A send may take only part of the bytes, so the loop goes on from |sent|. MSG_NOSIGNAL turns
    // a connection closed by the peer into an error return instead of a SIGPIPE that would end the
    // process.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// False with |bad| unset means the connection ended or failed, even midway through a frame; with
// |bad| set, the header itself was unacceptable and the body is left unread.
bool ReadPeerFrame(int fd, uint32 max_body, int* type, std::string* body, bool* bad) {
  *bad = false;
  auto read_exactly = [fd](char* into, size_t size) {
    size_t got = 0;
    while (got < size) {
      const ssize_t n = recv(fd, into + got, size - got, 0);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      got += static_cast<size_t>(n);
    }
    return true;
  };
  unsigned char header[6];
  if (!read_exactly(reinterpret_cast<char*>(header), sizeof(header)))
    return false;
  const uint32 length =
      header[0] | header[1] << 8 | header[2] << 16 | static_cast<uint32>(header[3]) << 24;
  // The test for less than 6 comes first because length - 6 would wrap. With |max_body| 100, a
  // length of 106 passes and 107 is bad, before any memory is set aside for the body.
  if (length < 6 || length - 6 > max_body || header[4] != 1) {
    *bad = true;
    return false;
  }
  *type = header[5];
  body->assign(length - 6, '\0');
  return body->empty() || read_exactly(&(*body)[0], body->size());
}

}  // namespace test
