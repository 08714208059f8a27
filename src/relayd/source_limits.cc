/*
 * Keeps, for each source address, a count of waiting clients and two token buckets, one for joins
 * and one for refusal log lines. SourceKey makes the key; an entry appears on first use and stays
 * until Prune finds it idle. The table has no lock of its own: RelayServer calls it with mu_ held.
 */
#include "relayd/source_limits.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace drovelin::relayd {
namespace {

// Each source may log this many refusals at once, then one per period.
constexpr double kRefusalLogBurst = 5;
// One line comes back every 10 seconds, so an emptied bucket is full after 50.
constexpr double kRefusalLogsPerSecond = 0.1;

std::string Ipv4Text(const void* addr) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, addr, text, sizeof text);
  return text;
}

}  // namespace

std::string SourceKey(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    return Ipv4Text(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
  }
  if (sa->sa_family != AF_INET6) return "";
  in6_addr a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  // IPv4 clients on an IPv6 listener arrive as mapped addresses; they get the same key as on an
  // IPv4 listener.
  if (IN6_IS_ADDR_V4MAPPED(&a)) return Ipv4Text(&a.s6_addr[12]);
  std::memset(&a.s6_addr[8], 0, 8);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &a, text, sizeof text);
  return std::string(text) + "/64";
}

void TokenBucket::Refill(TimePoint now) {
  // An earlier or equal time is ignored, so last_ never moves back and no span is credited twice.
  if (now <= last_) return;
  // At 5 a second, 0.4 s adds 2 tokens, capped at the burst.
  double gained = std::chrono::duration<double>(now - last_).count() * rate_;
  tokens_ = std::min(burst_, tokens_ + gained);
  last_ = now;
}

bool TokenBucket::Take(TimePoint now) {
  Refill(now);
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

bool TokenBucket::Full(TimePoint now) {
  Refill(now);
  return tokens_ >= burst_;
}

SourceTable::Source::Source(const SourceLimits& limits, TimePoint now)
    : joins(limits.join_rate, limits.join_burst, now),
      log_lines(kRefusalLogsPerSecond, kRefusalLogBurst, now) {}

SourceTable::Source& SourceTable::Get(const std::string& source, TimePoint now) {
  auto it = sources_.find(source);
  if (it == sources_.end()) it = sources_.try_emplace(source, limits_, now).first;
  return it->second;
}

bool SourceTable::TryAddWaiting(const std::string& source, TimePoint now) {
  Source& s = Get(source, now);
  // With a limit of 32, the 33rd is refused and not counted, so only a success needs a
  // RemoveWaiting.
  if (s.waiting >= limits_.max_waiting) return false;
  ++s.waiting;
  return true;
}

void SourceTable::RemoveWaiting(const std::string& source) {
  auto it = sources_.find(source);
  if (it != sources_.end() && it->second.waiting > 0) --it->second.waiting;
}

bool SourceTable::TryJoin(const std::string& source, TimePoint now) {
  return Get(source, now).joins.Take(now);
}

bool SourceTable::LogRefusal(const std::string& source, TimePoint now, size_t* unlogged) {
  Source& s = Get(source, now);
  if (!s.log_lines.Take(now)) {
    ++s.unlogged;
    return false;
  }
  *unlogged = std::exchange(s.unlogged, 0);
  return true;
}

std::vector<UnloggedRefusals> SourceTable::Prune(TimePoint now) {
  std::vector<UnloggedRefusals> left_out;
  for (auto it = sources_.begin(); it != sources_.end();) {
    Source& s = it->second;
    // A source whose allowances are full again behaves exactly like one never seen.
    if (s.waiting == 0 && s.joins.Full(now) && s.log_lines.Full(now)) {
      // The held-back count is handed to the caller before the entry goes, or it would be lost.
      if (s.unlogged > 0) left_out.push_back({it->first, s.unlogged});
      it = sources_.erase(it);
    } else {
      ++it;
    }
  }
  return left_out;
}

}  // namespace drovelin::relayd
