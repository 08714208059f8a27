/*
 * Tunes the TCP socket beneath a session's connection, carries the closing notices, and formats
 * paths, errors and log lines. Tuning first looks through the wrappers for the socket. Notices and
 * ordinary writes share one lock, and the waits for a notice or its reason are bounded by
 * deadlines.
 */
#include "transfer/session_util.h"

#include <cstdarg>
#include <cstdio>

#include "core/strings.h"
#include "core/tcp.h"
#include "crypto/tls.h"
#include "protocol/messages.h"
#include "transfer/conn_type.h"

namespace drovelin {
namespace {

constexpr Duration kKeepAlivePeriod = seconds(30);
constexpr int kSocketBufferBytes = 4 << 20;
// Counts connections looked at: a UnifiedConn over TLS over TCP uses three, and a socket below
// four wrappers is not found.
constexpr int kMaxUnwrapDepth = 4;

}  // namespace

// The result is a borrowed pointer, valid only while the caller keeps `conn` alive.
TcpConn* UnderlyingTcp(Conn* conn) {
  for (int depth = 0; conn && depth < kMaxUnwrapDepth; ++depth) {
    if (auto* tcp = dynamic_cast<TcpConn*>(conn)) return tcp;
    if (auto* unified = dynamic_cast<UnifiedConn*>(conn)) {
      conn = unified->stream().get();
    } else if (auto* tls = dynamic_cast<TlsConn*>(conn)) {
      conn = tls->inner().get();
    } else {
      return nullptr;
    }
  }
  return nullptr;
}

void OptimizeTCPConn(const ConnPtr& conn) {
  TcpConn* tcp = UnderlyingTcp(conn.get());
  if (!tcp) return;
  tcp->SetKeepAlive(kKeepAlivePeriod);
  tcp->SetNoDelay(true);
  tcp->SetBufferSizes(kSocketBufferBytes, kSocketBufferBytes);
}

void notifyPeerDisconnect(const ConnPtr& conn, const std::string& text) {
  if (!conn) return;
  conn->SetWriteDeadline(After(kNoticeTimeout));
  WriteError(*conn, ErrorMsg{kErrorCodeCancelled, text});
}

Error SessionConn::Write(const void* buf, size_t len) {
  std::lock_guard lock(write_mu_);
  return inner_->Write(buf, len);
}

bool SessionConn::Notify(uint8_t code, const std::string& text) {
  std::unique_lock lock(write_mu_, std::defer_lock);
  // Waiting for the lock and writing are bounded separately, by two seconds each.
  if (!lock.try_lock_for(kNoticeTimeout) || notified_) return false;
  notified_ = true;
  // Set only with the lock held, so it does not shorten a write in progress. It stays in force, so
  // a later write needs its own deadline.
  inner_->SetWriteDeadline(After(kNoticeTimeout));
  return !WriteError(*inner_, ErrorMsg{code, text});
}

void LingerBeforeClose(Conn& conn) {
  const TimePoint until = After(kLingerTimeout);
  conn.SetReadDeadline(until);
  uint8_t scratch[64 * 1024];
  // The read deadline ends the wait for a silent peer; this check ends it for one that keeps
  // sending.
  while (Clock::now() < until) {
    if (!conn.Read(scratch, sizeof scratch).ok()) return;
  }
}

Error PeerReasonAfterWriteFailure(Reader& r, Conn& conn, const Error& write_err) {
  // Only a peer that went away can have left a reason behind.
  if (!write_err.Is(ErrKind::kReset) && !write_err.Is(ErrKind::kEof) &&
      !write_err.Is(ErrKind::kUnexpectedEof)) {
    return write_err;
  }
  conn.SetReadDeadline(After(kPendingNoticeTimeout));
  // Whatever the peer sent before its notice is read past.
  uint8_t scratch[16 * 1024];
  for (int i = 0; i < 1024; ++i) {
    auto type = ReadU8(r);
    if (!type.ok()) return write_err;
    if (*type == kMsgError) {
      auto msg = ReadError(r);
      return msg.ok() ? PeerError(*msg) : write_err;
    }
    if (*type == kMsgChunkAck || *type == kMsgFileAck) {
      if (!ReadFull(r, scratch, *type == kMsgChunkAck ? 8 : 9).ok()) return write_err;
      continue;
    }
    return write_err;
  }
  return write_err;
}

Error PathError(const char* op, const std::string& path, int errnum) {
  Error e = Error::FromErrno(errnum);
  return {e.kind(), Sprintf("%s %s: %s", op, path.c_str(), e.message().c_str())};
}

// "/srv" and "a/b" give "/srv/a/b", while "/" and "a" give "/a" with no doubled slash.
std::string JoinLocal(const std::string& folder, const std::string& rel) {
  if (folder.empty()) return rel;
  if (rel.empty()) return folder;
  if (folder.back() == '/') return folder + rel;
  return folder + "/" + rel;
}

// A callback gets the line without a newline; standard output gets one added and is flushed at
// once.
void EmitLog(const LogFn& fn, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = VSprintf(fmt, ap);
  va_end(ap);
  if (fn) {
    fn(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

// 3 of 4 gives 75 and 5 of 4 gives 100; a total of zero counts as complete, which also avoids the
// division.
double PercentOf(int64_t done, int64_t total) {
  if (total <= 0) return 100.0;
  double p = static_cast<double>(done) * 100.0 / static_cast<double>(total);
  return p > 100.0 ? 100.0 : p;
}

}  // namespace drovelin
