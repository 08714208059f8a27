// Pieces shared by the sender's listener and the receiver's connector.
#pragma once

#include <string>
#include <vector>

#include "connect/code_proof.h"
#include "connect/conn_type.h"
#include "connect/direct.h"
#include "core/context.h"
#include "core/log.h"
#include "crypto/certificate.h"
#include "crypto/tls.h"

namespace drovelin {

// TLS over a paired relay stream, then the code proof, within the relay handshake limit.
// Ending `race` closes the stream, so a handshake whose result could no longer be used does
// not linger. The error is the handshake's or the proof's own; the stream is closed on failure.
Result<TlsPeer> HandshakeOverRelay(const ConnPtr& paired, const Certificate& cert,
                                   TlsConn::Role role, const ContextPtr& race,
                                   const CodeProofPolicy& policy = {});

// The log line that names the peer and what it proved, e.g.
// "Peer device: ABCDEFG-... (pairing code proven)".
std::string PeerLine(const DeviceID& peer, PeerProof proof);
// The connection's UnifiedConn with the facts of `peer`.
UnifiedConnPtr MakeUnifiedConn(const TlsPeer& peer, ConnType type, std::string addr);

// "LAN-relay" for a relay on a private address, "relay" otherwise.
ConnType RelayConnType(const std::string& relay_addr);

// The verification code of the TLS session under `conn` (a TlsConn, or a UnifiedConn around
// one); "" when there is none.
std::string VerificationCodeOf(const Conn& conn);

// Asks `verify` about the code of `conn`'s session; closes `conn` unless the answer is yes.
Error ConfirmVerificationCode(const VerifyCallback& verify, const ConnPtr& conn);

// The final report of connection set-up, with the facts of `conn`.
ConnectionStatus DoneStatus(const Conn& conn, const std::string& address, const ConnType& mode);
// The same with the peer's ID and proof of a UnifiedConn.
ConnectionStatus DoneStatus(const UnifiedConn& conn, const ConnType& mode);

// A list as "[a b c]".
std::string BracketList(const std::vector<std::string>& items);

// The first `n` characters of `s` (all of it when shorter).
std::string HeadOf(const std::string& s, size_t n);

}  // namespace drovelin
