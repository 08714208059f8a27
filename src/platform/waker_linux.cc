/*
 * Wake-ups add to an eventfd counter and one read resets it to zero, so several wakes need one
 * drain.
 */
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "platform/waker.h"

namespace drovelin::platform {

Waker::Waker() : handle_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Waker::~Waker() {
  if (handle_ >= 0) ::close(handle_);
}

void Waker::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(handle_, &one, sizeof one);
}

void Waker::Drain() {
  uint64_t count;
  // Non-blocking: with nothing pending it returns at once.
  [[maybe_unused]] ssize_t r = ::read(handle_, &count, sizeof count);
}

}  // namespace drovelin::platform
