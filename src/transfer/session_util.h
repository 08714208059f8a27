// Pieces both session ends share: socket tuning, the cancel notice, time limits, local paths
// and log formatting.
#pragma once

#include <cstdint>
#include <functional>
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
