// Sockets with one handle type and one error space on every platform. The BSD names for
// addresses (sockaddr_in, inet_pton, getaddrinfo, pollfd, POLLIN, ...) come from here, so the
// engine never includes a socket header of one system.
// Every call returns -1 (or kNoSocket) on failure and leaves the reason in errno; Windows
// socket codes are turned into their errno names, so callers test EAGAIN, EINPROGRESS,
// ECONNRESET... the same way everywhere.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace drovelin::platform {

#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket kNoSocket = INVALID_SOCKET;
using PollCount = ULONG;
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
using PollCount = nfds_t;
#endif

enum class Shutdown { kRead, kWrite, kBoth };

// Whether shutdown() of a socket ends a poll another thread has on it. WSAPoll (and Wine's)
// does not return for it, so such waits also watch a Waker.
#ifdef _WIN32
inline constexpr bool kShutdownWakesPoll = false;
#else
inline constexpr bool kShutdownWakesPoll = true;
#endif

// A socket that does not block and is not inherited by child processes.
Socket OpenSocket(int family, int type, int protocol);
// The next pending connection as a non-blocking, not inherited socket.
Socket AcceptSocket(Socket listener);
int CloseSocket(Socket s);
// Sockets start non-blocking; a library that wants to block gets it back with `on` false.
int SetNonBlocking(Socket s, bool on = true);

ssize_t Recv(Socket s, void* buf, size_t len);
// Never raises SIGPIPE; a closed peer is EPIPE or ECONNRESET.
ssize_t Send(Socket s, const void* buf, size_t len);
ssize_t SendTo(Socket s, const void* buf, size_t len, const sockaddr* to, socklen_t to_len);
ssize_t RecvFrom(Socket s, void* buf, size_t len, sockaddr* from, socklen_t* from_len);

// A non-blocking connect that has not finished yet fails with EINPROGRESS.
int Connect(Socket s, const sockaddr* addr, socklen_t len);
int Bind(Socket s, const sockaddr* addr, socklen_t len);
int Listen(Socket s, int backlog);
int ShutdownSocket(Socket s, Shutdown how);
int SetOption(Socket s, int level, int name, const void* value, socklen_t len);
int SetIntOption(Socket s, int level, int name, int value);
// The outcome of a finished non-blocking connect: 0 or an errno value.
int PendingError(Socket s);
// Keep-alive probes after `seconds` idle, then every `seconds`.
int SetKeepAlive(Socket s, int seconds);

// Joins the IPv4 multicast `group` on the interface with this index (0: the system's choice).
int JoinMulticastV4(Socket s, const in_addr& group, int ifindex);

// poll() on sockets (WSAPoll on Windows).
int Poll(pollfd* fds, PollCount n, int timeout_ms);

// The lower-case text for an errno value set by these calls, e.g. "connection refused".
std::string ErrorText(int errnum);

}  // namespace drovelin::platform
