#include "tests/support/own_sockets.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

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
    for (int i = 0; i < 6; ++i)
      fields >> skip;
    fields >> inode;
    if (local.size() < 13 || remote.size() < 13)
      continue;
    const unsigned long local_port = std::stoul(local.substr(9), nullptr, 16);
    const unsigned long remote_port = std::stoul(remote.substr(9), nullptr, 16);
    if (remote_port == port && local_port != port)
      targets.insert("socket:[" + inode + "]");
  }
  std::vector<int> descriptors;
  for (int fd = 0; fd < 4096; ++fd) {
    char target[128] = {0};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 && targets.count(target))
      descriptors.push_back(fd);
  }
  return descriptors;
}

bool IsCloseOnExec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

}  // namespace test
