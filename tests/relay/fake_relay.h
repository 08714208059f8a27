// A scripted relay for client tests: accepts one connection on loopback and runs a script
// against it on its own thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/tcp.h"
#include "relay/frame.h"

namespace drovelin::testing {

class FakeRelay {
 public:
  using Script = std::function<void(TcpConn& conn)>;
  explicit FakeRelay(Script script) {
    auto l = TcpListener::Listen("127.0.0.1:0");
    listener_ = std::move(l.value());
    addr_ = listener_->Addr();
    thread_ = std::jthread([this, script = std::move(script)] {
      auto c = listener_->Accept();
      if (!c.ok()) return;
      (*c)->SetDeadline(After(seconds(10)));
      script(**c);
      conn_ = *c;  // kept open until the test ends, unless the script closed it
    });
  }
  ~FakeRelay() {
    IgnoreError(listener_->Close(), "the test has its result; this only frees the port");
    Join();
    if (conn_) IgnoreError(conn_->Close(), "the script may have closed it already");
  }
  const std::string& addr() const { return addr_; }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::unique_ptr<TcpListener> listener_;
  std::string addr_;
  TcpConnPtr conn_;
  std::jthread thread_;
};

inline void Send(TcpConn& c, const std::string& payload) {
  (void)writeFrame(c, payload);
}
inline void SendRaw(TcpConn& c, const std::string& bytes) {
  (void)c.Write(bytes.data(), bytes.size());
}
inline std::string Recv(TcpConn& c) {
  auto f = readFrame(c);
  return f.ok() ? *f : "<" + f.error().message() + ">";
}

}  // namespace drovelin::testing
