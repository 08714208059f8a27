// Something a poll can wait on beside its socket, so another thread can end the wait at once:
// an eventfd on Linux, a loopback UDP socket that sends to itself on Windows (WSAPoll waits on
// sockets only).
#pragma once

#include "platform/socket.h"

namespace drovelin::platform {

class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Pollable for POLLIN once woken; kNoSocket if it could not be made.
  Socket handle() const { return handle_; }
  // Safe from any thread; makes handle() readable until Drain().
  void Wake();
  // Takes back every pending wake-up, so the next wait blocks again.
  void Drain();

 private:
  Socket handle_ = kNoSocket;
};

}  // namespace drovelin::platform
