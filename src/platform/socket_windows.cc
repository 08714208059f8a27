// winsock2.h (through socket.h) must come before mstcpip.h.
#include "platform/socket.h"

#include <mstcpip.h>

#include <cerrno>
#include <cstring>

#include "platform/windows_text.h"

namespace drovelin::platform {
namespace {

// Winsock needs starting once per process before any socket or name lookup; this file is
// linked into every program that uses a socket, so a static object does it before main.
struct WinsockStart {
  WinsockStart() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~WinsockStart() { WSACleanup(); }
} winsock_start;

// The errno name of a Winsock code; codes without one pass through and keep their system text.
int ErrnoFromWsa(int code) {
  switch (code) {
    case WSAEWOULDBLOCK:
      return EWOULDBLOCK;
    case WSAEINPROGRESS:
      return EINPROGRESS;
    case WSAEALREADY:
      return EALREADY;
    case WSAEINTR:
      return EINTR;
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAENOTCONN:
      return ENOTCONN;
    case WSAESHUTDOWN:
      return EPIPE;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAENETDOWN:
      return ENETDOWN;
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    case WSAEAFNOSUPPORT:
      return EAFNOSUPPORT;
    case WSAEMSGSIZE:
      return EMSGSIZE;
    case WSAENOTSOCK:
      return ENOTSOCK;
    case WSAEBADF:
      return EBADF;
    case WSAEINVAL:
      return EINVAL;
    case WSAEACCES:
      return EACCES;
    case WSAEMFILE:
      return EMFILE;
    case WSAENOBUFS:
      return ENOBUFS;
    default:
      return code;
  }
}

// Every failing call below goes through here, so errno always carries the reason.
template <class T>
T Failed(T value) {
  errno = ErrnoFromWsa(WSAGetLastError());
  return value;
}

int Checked(int r) {
  return r == SOCKET_ERROR ? Failed(-1) : r;
}

ssize_t Sized(int n) {
  return n == SOCKET_ERROR ? Failed<ssize_t>(-1) : n;
}

int Chunk(size_t len) {
  return len > 0x40000000 ? 0x40000000 : static_cast<int>(len);
}

}  // namespace

Socket OpenSocket(int family, int type, int protocol) {
  Socket s = WSASocketW(family, type, protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Failed(kNoSocket);
  if (SetNonBlocking(s) != 0) {
    int saved = errno;
    closesocket(s);
    errno = saved;
    return kNoSocket;
  }
  return s;
}

Socket AcceptSocket(Socket listener) {
  Socket s = ::accept(listener, nullptr, nullptr);
  if (s == INVALID_SOCKET) return Failed(kNoSocket);
  // An accepted socket inherits non-blocking mode from its listener; set it anyway.
  if (SetNonBlocking(s) != 0) {
    int saved = errno;
    closesocket(s);
    errno = saved;
    return kNoSocket;
  }
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return s;
}

int CloseSocket(Socket s) {
  return Checked(closesocket(s));
}

int SetNonBlocking(Socket s, bool on) {
  u_long mode = on ? 1 : 0;
  return Checked(ioctlsocket(s, FIONBIO, &mode));
}

ssize_t Recv(Socket s, void* buf, size_t len) {
  return Sized(::recv(s, static_cast<char*>(buf), Chunk(len), 0));
}

ssize_t Send(Socket s, const void* buf, size_t len) {
  return Sized(::send(s, static_cast<const char*>(buf), Chunk(len), 0));
}

ssize_t SendTo(Socket s, const void* buf, size_t len, const sockaddr* to, socklen_t to_len) {
  return Sized(::sendto(s, static_cast<const char*>(buf), Chunk(len), 0, to, to_len));
}

ssize_t RecvFrom(Socket s, void* buf, size_t len, sockaddr* from, socklen_t* from_len) {
  int n = ::recvfrom(s, static_cast<char*>(buf), Chunk(len), 0, from, from_len);
  // A datagram larger than the buffer arrives cut, as on Linux.
  if (n == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE) return static_cast<ssize_t>(len);
  // A port-unreachable reply to an earlier send is not an error of this receive.
  if (n == SOCKET_ERROR && WSAGetLastError() == WSAECONNRESET) {
    errno = EWOULDBLOCK;
    return -1;
  }
  return Sized(n);
}

int Connect(Socket s, const sockaddr* addr, socklen_t len) {
  if (::connect(s, addr, len) == 0) return 0;
  int code = WSAGetLastError();
  errno = code == WSAEWOULDBLOCK ? EINPROGRESS : ErrnoFromWsa(code);
  return -1;
}

int Bind(Socket s, const sockaddr* addr, socklen_t len) {
  return Checked(::bind(s, addr, len));
}
int Listen(Socket s, int backlog) {
  return Checked(::listen(s, backlog));
}

int ShutdownSocket(Socket s, Shutdown how) {
  int h = how == Shutdown::kRead ? SD_RECEIVE : how == Shutdown::kWrite ? SD_SEND : SD_BOTH;
  return Checked(::shutdown(s, h));
}

int SetOption(Socket s, int level, int name, const void* value, socklen_t len) {
  return Checked(::setsockopt(s, level, name, static_cast<const char*>(value), len));
}

int SetIntOption(Socket s, int level, int name, int value) {
  return SetOption(s, level, name, &value, sizeof value);
}

int PendingError(Socket s) {
  int soerr = 0;
  int len = sizeof soerr;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len) != 0) {
    return ErrnoFromWsa(WSAGetLastError());
  }
  return soerr == 0 ? 0 : ErrnoFromWsa(soerr);
}

int SetKeepAlive(Socket s, int seconds) {
  tcp_keepalive ka{};
  ka.onoff = 1;
  ka.keepalivetime = static_cast<ULONG>(seconds) * 1000;
  ka.keepaliveinterval = static_cast<ULONG>(seconds) * 1000;
  DWORD returned = 0;
  return Checked(
      WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr));
}

int JoinMulticastV4(Socket s, const in_addr& group, int ifindex) {
  ip_mreq req{};
  req.imr_multiaddr = group;
  // An interface index goes in the 0.0.0.0/8 form Windows reads as an index.
  req.imr_interface.s_addr = htonl(static_cast<u_long>(ifindex));
  return SetOption(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req);
}

int Poll(pollfd* fds, PollCount n, int timeout_ms) {
  return Checked(WSAPoll(fds, n, timeout_ms));
}

std::string ErrorText(int errnum) {
  // The POSIX names MinGW adds have no text in the C runtime; these are the ones sockets give.
  switch (errnum) {
    case EWOULDBLOCK:
      return "resource temporarily unavailable";
    case EINPROGRESS:
      return "operation now in progress";
    case EALREADY:
      return "operation already in progress";
    case ECONNRESET:
      return "connection reset by peer";
    case ECONNABORTED:
      return "software caused connection abort";
    case ECONNREFUSED:
      return "connection refused";
    case ETIMEDOUT:
      return "connection timed out";
    case ENOTCONN:
      return "transport endpoint is not connected";
    case EADDRINUSE:
      return "address already in use";
    case EADDRNOTAVAIL:
      return "cannot assign requested address";
    case ENETUNREACH:
      return "network is unreachable";
    case ENETDOWN:
      return "network is down";
    case EHOSTUNREACH:
      return "no route to host";
    case EAFNOSUPPORT:
      return "address family not supported by protocol";
    case EMSGSIZE:
      return "message too long";
    case ENOTSOCK:
      return "socket operation on non-socket";
    case ENOBUFS:
      return "no buffer space available";
    default:
      break;
  }
  if (errnum >= WSABASEERR) return SystemMessage(static_cast<unsigned long>(errnum));
  return std::strerror(errnum);
}

}  // namespace drovelin::platform
