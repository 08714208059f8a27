// TCP over non-blocking sockets and poll(). Deadlines bound every wait; Close from another
// thread wakes a blocked call at once, and the descriptor is only closed once no call is inside.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "core/conn.h"
#include "core/context.h"
#include "platform/socket.h"
#include "platform/waker.h"

namespace drovelin {

// Guards a descriptor shared by one owner and blocked callers on other threads: the number
// is closed only after the last caller has left, so it cannot be reused under a poll.
class FdGuard {
 public:
  explicit FdGuard(platform::Socket fd) : fd_(fd) {}
  ~FdGuard();
  // Returns the socket and counts the caller in, or kNoSocket once closed.
  platform::Socket Enter();
  void Leave();
  // Marks closed and runs `wake` (under the lock, with the fd) so blocked callers return.
  // Returns false if it was already closed.
  template <class F>
  bool Close(F wake) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    wake(fd_);
    if (inside_ == 0) CloseFd();
    return true;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  void CloseFd();
  mutable std::mutex mu_;  // guards fd_, inside_ and closed_
  platform::Socket fd_;
  int inside_ = 0;
  bool closed_ = false;
};

class TcpConn : public Conn {
 public:
  // Takes ownership of a connected socket and makes it non-blocking.
  explicit TcpConn(platform::Socket fd);
  ~TcpConn() override;

  Result<size_t> Read(void* buf, size_t len) override;
  Error Write(const void* buf, size_t len) override;
  Error Close() override;
  void SetReadDeadline(TimePoint t) override { read_deadline_.store(t.time_since_epoch().count()); }
  void SetWriteDeadline(TimePoint t) override {
    write_deadline_.store(t.time_since_epoch().count());
  }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  bool HasInput() override;

  Error SetNoDelay(bool on);
  Error SetKeepAlive(Duration period);
  Error SetBufferSizes(int recv_bytes, int send_bytes);
  // Half-closes the sending side (the peer reads EOF).
  Error CloseWrite();

 private:
  // Where shutdown does not end a poll, Close wakes blocked calls through this.
  platform::Socket CloseWaker() const { return closer_ ? closer_->handle() : platform::kNoSocket; }

  FdGuard guard_;
  std::unique_ptr<platform::Waker> closer_;
  std::atomic<int64_t> read_deadline_{0};
  std::atomic<int64_t> write_deadline_{0};
  std::string local_;
  std::string remote_;
};

using TcpConnPtr = std::shared_ptr<TcpConn>;

// Dials "host:port" (IPv4 or IPv6, names resolved). Fails with "i/o timeout" after `timeout`
// and with the context's error when `ctx` ends first.
Result<TcpConnPtr> DialTcp(const ContextPtr& ctx, const std::string& addr, Duration timeout);

class TcpListener {
 public:
  // "host:port"; an empty host listens on every IPv4 and IPv6 address; port 0 picks one.
  static Result<std::unique_ptr<TcpListener>> Listen(const std::string& addr);
  ~TcpListener();

  // Blocks until a connection arrives, the listener is closed ("use of closed network
  // connection") or `ctx` ends (its error).
  Result<TcpConnPtr> Accept(const ContextPtr& ctx = nullptr);
  // Safe from any thread; wakes a blocked Accept.
  Error Close();
  std::string Addr() const { return addr_; }
  int Port() const { return port_; }

 private:
  explicit TcpListener(platform::Socket fd);
  FdGuard guard_;
  platform::Waker waker_;
  std::string addr_;
  int port_ = 0;
};

// Waits for `events` on fd, or for wake to become readable, until `deadline`.
// Returns revents, 0 on timeout, -1 on error (errno set).
int PollOne(platform::Socket fd, short events, platform::Socket wake, TimePoint deadline);

// Wakes a poll from another thread (see PollOne).
using Waker = platform::Waker;

}  // namespace drovelin
