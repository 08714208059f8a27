/*
 * Finds the TCP socket beneath a layered connection by peeling off wrappers one at a time, then
 * sets keep-alive, no-delay and buffer sizes on it.
 */
#include "connect/tcp_tuning.h"

#include "connect/conn_type.h"
#include "core/context.h"
#include "core/tcp.h"
#include "crypto/tls.h"

namespace drovelin {
namespace {

constexpr Duration kKeepAlivePeriod = seconds(30);
constexpr int kSocketBufferBytes = 4 << 20;
constexpr int kMaxUnwrapDepth = 4;

}  // namespace

// A UnifiedConn over TLS over TCP is resolved on the third pass. The limit of 4 allows three
// wrappers at most.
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

}  // namespace drovelin
