// Invitations can be pushed by any host on the LAN, and each one asks the user a question.
// A host gets one invitation pending at a time; the sender repeats each one a few times, and
// those repeats are not new invitations.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "core/context.h"
#include "discovery/message.h"

namespace drovelin {

// How long an invitation counts as pending (the user is deciding).
inline constexpr auto kInvitePending = std::chrono::seconds(30);
// The sender's copies of one invitation arrive within this time of the first; after an answer
// they are not asked again, while a new invitation from that host is.
inline constexpr auto kAnsweredRepeats = std::chrono::milliseconds(400);
// Hosts with a pending invitation, at most; beyond that a flood is dropped.
inline constexpr size_t kMaxInviteHosts = 256;

class InviteGate {
 public:
  enum class Verdict {
    kDeliver,    // a new invitation
    kRepeat,     // the pending one again: dropped quietly
    kDrop,       // another one while one is pending: dropped, worth a log line
    kDropQuiet,  // dropped, and a line about this was logged already
  };
  // Not synchronised: the discovery service holds its lock around it.
  Verdict Admit(const std::string& host, const MulticastMessage& msg, TimePoint now);
  // The user answered the invitation with `code`: its host may invite again at once, except
  // for the late copies of that same invitation. The host, or "" when none is pending.
  std::string Answered(const std::string& code);

 private:
  struct Pending {
    std::string fingerprint;
    std::string code;
    TimePoint since;
    bool drop_logged = false;
    bool answered = false;
  };
  std::map<std::string, Pending> pending_;
  TimePoint full_logged_{};
};

}  // namespace drovelin
