// Byte-for-byte copying between the two sockets of a paired room.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/context.h"

namespace drovelin::relayd {

// Shared by the two copying directions of one pair.
class PairLink {
 public:
  PairLink(int fd_a, int fd_b, Duration idle_timeout);
  // Both sockets are shut down, which ends both directions at once.
  void Abort();
  void Touch() { last_activity_.store(Clock::now().time_since_epoch().count()); }
  // The moment the pair counts as idle, given the latest traffic in either direction.
  TimePoint IdleDeadline() const;
  bool aborted() const { return aborted_.load(); }
  int fd(int i) const { return fds_[i]; }
  uint64_t bytes() const { return bytes_.load(); }
  void AddBytes(uint64_t n) { bytes_.fetch_add(n); }

 private:
  int fds_[2];
  Duration idle_timeout_;
  std::atomic<int64_t> last_activity_;
  std::atomic<bool> aborted_{false};
  std::atomic<uint64_t> bytes_{0};
};

// Copies from one socket of the link to the other until the source ends (the end is passed on
// as a half-close), an error occurs, or the pair has been idle too long (then the link is
// aborted). Uses splice through a pipe where the kernel allows it.
void Pump(PairLink& link, int from_index);

}  // namespace drovelin::relayd
