// The pairing-code proof between two Drovelin programs, run inside TLS right after the
// handshake and before the manifest, when both ends chose our own application protocol.
#pragma once

#include <string>

#include "connect/conn_type.h"
#include "core/context.h"
#include "crypto/tls.h"

namespace drovelin {

inline constexpr const char* kCodeProofFailed = "pairing code check failed";
inline constexpr const char* kTooManyWrongAttempts = "too many wrong pairing attempts";
// The sender ends its wait after this many failed proofs: each one was an online guess.
inline constexpr int kMaxFailedProofs = 5;
// The proof runs under this limit when the caller sets none.
inline constexpr Duration kCodeProofTimeout = seconds(30);
inline constexpr const char* kCodeProofExporterLabel = "EXPORTER-drovelin-pairing-code-proof";
inline constexpr size_t kCodeProofExporterSize = 32;

// The text the log, the page and the CLI show for it.
const char* PeerProofText(PeerProof proof);

struct CodeProofPolicy {
  std::string code;     // "" = nothing to prove: this end offers "bep/1.0" only
  bool strict = false;  // refuse every connection that did not prove the code

  AlpnOffer Offer() const { return code.empty() ? AlpnOffer::kBepOnly : AlpnOffer::kWithCodeProof; }
};

// Runs the proof on a handshaken connection when both ends chose "drovelin/2", under
// `deadline` (cleared again on success). The TLS client starts. Errors:
//   "pairing code check failed"      the peer used another code, or sits in the middle
//   "refused in strict mode: ..."    nothing was proven and the policy is strict
//   "code proof: ..."                a broken or misbehaving peer
Result<PeerProof> ProvePairingCode(TlsConn& conn, const CodeProofPolicy& policy, TlsConn::Role role,
                                   TimePoint deadline);

// True for the failure that counts as a wrong guess.
bool IsCodeProofFailure(const Error& err);
// True for a wrong code or a strict-mode refusal: trying the same peer again cannot help.
bool IsCodeProofRefusal(const Error& err);

}  // namespace drovelin
