// The client side of a relay: join the room named after the pairing code, wait for the
// partner, and run TLS over the paired stream.
#pragma once

#include <string>

#include "core/context.h"
#include "core/tcp.h"
#include "crypto/certificate.h"
#include "crypto/tls.h"
#include "relay/frame.h"

namespace drovelin {

inline constexpr Duration kRelayDialTimeout = seconds(30);
inline constexpr Duration kRelayKeepAlive = seconds(15);
inline constexpr int kRelaySocketBuffer = 1 << 20;
inline constexpr Duration kRelayFrameWriteTimeout = seconds(30);
inline constexpr Duration kRelayResponseTimeout = seconds(30);
// While waiting for the partner each read gets this long; a time-out just means "go on".
inline constexpr Duration kRelayPairWaitStep = seconds(15);
inline constexpr Duration kRelayTLSHandshakeTimeout = seconds(30);

// The first 16 bytes of SHA-256(code) as 32 lowercase hex characters; the code itself never
// reaches the relay.
std::string RoomName(const std::string& code);

// Dials the relay, joins `room` (authenticating if asked and a password is given) and waits
// for the partner. Returns the raw paired stream with no deadlines set. Cancelling `ctx`
// ends the wait at once with the context's error.
Result<TcpConnPtr> Connect(const ContextPtr& ctx, const std::string& relay_addr,
                           const std::string& room, const std::string& password);

// TLS over a paired stream: the sending program is the server, the receiving one the client.
// 30 seconds for the handshake; on failure the stream is closed and the error reads
// "relay TLS handshake: ...".
Result<TlsConnPtr> RelayTLSHandshake(const ConnPtr& paired, const Certificate& cert,
                                     TlsConn::Role role);

}  // namespace drovelin
