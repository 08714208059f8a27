// Socket options for the TCP stream under a session's connection.
#pragma once

#include "core/conn.h"

namespace drovelin {

class TcpConn;

// Keep-alive 30 s, no-delay and 4 MiB buffers on the TCP socket under `conn`; other kinds of
// connection are left alone and errors are ignored.
void OptimizeTCPConn(const ConnPtr& conn);

// The TCP stream under a connection (through UnifiedConn and TLS), or nullptr.
TcpConn* UnderlyingTcp(Conn* conn);

}  // namespace drovelin
