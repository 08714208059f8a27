/*
 * Maps error texts to user wording by substring search, so a condition is recognised inside added
 * context too. The first matching test wins, which makes the order of the tests part of the
 * result. FailureText handles the cases that need their own sentence and leaves the rest to
 * FriendlyError, which returns unknown texts unchanged. IsPeerDisconnect keeps its own list, which
 * overlaps with FriendlyError's but is not the same.
 */
#include "connect/diagnostics.h"

#include <initializer_list>
#include <string_view>

#include "core/strings.h"

namespace drovelin {

namespace {

bool IsEndOfStream(const Error& err) {
  // The text test also catches forms such as "unexpected EOF" that carry another kind.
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
  // Tested before end of stream, so a cancellation whose text also mentions EOF keeps its own
  // words.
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

std::string FailureText(const Error& err, bool reached_peer, bool relays) {
  if (!err) return "";
  const std::string& text = err.message();
  if (reached_peer && err.Is(ErrKind::kPeerCancelled)) {
    return "The other device cancelled the transfer";
  }
  // Checked before the plain reached_peer case, so a wrong code is not shown as an interrupted
  // transfer. The literal repeats the value of kCodeProofFailed.
  if (Contains(text, "pairing code check failed")) {
    return "The pairing code did not match: check the code shown on the sending device";
  }
  if (reached_peer) return "Transfer interrupted: " + FriendlyError(err);
  // The connector's own words once every way to the sender failed.
  if (Contains(text, "connection failed")) {
    return relays ? "No sender with this code was found on the network or the relays. Check the "
                    "code and that the sender is still waiting."
                  : "No sender with this code was found on the network. Check the code and that "
                    "the sender is still waiting.";
  }
  return "Could not connect: " + FriendlyError(err);
}

// "connection refused" is not in the list, so a dial that failed with just that gives false.
bool IsPeerDisconnect(const Error& err) {
  if (!err) return false;
  if (IsEndOfStream(err)) return true;
  // "wsarecv"/"wsasend" begin the Windows socket layer's failed reads and writes.
  return ContainsAny(err.message(), {"sender cancelled", "receiver cancelled", "connection reset",
                                     "broken pipe", "use of closed", "wsarecv", "wsasend",
                                     "i/o timeout", "deadline exceeded", "peer disconnected"});
}

}  // namespace drovelin
