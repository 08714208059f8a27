/*
 * Sets up direct TCP connections with TLS and the pairing-code proof, as listener and as dialler.
 * On the accepting side AcceptTcp waits for a socket and ServeAccepted turns it into a TlsPeer;
 * DirectListener::Accept joins the two. DirectConnect does the client's part in one call. Both
 * sides set a deadline on the socket before the handshake, keep it through the proof and clear it
 * once the connection is ready.
 */
#include "connect/direct.h"

#include "core/netaddr.h"
#include "core/strings.h"

namespace drovelin {

DirectListener::DirectListener(std::unique_ptr<TcpListener> l, Certificate c, TlsConfigPtr tls,
                               ::drovelin::DeviceID id)
    : listener(std::move(l)), cert(std::move(c)), deviceID(id), tls_(std::move(tls)) {
  // Read from the member, as l has been moved from; after a ":0" listen this is the port the
  // system picked.
  port = listener->Port();
}

DirectListener::~DirectListener() {
  IgnoreError(Close(), "teardown: nobody is left to tell");
}

Result<std::unique_ptr<DirectListener>> NewDirectListener(const Certificate& cert) {
  auto id = DeviceIDFromCert(cert);
  if (!id.ok()) return id.error();
  auto tls = NewTLSConfig(cert);
  if (!tls.ok()) return tls.error();
  auto l = TcpListener::Listen(Sprintf(":%d", kDirectPort));
  // The fixed port may be taken; port 0 lets the system choose a free one, so the real port has to
  // be read from the port member.
  if (!l.ok()) l = TcpListener::Listen(":0");
  if (!l.ok()) return Wrap("listen", l.error());
  return std::make_unique<DirectListener>(std::move(*l), cert, *tls, *id);
}

Result<TcpConnPtr> DirectListener::AcceptTcp(const ContextPtr& ctx) {
  auto raw = AcceptTcpAgainLater(ctx);
  if (!raw.ok() && ctx && ctx->Done()) {
    // Cancelling closes the listener here, whereas AcceptTcpAgainLater leaves it open for another
    // call.
    IgnoreError(Close(), "the cancellation is the error the caller gets");
  }
  return raw;
}

Result<TcpConnPtr> DirectListener::AcceptTcpAgainLater(const ContextPtr& ctx) {
  auto raw = listener->Accept(ctx);
  if (!raw.ok()) {
    if (ctx && ctx->Done()) return ctx->Err();
    return raw.error();
  }
  IgnoreError((*raw)->SetKeepAlive(kDirectKeepAlive),
              "tuning only; the connection works without it");
  return raw;
}

Result<TlsPeer> ServeAccepted(const TcpConnPtr& tcp, const TlsConfigPtr& tls,
                              const CodeProofPolicy& policy, TimePoint deadline,
                              const ContextPtr& ctx) {
  auto conn = std::make_shared<TlsConn>(tcp, tls, TlsConn::Role::kServer);
  CancelHook hook(ctx, [tcp] { IgnoreError(tcp->Close(), "closing only wakes the blocked wait"); });
  tcp->SetDeadline(deadline);
  if (Error err = conn->Handshake()) {
    IgnoreError(conn->Close(), "the attempt already failed; closing only frees the socket");
    return Wrap("TLS handshake", err);
  }
  // Runs under the handshake's deadline, not a fresh one, so a slow handshake leaves less time for
  // the proof.
  auto proof = ProvePairingCode(*conn, policy, TlsConn::Role::kServer, deadline);
  if (!proof.ok()) {
    IgnoreError(conn->Close(), "the attempt already failed; closing only frees the socket");
    return proof.error();
  }
  tcp->SetDeadline(kNoDeadline);
  return TlsPeer{conn, conn->PeerID(), *proof};
}

Result<TlsPeer> DirectListener::Accept(const ContextPtr& ctx, const CodeProofPolicy& policy) {
  auto tcp = AcceptTcp(ctx);
  if (!tcp.ok()) return tcp.error();
  // The prepared configuration serves the plain offer; a policy with a code needs one that also
  // offers the proof protocol.
  TlsConfigPtr tls = tls_;
  if (policy.Offer() != AlpnOffer::kBepOnly) {
    auto with_proof = NewTLSConfig(cert, policy.Offer());
    if (!with_proof.ok()) return with_proof.error();
    tls = *with_proof;
  }
  // The cancellation context does not reach the handshake: only its own limit ends it.
  return ServeAccepted(*tcp, tls, policy, After(kDirectServerHandshakeTimeout), nullptr);
}

Error DirectListener::Close() {
  return listener->Close();
}

std::string NormalizeDirectAddress(const std::string& address) {
  std::string addr = address;
  if (addr.size() > 5 && HasPrefix(addr, "tcp://")) addr = addr.substr(6);
  // A bare IPv6 literal has colons of its own: it takes brackets before the port.
  if (HasPrefix(addr, "[") && HasSuffix(addr, "]")) addr = addr.substr(1, addr.size() - 2);
  if (IsIPLiteral(addr) || !SplitHostPort(addr).ok()) addr = JoinHostPort(addr, kDirectPort);
  return addr;
}

Result<TlsPeer> DirectConnect(const ContextPtr& ctx, const std::string& address,
                              const Certificate& cert, const CodeProofPolicy& policy) {
  auto tls = NewTLSConfig(cert, policy.Offer());
  if (!tls.ok()) return Wrap("dial", tls.error());
  // This single limit covers dialling, handshake and proof together.
  auto [dctx, cancel] = WithTimeout(ctx ? ctx : Background(), kDirectDialTimeout);
  auto raw = DialTcp(dctx, NormalizeDirectAddress(address), kDirectDialTimeout);
  if (!raw.ok()) {
    cancel();
    return Wrap("dial", raw.error());
  }
  TcpConnPtr tcp = *raw;
  IgnoreError(tcp->SetKeepAlive(kDirectKeepAlive), "tuning only; the connection works without it");
  auto conn = std::make_shared<TlsConn>(tcp, *tls, TlsConn::Role::kClient);
  Error err;
  PeerProof proof = PeerProof::kNoCode;
  {
    // The handshake and the proof end with the dial's time limit or the caller's cancellation.
    const TimePoint deadline = *dctx->Deadline();
    tcp->SetDeadline(deadline);
    CancelHook hook(dctx,
                    [tcp] { IgnoreError(tcp->Close(), "closing only wakes the blocked wait"); });
    err = conn->Handshake();
    if (!err) {
      auto proven = ProvePairingCode(*conn, policy, TlsConn::Role::kClient, deadline);
      if (proven.ok()) {
        proof = *proven;
      } else {
        err = proven.error();
      }
    }
  }
  // Cancellation may strike just as the proof succeeds, and the hook may then have closed the
  // socket, so success counts only while dctx is alive.
  if (!err && dctx->Done()) err = dctx->Err();
  if (err) {
    // Must be asked before cancel(), which ends dctx itself and would make a real failure look
    // like a cancellation. If dctx did end first, its error replaces the one caused by closing the
    // socket.
    if (dctx->Done()) err = dctx->Err();
    cancel();
    IgnoreError(conn->Close(), "the attempt already failed; closing only frees the socket");
    return Wrap("dial", err);
  }
  // The hook is gone by now, so ending dctx does not close tcp.
  cancel();
  tcp->SetDeadline(kNoDeadline);
  return TlsPeer{conn, conn->PeerID(), proof};
}

}  // namespace drovelin
