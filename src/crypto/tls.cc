#include "crypto/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "core/strings.h"

namespace drovelin {
namespace {

// Read ahead in large chunks so that one syscall serves many 16 KiB records.
constexpr size_t kReadAhead = 256 * 1024;
// Encrypt up to this much per inner Write: several records go out in one syscall.
constexpr size_t kWriteChunk = 1024 * 1024;
// ALPN wire form: a length byte, then the name; in order of preference.
constexpr unsigned char kAlpnWire[] = {7, 'b', 'e', 'p', '/', '1', '.', '0'};
constexpr unsigned char kAlpnWireWithProof[] = {10,  'd', 'r', 'o', 'v', 'e', 'l', 'i', 'n', '/',
                                                '2', 7,   'b', 'e', 'p', '/', '1', '.', '0'};

struct AlpnList {
  const unsigned char* wire;
  unsigned int len;
};
constexpr AlpnList kBepOnlyList{kAlpnWire, sizeof kAlpnWire};
constexpr AlpnList kWithProofList{kAlpnWireWithProof, sizeof kAlpnWireWithProof};

int AcceptAnyCertificate(int /*preverify_ok*/, X509_STORE_CTX* /*ctx*/) {
  return 1;
}

// The first of our protocols, in our order, that the client offers.
int SelectAlpn(SSL* /*ssl*/, const unsigned char** out, unsigned char* outlen,
               const unsigned char* in, unsigned int inlen, void* arg) {
  const auto* ours = static_cast<const AlpnList*>(arg);
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, ours->wire, ours->len, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;  // a peer without our protocol is still served
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// The most recent OpenSSL error as "tls: reason"; clears the thread's error queue.
Error LastSslError(const char* fallback) {
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  const char* reason = last ? ERR_reason_error_string(last) : nullptr;
  if (reason) return Errorf("tls: %s", reason);
  if (last) return Errorf("tls: error %lu", last);
  return Errorf("tls: %s", fallback);
}

}  // namespace

// What the BIO reads from (bytes received from the inner stream) and writes to (bytes
// waiting to be sent). Guarded by TlsConn::ssl_mu_.
struct TlsConn::Buffers {
  std::vector<uint8_t> in;  // unread bytes are [in_pos, in_end); the vector's size is capacity
  size_t in_pos = 0;
  size_t in_end = 0;
  std::vector<uint8_t> out;
  // The flusher sends from here while `out` takes new records; both keep their capacity, so
  // large writes do not allocate (and fault in) fresh memory every time.
  std::vector<uint8_t> sending;

  size_t InLeft() const { return in_end - in_pos; }
  // Takes the first `n` bytes of `filled` as the next input and leaves it a buffer to read into.
  // SSL reads all it is given before it asks for more, so the buffers usually trade places
  // without a copy.
  void Take(std::vector<uint8_t>& filled, size_t n) {
    if (InLeft() == 0) {
      std::swap(in, filled);
      in_pos = 0;
      in_end = n;
      return;
    }
    const size_t left = InLeft();
    std::memmove(in.data(), in.data() + in_pos, left);
    if (in.size() < left + n) in.resize(left + n);
    std::memcpy(in.data() + left, filled.data(), n);
    in_pos = 0;
    in_end = left + n;
  }
};

namespace {

int BioWrite(BIO* bio, const char* data, size_t len, size_t* written) {
  auto* b = static_cast<TlsConn::Buffers*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  auto* p = reinterpret_cast<const uint8_t*>(data);
  b->out.insert(b->out.end(), p, p + len);
  *written = len;
  return 1;
}

int BioRead(BIO* bio, char* data, size_t len, size_t* readbytes) {
  auto* b = static_cast<TlsConn::Buffers*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  size_t n = std::min(len, b->InLeft());
  if (n == 0) {
    BIO_set_retry_read(bio);
    return 0;
  }
  std::memcpy(data, b->in.data() + b->in_pos, n);
  b->in_pos += n;
  *readbytes = n;
  return 1;
}

long BioCtrl(BIO* /*bio*/, int cmd, long /*num*/, void* /*ptr*/) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* ConnBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "drovelin conn");
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

Error UseCertificate(SSL_CTX* ctx, const Certificate& cert) {
  for (size_t i = 0; i < cert.chain.size(); ++i) {
    const unsigned char* p = cert.chain[i].data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.chain[i].size()));
    if (!x) return LastSslError("bad certificate");
    int ok = i == 0 ? SSL_CTX_use_certificate(ctx, x) : SSL_CTX_add1_chain_cert(ctx, x);
    X509_free(x);
    if (ok != 1) return LastSslError("bad certificate");
  }
  if (SSL_CTX_use_PrivateKey(ctx, cert.key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return LastSslError("private key does not match certificate");
  }
  return {};
}

}  // namespace

Result<TlsConfigPtr> NewTLSConfig(const Certificate& cert, AlpnOffer offer) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (!ctx) return LastSslError("cannot create context");
  auto config = std::make_shared<TlsConfig>(ctx);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(ctx, kTls12CipherSuites) != 1) return LastSslError("no cipher");
  // The suite order above is ours to keep, whatever order the peer lists them in.
  SSL_CTX_set_options(
      ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // Sessions are never resumed: each connection is one transfer.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  // Request the peer's certificate (clients send it only when asked), accept whatever comes.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, AcceptAnyCertificate);
  const AlpnList* ours = offer == AlpnOffer::kWithCodeProof ? &kWithProofList : &kBepOnlyList;
  if (SSL_CTX_set_alpn_protos(ctx, ours->wire, ours->len) != 0) {
    return LastSslError("cannot set ALPN");
  }
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, const_cast<AlpnList*>(ours));
  if (!cert.chain.empty()) {
    if (Error err = UseCertificate(ctx, cert)) return err;
  }
  return TlsConfigPtr(config);
}

TlsConn::TlsConn(ConnPtr inner, TlsConfigPtr config, Role role)
    : inner_(std::move(inner)), config_(std::move(config)), bufs_(std::make_unique<Buffers>()) {
  ssl_ = SSL_new(config_->ctx());
  BIO* bio = BIO_new(ConnBioMethod());
  BIO_set_data(bio, bufs_.get());
  SSL_set_bio(ssl_, bio, bio);
  if (role == Role::kServer) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
  }
}

TlsConn::~TlsConn() {
  IgnoreError(Close(), "teardown: nobody is left to tell");
  SSL_free(ssl_);
}

Error TlsConn::SslError(int ret, const char* op) {
  int code = SSL_get_error(ssl_, ret);
  if (code == SSL_ERROR_ZERO_RETURN) return Error::Eof();
  return LastSslError(op);
}

Error TlsConn::FlushLocked(std::unique_lock<std::mutex>& lock) {
  flush_cv_.wait(lock, [this] { return !flushing_; });
  flushing_ = true;
  std::vector<uint8_t>& chunk = bufs_->sending;  // only the flusher touches it
  while (!bufs_->out.empty() && !write_err_) {
    chunk.swap(bufs_->out);
    lock.unlock();
    Error err = inner_->Write(chunk.data(), chunk.size());
    lock.lock();
    if (err) write_err_ = err;
    chunk.clear();
  }
  if (write_err_) bufs_->out.clear();
  flushing_ = false;
  flush_cv_.notify_all();
  return write_err_;
}

Error TlsConn::FillFromInner() {
  if (scratch_.size() < kReadAhead) scratch_.resize(kReadAhead);
  auto n = inner_->Read(scratch_.data(), kReadAhead);
  std::lock_guard lock(ssl_mu_);
  if (!n.ok()) {
    // The stream ending inside a record is a cut, not an end.
    if (n.error().Is(ErrKind::kEof) && bufs_->InLeft() > 0) return Error::UnexpectedEof();
    return n.error();
  }
  bufs_->Take(scratch_, *n);
  return {};
}

Error TlsConn::Handshake() {
  std::lock_guard read_lock(read_mu_);
  std::lock_guard write_lock(write_mu_);
  while (true) {
    std::unique_lock lock(ssl_mu_);
    if (closed_) return Error::Closed();
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    Error ssl_err;
    bool want_read = false;
    if (r != 1) {
      want_read = SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ;
      if (!want_read) ssl_err = SslError(r, "handshake failure");
    }
    // Send what the handshake produced, an alert included, before reporting anything.
    Error flush_err = FlushLocked(lock);
    if (ssl_err) return ssl_err;
    if (flush_err) return flush_err;
    if (r == 1) {
      handshake_done_ = true;
      return {};
    }
    lock.unlock();
    if (Error err = FillFromInner()) return err;
  }
}

Result<size_t> TlsConn::Read(void* buf, size_t len) {
  if (len == 0) return size_t{0};
  std::lock_guard read_lock(read_mu_);
  auto* p = static_cast<uint8_t*>(buf);
  while (true) {
    std::unique_lock lock(ssl_mu_);
    if (closed_) return Error::Closed();
    if (read_err_) return read_err_;
    // Hand out everything that can be decrypted without waiting.
    size_t total = 0;
    int code = SSL_ERROR_NONE;
    Error ssl_err;
    ERR_clear_error();
    while (total < len) {
      size_t got = 0;
      int r = SSL_read_ex(ssl_, p + total, len - total, &got);
      if (r == 1) {
        total += got;
        continue;
      }
      code = SSL_get_error(ssl_, r);
      if (code != SSL_ERROR_WANT_READ) ssl_err = SslError(r, "read failure");
      break;
    }
    // A reply SSL produced while reading (a key update) goes out now unless a writer is
    // already sending, in which case that writer sends it too.
    if (!bufs_->out.empty() && !flushing_) {
      IgnoreError(FlushLocked(lock),
                  "a failed flush stays in write_err_, which the next Write reports");
    }
    if (ssl_err && !ssl_err.Is(ErrKind::kEof)) read_err_ = ssl_err;
    if (total > 0) return total;
    if (ssl_err) return ssl_err;
    lock.unlock();
    if (Error err = FillFromInner()) return err;
  }
}

bool TlsConn::HasInput() {
  {
    std::lock_guard lock(ssl_mu_);
    if (closed_) return false;
    if (SSL_has_pending(ssl_) || bufs_->in_end > bufs_->in_pos) return true;
  }
  return inner_->HasInput();
}

Error TlsConn::Write(const void* buf, size_t len) {
  std::lock_guard write_lock(write_mu_);
  auto* p = static_cast<const uint8_t*>(buf);
  while (true) {
    std::unique_lock lock(ssl_mu_);
    if (closed_) return Error::Closed();
    if (write_err_) return write_err_;
    if (len == 0) return {};
    size_t n = std::min(len, kWriteChunk);
    size_t written = 0;
    ERR_clear_error();
    int r = SSL_write_ex(ssl_, p, n, &written);
    if (r != 1) return write_err_ = SslError(r, "write failure");
    p += written;
    len -= written;
    if (Error err = FlushLocked(lock)) return err;
  }
}

void TlsConn::SendCloseNotify() {
  std::unique_lock lock(ssl_mu_);
  if (!handshake_done_ || flushing_ || write_err_) return;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
  // Only if it leaves without waiting: Close must not block on a stalled peer.
  inner_->SetWriteDeadline(Clock::now());
  IgnoreError(FlushLocked(lock), "close_notify is best effort; the connection closes either way");
}

Error TlsConn::Close() {
  {
    std::lock_guard lock(ssl_mu_);
    if (closed_) return Error::Closed();
  }
  SendCloseNotify();
  {
    std::lock_guard lock(ssl_mu_);
    closed_ = true;
  }
  IgnoreError(inner_->Close(),
              "the TLS side is closed; the transport's own close has nobody to tell");
  return {};
}

DeviceID TlsConn::PeerID() const {
  std::lock_guard lock(ssl_mu_);
  X509* peer = SSL_get0_peer_certificate(ssl_);
  if (!peer) return DeviceID();
  unsigned char* der = nullptr;
  int n = i2d_X509(peer, &der);
  if (n <= 0) return DeviceID();
  DeviceID id = DeviceIDFromBytes(der, static_cast<size_t>(n));
  OPENSSL_free(der);
  return id;
}

bool TlsConn::PeerPresentedCertificate() const {
  std::lock_guard lock(ssl_mu_);
  return SSL_get0_peer_certificate(ssl_) != nullptr;
}

std::string TlsConn::AlpnProtocol() const {
  std::lock_guard lock(ssl_mu_);
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl_, &data, &len);
  return std::string(reinterpret_cast<const char*>(data), len);
}

std::string TlsConn::CipherName() const {
  std::lock_guard lock(ssl_mu_);
  const char* name = SSL_get_cipher_name(ssl_);
  return name ? name : "";
}

std::string TlsConn::Version() const {
  std::lock_guard lock(ssl_mu_);
  return SSL_get_version(ssl_);
}

Result<std::vector<uint8_t>> TlsConn::ExportKeyingMaterial(const std::string& label,
                                                           size_t length) const {
  std::lock_guard lock(ssl_mu_);
  if (!handshake_done_) return Errorf("tls: export keying material before the handshake");
  std::vector<uint8_t> out(length);
  if (SSL_export_keying_material(ssl_, out.data(), out.size(), label.data(), label.size(), nullptr,
                                 0, 0) != 1) {
    ERR_clear_error();
    return Errorf("tls: export keying material failed");
  }
  return out;
}

}  // namespace drovelin
