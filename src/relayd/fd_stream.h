// A non-blocking socket descriptor as a Reader/Writer with deadlines, for the relay's
// handshake phase. It does not own the descriptor.
#pragma once

#include "core/context.h"
#include "core/io.h"

namespace drovelin::relayd {

class FdStream : public Reader, public Writer {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  Result<size_t> Read(void* buf, size_t len) override;
  Error Write(const void* buf, size_t len) override;
  void SetDeadline(TimePoint t) { deadline_ = t; }

 private:
  int fd_;
  TimePoint deadline_ = kNoDeadline;
};

// Sends all of `data` only if it fits into the socket buffer now; never waits.
bool SendNow(int fd, const void* data, size_t len);

}  // namespace drovelin::relayd
