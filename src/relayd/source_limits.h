// What the relay remembers per source: how many of its clients wait, how fast it joins rooms,
// and how much of its refusals has been logged. A source is one IPv4 address or one IPv6 /64,
// the smallest block a single host can be expected to hold.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"

namespace drovelin::relayd {

// "192.0.2.7" for IPv4 (also when it arrives IPv4-mapped on an IPv6 socket),
// "2001:db8:1:2::/64" for IPv6; "" for anything else.
std::string SourceKey(const sockaddr* sa);

// Holds up to `burst` tokens and gains `rate` tokens per second.
class TokenBucket {
 public:
  TokenBucket(double rate, double burst, TimePoint now)
      : rate_(rate), burst_(burst), tokens_(burst), last_(now) {}
  // Takes one token if there is one.
  bool Take(TimePoint now);
  bool Full(TimePoint now);

 private:
  void Refill(TimePoint now);
  double rate_;
  double burst_;
  double tokens_;
  TimePoint last_;
};

struct SourceLimits {
  size_t max_waiting = 0;  // clients of one source not yet paired, at most
  double join_rate = 0;    // room joins per second, sustained
  double join_burst = 0;   // room joins at once after a quiet spell
};

// A refusal of some source not logged on its own line.
struct UnloggedRefusals {
  std::string source;
  size_t count = 0;
};

// Not synchronised: the server keeps it under its own lock.
class SourceTable {
 public:
  explicit SourceTable(SourceLimits limits) : limits_(limits) {}

  // Counts a new unpaired client of `source`, unless that source already has its share.
  bool TryAddWaiting(const std::string& source, TimePoint now);
  void RemoveWaiting(const std::string& source);
  // Takes one join from the source's allowance.
  bool TryJoin(const std::string& source, TimePoint now);
  // Whether a refusal of `source` gets a log line of its own. When it does, `unlogged` is set
  // to the refusals of that source left out since its last line.
  bool LogRefusal(const std::string& source, TimePoint now, size_t* unlogged);
  // Forgets sources with nothing left to remember and returns their left-out refusals.
  std::vector<UnloggedRefusals> Prune(TimePoint now);
  size_t size() const { return sources_.size(); }

 private:
  struct Source {
    Source(const SourceLimits& limits, TimePoint now);
    size_t waiting = 0;
    TokenBucket joins;
    TokenBucket log_lines;
    size_t unlogged = 0;
  };
  Source& Get(const std::string& source, TimePoint now);

  SourceLimits limits_;
  std::map<std::string, Source> sources_;
};

}  // namespace drovelin::relayd
