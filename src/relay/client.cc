/*
 * Brings two programs together through a relay and then runs TLS between them. Connect dials and,
 * while a cancel hook is armed, sends the room frame, answers a password request and reads frames
 * until the pairing word arrives. RelayTLSHandshake is a separate step for the caller to run on
 * the paired stream. Deadlines are points in time kept on the connection, so each step sets its
 * own and the last one must be cleared before the stream is handed on.
 */
#include "relay/client.h"

#include <openssl/sha.h>

#include "core/strings.h"

namespace drovelin {

std::string RoomName(const std::string& code) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(code.data()), code.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Each byte gives its high half first: 0x3c becomes "3" and then "c", so 16 bytes make 32
    // characters.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

namespace {

// Reads the answer to a frame we sent, within the response time limit.
Result<std::string> ReadAnswer(TcpConn& conn) {
  conn.SetReadDeadline(After(kRelayResponseTimeout));
  return readFrame(conn);
}

Error SendFrame(TcpConn& conn, const std::string& payload) {
  conn.SetWriteDeadline(After(kRelayFrameWriteTimeout));
  return writeFrame(conn, payload);
}

// The answer must start with the error prefix, which both callers check first; substr throws if
// the text is shorter than the prefix.
Error RelayError(const std::string& answer) {
  return Errorf("relay error: %s", answer.substr(kErrorPrefix.size()).c_str());
}

// Joins the room; ok once the relay said "ok".
Error JoinRoom(TcpConn& conn, const std::string& room, const std::string& password) {
  if (Error err = SendFrame(conn, std::string(kRoomPrefix) + room)) {
    return Wrap("send room frame", err);
  }
  auto answer = ReadAnswer(conn);
  if (!answer.ok()) return Wrap("read response", answer.error());
  if (*answer == kAuthRequired) {
    if (password.empty()) return Errorf("relay requires password but none provided");
    if (Error err = SendFrame(conn, std::string(kAuthPrefix) + password)) {
      return Wrap("send auth", err);
    }
    // The second answer replaces the first, so both paths share the checks below. Being asked for
    // a password again ends as an unexpected response.
    answer = ReadAnswer(conn);
    if (!answer.ok()) return Wrap("read auth response", answer.error());
  }
  if (HasPrefix(*answer, kErrorPrefix)) return RelayError(*answer);
  if (*answer != kOk) return Errorf("unexpected response: %s", answer->c_str());
  return {};
}

Error WaitForPartner(TcpConn& conn, const ContextPtr& ctx) {
  while (true) {
    // Checked before each read, so a cancelled context is noticed at the latest when the current
    // wait step ends.
    if (ctx && ctx->Done()) return ctx->Err();
    conn.SetReadDeadline(After(kRelayPairWaitStep));
    auto frame = readFrame(conn);
    if (!frame.ok()) {
      if (frame.error().Is(ErrKind::kTimeout)) continue;
      return Wrap("waiting for pair", frame.error());
    }
    if (*frame == kPaired) return {};
    if (HasPrefix(*frame, kErrorPrefix)) return RelayError(*frame);
    // Anything else is the relay's own business.
  }
}

}  // namespace

Result<TcpConnPtr> Connect(const ContextPtr& ctx, const std::string& relay_addr,
                           const std::string& room, const std::string& password) {
  auto dialled = DialTcp(ctx, relay_addr, kRelayDialTimeout);
  if (!dialled.ok()) return Wrapf(dialled.error(), "dial relay %s", relay_addr.c_str());
  TcpConnPtr conn = *dialled;
  IgnoreError(conn->SetKeepAlive(kRelayKeepAlive), "tuning only; the connection works without it");
  IgnoreError(conn->SetBufferSizes(kRelaySocketBuffer, kRelaySocketBuffer),
              "tuning only; the connection works without it");
  // Declared outside the block so that the hook is gone before the result is judged and the stream
  // handed on.
  Error err;
  {
    // Cancellation closes the socket, so a wait of any length ends at once.
    CancelHook hook(ctx,
                    [conn] { IgnoreError(conn->Close(), "closing only wakes the blocked wait"); });
    err = JoinRoom(*conn, room, password);
    if (!err) err = WaitForPartner(*conn, ctx);
    if (!err && ctx && ctx->Done()) err = ctx->Err();  // paired, but closed by the hook
  }
  if (err) {
    IgnoreError(conn->Close(), "the attempt already failed; closing only frees the socket");
    // A cancelled wait fails with whatever the closed socket reports; the caller gets the
    // context's error instead.
    if (ctx && ctx->Done()) return ctx->Err();
    return err;
  }
  // Drops the deadlines left by the last frame read and write, which would otherwise cut off the
  // transfer.
  conn->SetDeadline(kNoDeadline);
  return conn;
}

Result<TlsConnPtr> RelayTLSHandshake(const ConnPtr& paired, const Certificate& cert,
                                     TlsConn::Role role) {
  auto config = NewTLSConfig(cert);
  if (!config.ok()) {
    IgnoreError(paired->Close(), "the attempt already failed; closing only frees the socket");
    return Wrap("relay TLS handshake", config.error());
  }
  // Set on the underlying stream, so one 30-second limit covers the whole handshake, however many
  // reads and writes it takes.
  paired->SetDeadline(After(kRelayTLSHandshakeTimeout));
  auto tls = std::make_shared<TlsConn>(paired, *config, role);
  if (Error err = tls->Handshake()) {
    IgnoreError(tls->Close(), "the attempt already failed; closing only frees the socket");
    return Wrap("relay TLS handshake", err);
  }
  paired->SetDeadline(kNoDeadline);
  return tls;
}

}  // namespace drovelin
