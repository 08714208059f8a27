// The connection one session runs on, the notices both ends send on it, and their time limits.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "connect/conn_type.h"
#include "core/conn.h"
#include "core/context.h"
#include "core/error.h"
#include "transfer/session_limits.h"

namespace drovelin {

// How many ChunkAcks the sender may be owed on a connection whose peer established `proof`.
int AckWindowFor(PeerProof proof);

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
  bool HasInput() override { return inner_->HasInput(); }
  const ConnPtr& inner() const { return inner_; }

  // Writes the Error message once per session, within two seconds; false when it could not
  // (already told, a write stuck in progress, or the write failed).
  bool Notify(uint8_t code, const std::string& text);
  // Notify, then reads and drops what the peer still sends, for two seconds at most or until
  // it closes: closing with its bytes unread would reset the connection, and the reset drops
  // whatever this end had not sent yet, the notice included. Once per session; a second
  // caller waits until the first is done.
  void NotifyAndLinger(uint8_t code, const std::string& text);

 private:
  ConnPtr inner_;
  std::timed_mutex write_mu_;
  bool notified_ = false;  // guarded by write_mu_
  std::once_flag linger_once_;
};
using SessionConnPtr = std::shared_ptr<SessionConn>;

// After a write failed: the peer may have said why before it closed. Returns the error that
// its Error message stands for, or `write_err` when there is none to read.
Error PeerReasonAfterWriteFailure(Reader& r, Conn& conn, const Error& write_err);

}  // namespace drovelin
