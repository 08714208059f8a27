// CPace over ristretto255: a balanced PAKE in which both ends prove knowledge of the same short
// secret (the pairing code) without revealing it, bound to a channel identifier (the TLS
// exporter of the session both ends share). An attacker gets one guess per run; a man in the
// middle has two TLS sessions, so two channel identifiers, and cannot relay the messages.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "protocol/code_proof.h"

namespace drovelin {

class CPace {
 public:
  // The initiator's share comes first in the transcript; the TLS client is the initiator.
  enum class Role { kInitiator, kResponder };

  // Derives the generator from the code and the channel, and draws this end's secret scalar.
  static Result<CPace> Start(const std::string& code, const std::vector<uint8_t>& channel,
                             Role role);
  ~CPace();
  CPace(CPace&& other) noexcept;
  CPace& operator=(CPace&&) = delete;
  CPace(const CPace&) = delete;
  CPace& operator=(const CPace&) = delete;

  // The share to send: scalar times generator.
  const ProofBody& OwnShare() const { return own_share_; }
  // Combines the peer's share into the session key. Fails on an invalid or degenerate share.
  Error Finish(const ProofBody& peer_share);
  // Key confirmation: the tag this end sends, and the check of the tag the peer sent.
  ProofBody OwnTag() const;
  bool PeerTagMatches(const ProofBody& tag) const;

 private:
  CPace(Role role, const std::vector<uint8_t>& channel) : role_(role), channel_(channel) {}
  ProofBody TagOf(Role sender) const;

  Role role_;
  std::vector<uint8_t> channel_;
  std::array<uint8_t, 32> scalar_{};
  ProofBody own_share_{};
  std::array<uint8_t, 64> isk_{};
  bool finished_ = false;
};

}  // namespace drovelin
