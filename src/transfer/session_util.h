// Pieces both session ends share: socket tuning, the cancel notice, time limits, local paths
// and log formatting.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/conn.h"
#include "core/context.h"
#include "core/error.h"

namespace drovelin {

class TcpConn;

// Time limits of one session step.
inline constexpr Duration kStepTimeout = seconds(180);
inline constexpr Duration kManifestAckTimeout = seconds(300);
inline constexpr Duration kManifestReadTimeout = seconds(300);
inline constexpr Duration kTransferAckTimeout = seconds(120);
inline constexpr Duration kNoticeTimeout = seconds(2);
inline constexpr Duration kLingerTimeout = seconds(2);
inline constexpr Duration kPendingNoticeTimeout = seconds(1);

inline constexpr double kMiB = 1048576.0;

// Small files travel in batches; these bound one run of them.
inline constexpr int64_t kSmallFileLimit = 65536;
inline constexpr size_t kMaxBatchEntries = 500;
inline constexpr int64_t kMaxBatchBytes = 4 << 20;

// Keep-alive 30 s, no-delay and 4 MiB buffers on the TCP socket under `conn`; other kinds of
// connection are left alone and errors are ignored.
void OptimizeTCPConn(const ConnPtr& conn);

// The TCP stream under a connection (through UnifiedConn and TLS), or nullptr.
TcpConn* UnderlyingTcp(Conn* conn);

// Tells the peer, within two seconds, that this end is ending the session; failures ignored.
void notifyPeerDisconnect(const ConnPtr& conn, const std::string& text);

// The connection one session runs on. Each Write leaves whole under a lock, so that another
// task (a cancel) can put an Error message between two session messages, never inside one.
// Every session message goes out in a single Write.
class SessionConn : public Conn {
 public:
  explicit SessionConn(ConnPtr inner) : inner_(std::move(inner)) {}

  Result<size_t> Read(void* buf, size_t len) override { return inner_->Read(buf, len); }
  Error Write(const void* buf, size_t len) override;
  Error Close() override { return inner_->Close(); }
  void SetReadDeadline(TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { inner_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  const ConnPtr& inner() const { return inner_; }

  // Writes the Error message once per session, within two seconds; false when it could not
  // (already told, a write stuck in progress, or the write failed).
  bool Notify(uint8_t code, const std::string& text);

 private:
  ConnPtr inner_;
  std::timed_mutex write_mu_;
  bool notified_ = false;  // guarded by write_mu_
};
using SessionConnPtr = std::shared_ptr<SessionConn>;

// After this end failed and told the peer why: reads and drops what the peer still sends, for
// a short while or until it closes, so that closing does not reset the connection before
// the peer has read the reason.
void LingerBeforeClose(Conn& conn);

// After a write failed: the peer may have said why before it closed. Returns the error that
// its Error message stands for, or `write_err` when there is none to read.
Error PeerReasonAfterWriteFailure(Reader& r, Conn& conn, const Error& write_err);

// "op path: reason" for a failed system call on a path, keeping the errno's kind.
Error PathError(const char* op, const std::string& path, int errnum);

// A relative "/"-separated path joined to a local folder.
std::string JoinLocal(const std::string& folder, const std::string& rel);

// Session log lines go to the owner's callback, or to standard output without one.
using LogFn = std::function<void(const std::string&)>;
void EmitLog(const LogFn& fn, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// `done` as a percentage of `total`, at most 100.
double PercentOf(int64_t done, int64_t total);

}  // namespace drovelin
