// The byte stream every session runs on: TCP, TLS over TCP, or TLS over a relay stream.
#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/io.h"

namespace drovelin {

class Conn : public Reader, public Writer {
 public:
  // Safe to call from any thread: a Read or Write blocked in another thread fails at once
  // with "use of closed network connection". Calling it twice is harmless.
  virtual Error Close() = 0;
  // kNoDeadline clears a deadline. A passed deadline makes Read/Write fail with "i/o timeout".
  virtual void SetReadDeadline(TimePoint t) = 0;
  virtual void SetWriteDeadline(TimePoint t) = 0;
  void SetDeadline(TimePoint t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  // "ip:port" ("[v6]:port" for IPv6).
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // True when the peer's next bytes have arrived already: it sent something this end has not
  // read. False when none have, or when the stream cannot tell.
  virtual bool HasInput() { return false; }
};

using ConnPtr = std::shared_ptr<Conn>;

}  // namespace drovelin
