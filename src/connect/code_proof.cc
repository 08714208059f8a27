/*
 * Proves over an established TLS connection that both ends hold the same pairing code, without
 * sending the code itself. ProvePairingCode first settles connections that negotiated no proof
 * according to the policy, then feeds the code and key material exported from the TLS session into
 * CPace and runs the client or server half of the exchange. Failures are told apart by their
 * message text, so the two predicates and the message constants have to change together.
 */
#include "connect/code_proof.h"

#include "core/strings.h"
#include "crypto/cpace.h"
#include "protocol/code_proof.h"

namespace drovelin {
namespace {

// Both strict messages below must contain this text, because IsCodeProofRefusal searches for it.
constexpr const char* kStrictPrefix = "refused in strict mode";
constexpr const char* kStrictOlderPeer =
    "refused in strict mode: the peer did not prove the pairing code (older program)";
constexpr const char* kStrictNoCode =
    "refused in strict mode: there is no pairing code to prove on this connection";

Error ProofFailed() {
  return Errorf("%s", kCodeProofFailed);
}

Error Send(TlsConn& conn, ProofMessageType type, const ProofBody& body = {}) {
  ProofMessage msg;
  msg.type = type;
  msg.body = body;
  return WriteProofMessage(conn, msg);
}

// Client: share, peer share, own tag, then the peer's tag or its refusal.
Error RunInitiator(TlsConn& conn, CPace& pake) {
  if (Error err = Send(conn, ProofMessageType::kShare, pake.OwnShare())) return err;
  auto share = ReadProofMessageOf(conn, ProofMessageType::kShare);
  if (!share.ok()) return share.error();
  if (Error err = pake.Finish(share->body)) return err;
  if (Error err = Send(conn, ProofMessageType::kConfirm, pake.OwnTag())) return err;
  // Read without a fixed type, because a refusal is a regular answer here: kFailed means the
  // server rejected our tag.
  auto reply = ReadProofMessage(conn);
  if (!reply.ok()) return reply.error();
  if (reply->type == ProofMessageType::kFailed) return ProofFailed();
  if (reply->type != ProofMessageType::kConfirm) {
    return Errorf("code proof: expected confirm, got type %d", static_cast<int>(reply->type));
  }
  if (!pake.PeerTagMatches(reply->body)) return ProofFailed();
  return {};
}

// Server: it confirms only after the client did, so a guessing client learns nothing until
// its guess has been counted.
Error RunResponder(TlsConn& conn, CPace& pake) {
  auto share = ReadProofMessageOf(conn, ProofMessageType::kShare);
  if (!share.ok()) return share.error();
  // A share that Finish rejects ends the exchange before our own share goes out.
  if (Error err = pake.Finish(share->body)) return err;
  if (Error err = Send(conn, ProofMessageType::kShare, pake.OwnShare())) return err;
  auto tag = ReadProofMessageOf(conn, ProofMessageType::kConfirm);
  if (!tag.ok()) return tag.error();
  if (!pake.PeerTagMatches(tag->body)) {
    Send(conn, ProofMessageType::kFailed);  // best effort: the peer learns why we close
    return ProofFailed();
  }
  return Send(conn, ProofMessageType::kConfirm, pake.OwnTag());
}

}  // namespace

const char* PeerProofText(PeerProof proof) {
  switch (proof) {
    case PeerProof::kProven:
      return "pairing code proven";
    case PeerProof::kOlderProgram:
      return "unverified (older program)";
    case PeerProof::kNoCode:
      return "unverified (no pairing code)";
  }
  return "";
}

bool IsCodeProofFailure(const Error& err) {
  // A search, not an exact comparison: DirectConnect, for one, returns the text wrapped in "dial".
  return err && Contains(err.message(), kCodeProofFailed);
}

bool IsCodeProofRefusal(const Error& err) {
  return IsCodeProofFailure(err) || (err && Contains(err.message(), kStrictPrefix));
}

Result<PeerProof> ProvePairingCode(TlsConn& conn, const CodeProofPolicy& policy, TlsConn::Role role,
                                   TimePoint deadline) {
  if (conn.AlpnProtocol() != kAlpnCodeProof) {
    // With a code and strict off, an older peer yields kOlderProgram; with strict on, the same
    // peer is refused with kStrictOlderPeer.
    if (policy.strict) return Errorf("%s", policy.code.empty() ? kStrictNoCode : kStrictOlderPeer);
    return policy.code.empty() ? PeerProof::kNoCode : PeerProof::kOlderProgram;
  }
  // Our settings choose "drovelin/2" only when this end has a code.
  if (policy.code.empty()) return Errorf("code proof: negotiated without a pairing code");
  // Both ends of one TLS session export the same bytes, but a party sitting between two sessions
  // has different ones on each side, so the tags do not match even when the code is right.
  auto channel = conn.ExportKeyingMaterial(kCodeProofExporterLabel, kCodeProofExporterSize);
  if (!channel.ok()) return Wrap("code proof", channel.error());
  const bool client = role == TlsConn::Role::kClient;
  auto pake = CPace::Start(policy.code, *channel,
                           client ? CPace::Role::kInitiator : CPace::Role::kResponder);
  if (!pake.ok()) return pake.error();
  conn.SetDeadline(deadline);
  Error err = client ? RunInitiator(conn, *pake) : RunResponder(conn, *pake);
  if (err) {
    // Texts that already name the proof pass unchanged, so "code proof" is not added twice.
    if (IsCodeProofFailure(err) || HasPrefix(err.message(), "code proof")) return err;
    return Wrap("code proof", err);
  }
  conn.SetDeadline(kNoDeadline);
  return PeerProof::kProven;
}

}  // namespace drovelin
