/*
 * Decides for each arriving invitation, by host, whether it is shown, and remembers it as pending.
 * Each admission first purges stale entries. An answer marks the entry instead of erasing it, so
 * that late copies are still recognised.
 */
#include "discovery/invite_gate.h"

namespace drovelin {

InviteGate::Verdict InviteGate::Admit(const std::string& host, const MulticastMessage& msg,
                                      TimePoint now) {
  std::erase_if(pending_, [&](const auto& p) {
    // Age counts from arrival, not from the answer: an invitation answered after two seconds is
    // already past 400 ms and goes at the next call.
    return now - p.second.since >= (p.second.answered ? kAnsweredRepeats : kInvitePending);
  });
  auto it = pending_.find(host);
  if (it != pending_.end() && it->second.answered) {
    bool copy = it->second.fingerprint == msg.Fingerprint && it->second.code == msg.LocalCode;
    if (copy) return Verdict::kRepeat;
    pending_.erase(it);
    it = pending_.end();
  }
  if (it != pending_.end()) {
    Pending& p = it->second;
    if (p.fingerprint == msg.Fingerprint && p.code == msg.LocalCode) return Verdict::kRepeat;
    if (p.drop_logged) return Verdict::kDropQuiet;
    p.drop_logged = true;
    return Verdict::kDrop;
  }
  if (pending_.size() >= kMaxInviteHosts) {
    // A full table is logged at most once in 30 seconds.
    if (full_logged_ != TimePoint{} && now - full_logged_ < kInvitePending) {
      return Verdict::kDropQuiet;
    }
    full_logged_ = now;
    return Verdict::kDrop;
  }
  pending_[host] = Pending{msg.Fingerprint, msg.LocalCode, now};
  return Verdict::kDeliver;
}

std::string InviteGate::Answered(const std::string& code) {
  for (auto& [host, p] : pending_) {
    if (p.code != code || p.answered) continue;
    p.answered = true;
    return host;
  }
  return "";
}

}  // namespace drovelin
