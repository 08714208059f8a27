/*
 * Runs a cancellable TLS handshake over a connection paired by the relay, and derives the
 * verification code and the final status from a finished connection. The code is an empty string
 * wherever it cannot be had: ConfirmVerificationCode turns that into a failure, while DoneStatus
 * passes it on as it is.
 */
#include "transfer/connect_util.h"

#include "crypto/verification_code.h"
#include "relay/client.h"
#include "transfer/conn_info.h"

namespace drovelin {

Result<TlsConnPtr> HandshakeOverRelay(const ConnPtr& paired, const Certificate& cert,
                                      TlsConn::Role role, const ContextPtr& race) {
  auto config = NewTLSConfig(cert);
  if (!config.ok()) {
    paired->Close();
    return config.error();
  }
  paired->SetDeadline(After(kRelayTLSHandshakeTimeout));
  auto tls = std::make_shared<TlsConn>(paired, *config, role);
  Error err;
  {
    // Closing the connection under the handshake is what makes a blocked Handshake return when
    // `race` is cancelled. The hook's scope ends with the handshake, so it does not outlast it.
    CancelHook hook(race, [paired] { paired->Close(); });
    err = tls->Handshake();
  }
  if (err) {
    tls->Close();
    return err;
  }
  paired->SetDeadline(kNoDeadline);
  return tls;
}

ConnType RelayConnType(const std::string& relay_addr) {
  return isPrivateAddr(relay_addr) ? kConnTypeLANRelay : kConnTypeRelay;
}

// A UnifiedConn is unwrapped by recursion until a TlsConn is reached; one without a stream, or a
// connection of another type, gives "".
std::string VerificationCodeOf(const Conn& conn) {
  if (auto* unified = dynamic_cast<const UnifiedConn*>(&conn)) {
    return unified->stream() ? VerificationCodeOf(*unified->stream()) : "";
  }
  auto* tls = dynamic_cast<const TlsConn*>(&conn);
  if (!tls) return "";
  auto code = VerificationCode(*tls);
  return code.ok() ? *code : "";
}

// `verify` is not called without a code, so nobody is asked to confirm an empty one. Any error, a
// refusal included, closes the connection.
Error ConfirmVerificationCode(const VerifyCallback& verify, const ConnPtr& conn) {
  std::string code = VerificationCodeOf(*conn);
  Error err =
      code.empty() ? Errorf("verification code: not available on this connection") : verify(code);
  if (err) conn->Close();
  return err;
}

ConnectionStatus DoneStatus(const Conn& conn, const std::string& address, const ConnType& mode) {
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

// The items "a" and "b" give "[a b]", and an empty list gives "[]".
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
