/*
 * Makes TLS connections straight over TCP, listening on one side and dialling on the other. Both
 * sides take the same path: get the TCP connection, turn on keep-alive, shake hands under a
 * deadline, then clear the deadline and return the connection with the peer's ID.
 */
#include "transfer/direct.h"

#include "core/netaddr.h"
#include "core/strings.h"

namespace drovelin {

DirectListener::DirectListener(std::unique_ptr<TcpListener> l, Certificate c, TlsConfigPtr tls,
                               ::drovelin::DeviceID id)
    : listener(std::move(l)), cert(std::move(c)), deviceID(id), tls_(std::move(tls)) {
  // Asked of the listener, because with ":0" the system picks the number.
  port = listener->Port();
}

DirectListener::~DirectListener() {
  Close();
}

Result<std::unique_ptr<DirectListener>> NewDirectListener(const Certificate& cert) {
  auto id = DeviceIDFromCert(cert);
  if (!id.ok()) return id.error();
  auto tls = NewTLSConfig(cert);
  if (!tls.ok()) return tls.error();
  // The fixed port is the one NormalizeDirectAddress assumes when an address names none. If it
  // cannot be opened, any free port is taken.
  auto l = TcpListener::Listen(Sprintf(":%d", kDirectPort));
  if (!l.ok()) l = TcpListener::Listen(":0");
  if (!l.ok()) return Wrap("listen", l.error());
  return std::make_unique<DirectListener>(std::move(*l), cert, *tls, *id);
}

Result<TlsPeer> DirectListener::Accept(const ContextPtr& ctx) {
  auto raw = listener->Accept(ctx);
  if (!raw.ok()) {
    // Cancelling the wait closes the whole listener, whereas another accept error or a failed
    // handshake leaves it open for the next call.
    if (ctx && ctx->Done()) {
      Close();
      return ctx->Err();
    }
    return raw.error();
  }
  TcpConnPtr tcp = *raw;
  tcp->SetKeepAlive(kDirectKeepAlive);
  auto conn = std::make_shared<TlsConn>(tcp, tls_, TlsConn::Role::kServer);
  tcp->SetDeadline(After(kDirectServerHandshakeTimeout));
  if (Error err = conn->Handshake()) {
    conn->Close();
    return Wrap("TLS handshake", err);
  }
  tcp->SetDeadline(kNoDeadline);
  return TlsPeer{conn, conn->PeerID()};
}

Error DirectListener::Close() {
  return listener->Close();
}

std::string NormalizeDirectAddress(const std::string& address) {
  std::string addr = address;
  if (addr.size() > 5 && HasPrefix(addr, "tcp://")) addr = addr.substr(6);
  if (!SplitHostPort(addr).ok()) addr = Sprintf("%s:%d", addr.c_str(), kDirectPort);
  return addr;
}

Result<TlsPeer> DirectConnect(const ContextPtr& ctx, const std::string& address,
                              const Certificate& cert) {
  auto tls = NewTLSConfig(cert);
  if (!tls.ok()) return Wrap("dial", tls.error());
  // One time limit covers dial and handshake together: what connecting uses up is missing from the
  // handshake's share.
  auto [dctx, cancel] = WithTimeout(ctx ? ctx : Background(), kDirectDialTimeout);
  auto raw = DialTcp(dctx, NormalizeDirectAddress(address), kDirectDialTimeout);
  if (!raw.ok()) {
    cancel();
    return Wrap("dial", raw.error());
  }
  TcpConnPtr tcp = *raw;
  tcp->SetKeepAlive(kDirectKeepAlive);
  auto conn = std::make_shared<TlsConn>(tcp, *tls, TlsConn::Role::kClient);
  Error err;
  {
    // The handshake ends with the dial's time limit or the caller's cancellation.
    tcp->SetDeadline(*dctx->Deadline());
    CancelHook hook(dctx, [tcp] { tcp->Close(); });
    err = conn->Handshake();
  }
  // The context can end just as the handshake succeeds, and the hook may then have closed the
  // socket, so this counts as a failure.
  if (!err && dctx->Done()) err = dctx->Err();
  if (err) {
    // The context's error says more than that of a socket closed by the hook. It has to be asked
    // before cancel(), which ends the context itself and would make every failure look like a
    // cancellation.
    if (dctx->Done()) err = dctx->Err();
    cancel();
    conn->Close();
    return Wrap("dial", err);
  }
  cancel();
  tcp->SetDeadline(kNoDeadline);
  return TlsPeer{conn, conn->PeerID()};
}

}  // namespace drovelin
