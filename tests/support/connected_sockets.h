// What the sockets of this test process look like from the inside (Linux only).
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>
#include <vector>

namespace drovelin::testing {

// TCP_NODELAY of every connected TCP socket this process holds, in descriptor order.
inline std::vector<int> NoDelayOfConnectedSockets() {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int type = 0;
    socklen_t type_len = sizeof type;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_STREAM ||
        (peer.ss_family != AF_INET && peer.ss_family != AF_INET6)) {
      continue;
    }
    int on = -1;
    socklen_t on_len = sizeof on;
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &on_len);
    out.push_back(on);
  }
  return out;
}

}  // namespace drovelin::testing
