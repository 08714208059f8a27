// The one set of TLS settings used on every path, and a TLS stream that runs over any Conn
// (a TCP socket or a paired relay stream), so the inner stream's deadlines and Close govern it.
#pragma once

#include <openssl/ssl.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/conn.h"
#include "crypto/certificate.h"
#include "protocol/device_id.h"

namespace drovelin {

inline constexpr const char* kAlpnProtocol = "bep/1.0";
// Our own protocol: "bep/1.0" plus the pairing-code proof before the manifest. Offered first;
// a peer that knows only "bep/1.0" still gets that.
inline constexpr const char* kAlpnCodeProof = "drovelin/2";
// TLS 1.2 suites, most preferred first; TLS 1.3 keeps the library's own suites.
inline constexpr const char* kTls12CipherSuites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384";

// Shared, immutable settings for both ends: the device certificate as the only certificate,
// ALPN "bep/1.0", TLS 1.2 at least, peer certificates requested but never verified.
class TlsConfig {
 public:
  explicit TlsConfig(SSL_CTX* ctx) : ctx_(ctx) {}
  ~TlsConfig() { SSL_CTX_free(ctx_); }
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;
  SSL_CTX* ctx() const { return ctx_; }

 private:
  SSL_CTX* ctx_;
};
using TlsConfigPtr = std::shared_ptr<const TlsConfig>;

// Which application protocols an end offers (client) or accepts (server).
enum class AlpnOffer {
  kBepOnly,       // "bep/1.0" alone: what an end without a pairing code can honour
  kWithCodeProof  // "drovelin/2" first, then "bep/1.0"
};

// A certificate with an empty chain gives settings that present no certificate.
Result<TlsConfigPtr> NewTLSConfig(const Certificate& cert, AlpnOffer offer = AlpnOffer::kBepOnly);

// TLS over an inner stream. Read and Write may run on two threads at once, and Close may come
// from a third: it closes the inner stream, which wakes whatever is blocked there.
class TlsConn : public Conn {
 public:
  enum class Role { kClient, kServer };
  TlsConn(ConnPtr inner, TlsConfigPtr config, Role role);
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // Runs the handshake under the inner stream's current deadlines. Errors read "tls: ..."
  // or are the inner stream's own.
  Error Handshake();
  // The SHA-256 of the first certificate the peer presented; empty when it presented none.
  DeviceID PeerID() const;
  bool PeerPresentedCertificate() const;
  // Negotiated facts, for diagnostics and tests.
  std::string AlpnProtocol() const;
  std::string CipherName() const;
  std::string Version() const;
  // Keying material from the finished handshake (RFC 5705 / RFC 8446 §7.5), no context value.
  // Both ends of one TLS session get the same bytes for the same label; two sessions never do.
  Result<std::vector<uint8_t>> ExportKeyingMaterial(const std::string& label, size_t length) const;

  Result<size_t> Read(void* buf, size_t len) override;
  Error Write(const void* buf, size_t len) override;
  Error Close() override;
  void SetReadDeadline(TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { inner_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  bool HasInput() override;

  // The stream TLS runs over (for socket tuning such as buffer sizes).
  const ConnPtr& inner() const { return inner_; }

  // Internal: the BIO callbacks reach the buffers through these.
  struct Buffers;

 private:
  Error FillFromInner();
  Error SslError(int ret, const char* op);
  // Sends everything SSL has produced so far. Call with ssl_mu_ held through `lock`;
  // it is released while the inner stream is written.
  Error FlushLocked(std::unique_lock<std::mutex>& lock);
  void SendCloseNotify();

  ConnPtr inner_;
  TlsConfigPtr config_;
  SSL* ssl_ = nullptr;
  std::unique_ptr<Buffers> bufs_;

  mutable std::mutex ssl_mu_;  // guards ssl_, bufs_ and the fields below
  std::condition_variable flush_cv_;
  bool flushing_ = false;  // one thread at a time sends SSL's output, in order
  Error write_err_;        // sticky: a broken write leaves a partial record behind
  Error read_err_;         // sticky: a record that failed to decrypt ends the stream
  bool closed_ = false;
  bool handshake_done_ = false;

  std::mutex read_mu_;   // one reader at a time
  std::mutex write_mu_;  // one writer at a time, so two Writes never interleave
  std::vector<uint8_t> scratch_;
};

using TlsConnPtr = std::shared_ptr<TlsConn>;

}  // namespace drovelin
