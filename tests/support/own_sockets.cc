/*
 * Finds this process's TCP connections to a local port by matching socket inodes in /proc/net/tcp
 * against the links in /proc/self/fd, then asks the kernel how much each has received and still
 * holds unread. WatchReadAgainstLimit calls Sample in a loop; each Sample looks the descriptors up
 * afresh and folds their counts into seen_, which outlasts the connections.
 */
#include "tests/support/own_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace test {

std::vector<int> OwnSocketsConnectedTo(uint16_t port) {
  std::set<std::string> targets;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, skip, inode;
    fields >> slot >> local >> remote;
    // Six columns lie between the remote address and the inode: state, queues, timer, retransmits,
    // uid and timeout. Pairs joined by a colon read as one.
    for (int i = 0; i < 6; ++i)
      fields >> skip;
    fields >> inode;
    if (local.size() < 13 || remote.size() < 13)
      continue;
    // An address is eight hex digits, a colon and four hex digits of port: "0100007F:1F90" gives
    // "1F90", port 8080. The size check above keeps substr and stoul from throwing on a short
    // field.
    const unsigned long local_port = std::stoul(local.substr(9), nullptr, 16);
    const unsigned long remote_port = std::stoul(remote.substr(9), nullptr, 16);
    if (remote_port == port && local_port != port)
      targets.insert("socket:[" + inode + "]");
  }
  std::vector<int> descriptors;
  for (int fd = 0; fd < 4096; ++fd) {
    char target[128] = {0};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminator; the zeroed buffer and the byte held back supply it. Numbers
    // that are not open fail here and are passed over.
    if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 && targets.count(target))
      descriptors.push_back(fd);
  }
  return descriptors;
}

bool IsCloseOnExec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  // F_GETFD gives -1 for a closed descriptor, which has the FD_CLOEXEC bit set too, hence the sign
  // test.
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

ReceivedFromPort::Bytes ReceivedFromPort::Sample() {
  for (int fd : OwnSocketsConnectedTo(port_)) {
    // The descriptor may have been closed and taken again since the look:
    // only a connection to the port counts, under its own inode. The
    // descriptors are the engine's threads': they are asked of the kernel
    // directly, not through a sanitizer's model of who uses a descriptor.
    struct stat info;
    sockaddr_storage peer = {};
    socklen_t peer_length = sizeof(peer);
    struct tcp_info tcp = {};
    socklen_t tcp_length = sizeof(tcp);
    int unread = 0;
    if (syscall(SYS_fstat, fd, &info) != 0 || !S_ISSOCK(info.st_mode) ||
        syscall(SYS_getpeername, fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) !=
            0 ||
        syscall(SYS_getsockopt, fd, IPPROTO_TCP, TCP_INFO, &tcp, &tcp_length) != 0 ||
        syscall(SYS_ioctl, fd, SIOCINQ, &unread) != 0) {
      continue;
    }
    uint16_t peer_port = 0;
    if (peer.ss_family == AF_INET)
      peer_port = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
    else if (peer.ss_family == AF_INET6)
      peer_port = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
    if (peer_port != port_)
      continue;
    const uint64_t received = tcp.tcpi_bytes_received;
    const uint64_t waiting = static_cast<uint64_t>(std::max(unread, 0));
    Bytes& seen = seen_[info.st_ino];
    seen.received = std::max(seen.received, received);
    // With 5000 received and 1200 waiting, 3800 were read. The two counts come from separate
    // calls, so bytes arriving in between can make waiting the larger; the test keeps the unsigned
    // subtraction from wrapping, and max keeps the count from going back.
    seen.read = std::max(seen.read, received > waiting ? received - waiting : 0);
  }
  Bytes total;
  for (const auto& entry : seen_) {
    total.received += entry.second.received;
    total.read += entry.second.read;
  }
  return total;
}

ReadAgainstLimit WatchReadAgainstLimit(ReceivedFromPort* sockets,
                                       const ReceivedFromPort::Bytes& before,
                                       std::chrono::steady_clock::time_point since,
                                       double bytes_per_second,
                                       double slack,
                                       std::chrono::milliseconds watched) {
  ReadAgainstLimit watch;
  const double end = std::chrono::duration<double>(watched).count();
  while (watch.seconds < end) {
    const ReceivedFromPort::Bytes now = sockets->Sample();
    // |before| must come from an earlier Sample of the same object: its totals never fall, so
    // these unsigned differences cannot wrap.
    watch.read = now.read - before.read;
    watch.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    watch.timeline += std::to_string(watch.seconds) + " s: read " +
                      std::to_string(watch.read) + ", received " +
                      std::to_string(now.received - before.received) + "\n";
    // At 1000 bytes per second with a slack of 500, the bound after 2 s is 2500 bytes. Only the
    // first excess is kept, but sampling goes on to complete the timeline.
    if (watch.over.empty() &&
        static_cast<double>(watch.read) > bytes_per_second * watch.seconds + slack) {
      watch.over = std::to_string(watch.read) + " bytes read after " +
                   std::to_string(watch.seconds) + " s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return watch;
}

}  // namespace test
