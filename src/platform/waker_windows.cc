#include "platform/waker.h"

namespace drovelin::platform {

// A UDP socket on 127.0.0.1 connected to itself: a wake-up is one datagram to itself, which
// makes it readable for WSAPoll.
Waker::Waker() {
  Socket s = OpenSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == kNoSocket) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (Bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    CloseSocket(s);
    return;
  }
  handle_ = s;
}

Waker::~Waker() {
  if (handle_ != kNoSocket) CloseSocket(handle_);
}

void Waker::Wake() {
  char one = 1;
  ::send(handle_, &one, 1, 0);
}

void Waker::Drain() {
  char buf[64];
  while (::recv(handle_, buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace drovelin::platform
