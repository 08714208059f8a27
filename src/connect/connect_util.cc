/*
 * Turns a paired relay stream into a TLS connection with a known peer, and builds what is reported
 * about a finished connection. HandshakeOverRelay yields a TlsPeer, MakeUnifiedConn packs such a
 * peer into the connection the sessions use, and DoneStatus reads the facts back out for the final
 * status. ConfirmVerificationCode closes a connection whose code the user does not accept.
 */
#include "connect/connect_util.h"

#include "connect/conn_info.h"
#include "crypto/verification_code.h"
#include "relay/client.h"

namespace drovelin {

Result<TlsPeer> HandshakeOverRelay(const ConnPtr& paired, const Certificate& cert,
                                   TlsConn::Role role, const ContextPtr& race,
                                   const CodeProofPolicy& policy) {
  auto config = NewTLSConfig(cert, policy.Offer());
  if (!config.ok()) {
    paired->Close();
    return config.error();
  }
  // One point in time for both steps: whatever the handshake uses up is missing from the proof.
  const TimePoint deadline = After(kRelayTLSHandshakeTimeout);
  paired->SetDeadline(deadline);
  auto tls = std::make_shared<TlsConn>(paired, *config, role);
  Error err;
  PeerProof proof = PeerProof::kNoCode;
  {
    // The hook lives only in this block, so race ending later does not close a stream that was
    // handed out.
    CancelHook hook(race, [paired] { paired->Close(); });
    err = tls->Handshake();
    if (!err) {
      auto proven = ProvePairingCode(*tls, policy, role, deadline);
      if (proven.ok()) {
        proof = *proven;
      } else {
        err = proven.error();
      }
    }
  }
  if (err) {
    tls->Close();
    return err;
  }
  // ProvePairingCode lifts the limit only after a real proof; with an unverified outcome it is
  // still set here.
  paired->SetDeadline(kNoDeadline);
  return TlsPeer{tls, tls->PeerID(), proof};
}

std::string PeerLine(const DeviceID& peer, PeerProof proof) {
  std::string id = peer.IsEmpty() ? "(no certificate)" : peer.String();
  return "Peer device: " + id + " (" + PeerProofText(proof) + ")";
}

UnifiedConnPtr MakeUnifiedConn(const TlsPeer& peer, ConnType type, std::string addr) {
  auto conn =
      std::make_shared<UnifiedConn>(peer.conn, std::move(type), peer.peer_id, std::move(addr));
  conn->Proof = peer.proof;
  return conn;
}

ConnectionStatus DoneStatus(const UnifiedConn& conn, const ConnType& mode) {
  ConnectionStatus s = DoneStatus(conn, conn.PeerAddr, mode);
  s.PeerDeviceID = conn.PeerID.IsEmpty() ? "" : conn.PeerID.String();
  s.CodeProof = PeerProofText(conn.Proof);
  return s;
}

ConnType RelayConnType(const std::string& relay_addr) {
  // A relay name that does not resolve counts as not private and gives "relay".
  return isPrivateAddr(relay_addr) ? kConnTypeLANRelay : kConnTypeRelay;
}

std::string VerificationCodeOf(const Conn& conn) {
  // A UnifiedConn is unwrapped first, because it is not itself a TlsConn and would otherwise give
  // no code.
  if (auto* unified = dynamic_cast<const UnifiedConn*>(&conn)) {
    return unified->stream() ? VerificationCodeOf(*unified->stream()) : "";
  }
  auto* tls = dynamic_cast<const TlsConn*>(&conn);
  if (!tls) return "";
  auto code = VerificationCode(*tls);
  return code.ok() ? *code : "";
}

Error ConfirmVerificationCode(const VerifyCallback& verify, const ConnPtr& conn) {
  std::string code = VerificationCodeOf(*conn);
  // Without a code there is nothing to compare, so verify is not asked and the connection is
  // closed.
  Error err =
      code.empty() ? Errorf("verification code: not available on this connection") : verify(code);
  if (err) conn->Close();
  return err;
}

ConnectionStatus DoneStatus(const Conn& conn, const std::string& address, const ConnType& mode) {
  // Can wait up to a second for the remote name.
  ConnectionInfo info = GetConnectionInfo(conn);
  ConnectionStatus s;
  s.Phase = kPhaseDone;
  s.Success = true;
  s.Address = address;
  s.FinalMode = mode;
  s.LocalIP = info.LocalIP;
  s.LocalHost = info.LocalHost;
  s.RemoteIP = info.RemoteIP;
  s.RemoteHost = info.RemoteHost;
  s.VerificationCode = VerificationCodeOf(conn);
  return s;
}

std::string BracketList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

std::string HeadOf(const std::string& s, size_t n) {
  return s.substr(0, std::min(n, s.size()));
}

}  // namespace drovelin
