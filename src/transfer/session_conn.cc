/*
 * Carries the reason for ending a session from one end to the other. Ordinary writes and notices
 * share one lock; the closing end sends its notice, then drains input. The end whose write failed
 * reads past pending acknowledgements to find that notice. The acknowledgement window is also
 * chosen here, from the peer's proof.
 */
#include "transfer/session_conn.h"

#include "protocol/messages.h"

namespace drovelin {

int AckWindowFor(PeerProof proof) {
  return proof == PeerProof::kProven ? kAckWindowProven : kAckWindowOlderPeer;
}

void notifyPeerDisconnect(const ConnPtr& conn, const std::string& text) {
  if (!conn) return;
  conn->SetWriteDeadline(After(kNoticeTimeout));
  IgnoreError(WriteError(*conn, ErrorMsg{kErrorCodeCancelled, text}),
              "best effort: the connection closes next either way");
}

Error SessionConn::Write(const void* buf, size_t len) {
  std::lock_guard lock(write_mu_);
  return inner_->Write(buf, len);
}

bool SessionConn::Notify(uint8_t code, const std::string& text) {
  std::unique_lock lock(write_mu_, std::defer_lock);
  if (!lock.try_lock_for(kNoticeTimeout) || notified_) return false;
  // Set before the write, so a failed notice is not tried again.
  notified_ = true;
  inner_->SetWriteDeadline(After(kNoticeTimeout));
  // Goes to inner_ directly: Write would lock write_mu_ again, and that mutex is not recursive.
  return !WriteError(*inner_, ErrorMsg{code, text});
}

namespace {

void LingerBeforeClose(Conn& conn) {
  // One fixed end time for the whole loop, so a peer that keeps sending cannot prolong it.
  const TimePoint until = After(kLingerTimeout);
  conn.SetReadDeadline(until);
  uint8_t scratch[64 * 1024];
  while (Clock::now() < until) {
    if (!conn.Read(scratch, sizeof scratch).ok()) return;
  }
}

}  // namespace

void SessionConn::NotifyAndLinger(uint8_t code, const std::string& text) {
  std::call_once(linger_once_, [&] {
    if (Notify(code, text)) LingerBeforeClose(*this);
  });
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
  // Bounds the messages skipped, since the deadline alone does not limit input already buffered.
  for (int i = 0; i < 1024; ++i) {
    auto type = ReadU8(r);
    if (!type.ok()) return write_err;
    if (*type == kMsgError) {
      auto msg = ReadError(r);
      return msg.ok() ? PeerError(*msg) : write_err;
    }
    if (*type == kMsgChunkAck || *type == kMsgFileAck) {
      // The type byte is already consumed; this drops the remaining 8 or 9 bytes to reach the next
      // type.
      if (!ReadFull(r, scratch, *type == kMsgChunkAck ? 8 : 9).ok()) return write_err;
      continue;
    }
    return write_err;
  }
  return write_err;
}

}  // namespace drovelin
