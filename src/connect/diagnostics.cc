#include "connect/diagnostics.h"

#include <initializer_list>
#include <string_view>

#include "core/strings.h"

namespace drovelin {

namespace {

bool IsEndOfStream(const Error& err) {
  return err.Is(ErrKind::kEof) || Contains(err.message(), "EOF");
}

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto part : parts) {
    if (Contains(text, part)) return true;
  }
  return false;
}

}  // namespace

std::string FriendlyError(const Error& err) {
  if (!err) return "";
  const std::string& text = err.message();
  if (ContainsAny(text, {"sender cancelled", "receiver cancelled"})) return text;
  if (IsEndOfStream(err)) return "peer disconnected";
  if (Contains(text, "connection reset")) return "connection reset by peer (peer may have exited)";
  if (Contains(text, "broken pipe")) return "connection lost (peer may have exited)";
  if (ContainsAny(text, {"i/o timeout", "deadline exceeded"})) {
    return "connection timed out (network may be down)";
  }
  if (Contains(text, "use of closed")) return "connection closed";
  if (Contains(text, "connection refused")) return "connection refused";
  return text;
}

bool IsPeerDisconnect(const Error& err) {
  if (!err) return false;
  if (IsEndOfStream(err)) return true;
  // "wsarecv"/"wsasend" begin the Windows socket layer's failed reads and writes.
  return ContainsAny(err.message(), {"sender cancelled", "receiver cancelled", "connection reset",
                                     "broken pipe", "use of closed", "wsarecv", "wsasend",
                                     "i/o timeout", "deadline exceeded", "peer disconnected"});
}

}  // namespace drovelin
