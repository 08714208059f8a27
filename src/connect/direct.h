// The straight TCP path between the two programs: the sender's listener with TLS and the
// receiver's dial.
#pragma once

#include <memory>
#include <string>

#include "connect/code_proof.h"
#include "core/context.h"
#include "core/tcp.h"
#include "crypto/certificate.h"
#include "crypto/tls.h"
#include "protocol/device_id.h"

namespace drovelin {

inline constexpr int kDirectPort = 23000;
inline constexpr Duration kDirectKeepAlive = seconds(5);
// Covers the TCP connect and the client handshake together.
inline constexpr Duration kDirectDialTimeout = seconds(30);
// A client that connects and never finishes the handshake is dropped after this.
inline constexpr Duration kDirectServerHandshakeTimeout = seconds(30);

// A handshaken TLS stream, the ID derived from the certificate the peer presented, and what
// the pairing-code proof established.
struct TlsPeer {
  TlsConnPtr conn;
  DeviceID peer_id;
  PeerProof proof = PeerProof::kNoCode;
};

// The server handshake and the code proof on an accepted connection, both before `deadline`.
// Ending `ctx` closes the connection. A failed handshake reads "TLS handshake: ..."; proof
// failures are ProvePairingCode's. The connection is closed on failure.
Result<TlsPeer> ServeAccepted(const TcpConnPtr& tcp, const TlsConfigPtr& tls,
                              const CodeProofPolicy& policy, TimePoint deadline,
                              const ContextPtr& ctx);

class DirectListener {
 public:
  DirectListener(std::unique_ptr<TcpListener> listener, Certificate cert, TlsConfigPtr tls,
                 ::drovelin::DeviceID device_id);
  ~DirectListener();

  int Port() const { return port; }
  ::drovelin::DeviceID DeviceID() const { return deviceID; }
  // Waits for one connection and runs the server handshake (and, with a code, the proof) on
  // it. Cancelling `ctx` closes the listener for good and returns the context's error.
  Result<TlsPeer> Accept(const ContextPtr& ctx, const CodeProofPolicy& policy = {});
  // Only the TCP accept, with the same cancellation rule; the caller runs the handshake.
  Result<TcpConnPtr> AcceptTcp(const ContextPtr& ctx);
  // The TCP accept for a caller that may wait again: cancelling `ctx` ends this wait only and
  // the listener stays open until Close().
  Result<TcpConnPtr> AcceptTcpAgainLater(const ContextPtr& ctx);
  Error Close();

 private:
  std::unique_ptr<TcpListener> listener;
  Certificate cert;
  ::drovelin::DeviceID deviceID;
  int port = 0;
  TlsConfigPtr tls_;
};

// Listens on port 23000, or on a port the system picks when 23000 cannot be bound.
Result<std::unique_ptr<DirectListener>> NewDirectListener(const Certificate& cert);

// Dials "host:port" (a "tcp://" prefix is dropped, a missing port becomes 23000) and runs the
// client handshake, and with a code the proof, all within 30 seconds. Errors read "dial: ...".
Result<TlsPeer> DirectConnect(const ContextPtr& ctx, const std::string& address,
                              const Certificate& cert, const CodeProofPolicy& policy = {});

// The address DirectConnect actually dials for `address`.
std::string NormalizeDirectAddress(const std::string& address);

}  // namespace drovelin
