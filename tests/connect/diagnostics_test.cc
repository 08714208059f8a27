/*
 * Pins down how a transfer's error becomes text for the user and whether it counts as the peer
 * having gone. The first test feeds one table to both FriendlyError and IsPeerDisconnect, since a
 * friendly text does not imply a disconnect. The second covers FailureText, which also weighs
 * whether a peer was reached and whether relays were tried. The expected strings are compared
 * whole, so any change of wording shows up here.
 */
#include "connect/diagnostics.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace drovelin {
namespace {

// One error with both verdicts on it: the text shown, and whether the peer is taken to have left.
struct Case {
  const char* name;
  Error err;
  std::string friendly;
  bool disconnect;
};

Error Text(const char* text) {
  // The kind says nothing here, so a row built this way can be classified by its wording alone.
  return {ErrKind::kOther, text};
}

TEST(DiagnosticsTest, ClassifiesEveryKindOfEnding) {
  // Rows built with Wrap show that a cause is still recognised under added context, as in "read
  // manifest" around an end of stream. Order matters where two causes match: "read: EOF after
  // connection reset" gives "peer disconnected", not the reset text. Matching is case-sensitive,
  // so "Connection Reset, Broken Pipe, eof" passes through unchanged and is no disconnect. A
  // refused connection gets a short text yet is no disconnect either.
  const Case cases[] = {
      {"no error", Error(), "", false},
      {"receiver cancelled", Text("receive file a.txt: receiver cancelled"),
       "receive file a.txt: receiver cancelled", true},
      {"sender cancelled", Text("sender error: sender cancelled"), "sender error: sender cancelled",
       true},
      {"wrapped end of stream", Wrap("read manifest", Error::Eof()), "peer disconnected", true},
      {"end of stream kind, other text", Error(ErrKind::kEof, "stream ended"), "peer disconnected",
       true},
      {"unexpected EOF", Wrap("read file start", Error::UnexpectedEof()), "peer disconnected",
       true},
      {"EOF beats reset", Text("read: EOF after connection reset"), "peer disconnected", true},
      {"reset", Wrap("send file data", Error::FromErrno(ECONNRESET)),
       "connection reset by peer (peer may have exited)", true},
      {"broken pipe", Wrap("write", Error::FromErrno(EPIPE)),
       "connection lost (peer may have exited)", true},
      {"i/o timeout", Wrap("read message type", Error::Timeout()),
       "connection timed out (network may be down)", true},
      {"deadline exceeded", Wrap("dial", Error::DeadlineExceeded()),
       "connection timed out (network may be down)", true},
      {"closed by us", Wrap("read", Error::Closed()), "connection closed", true},
      {"refused", Wrap("dial tcp 127.0.0.1:23000", Error::FromErrno(ECONNREFUSED)),
       "connection refused", false},
      {"wsarecv", Text("read tcp 1.2.3.4:5: wsarecv: An existing connection was closed"),
       "read tcp 1.2.3.4:5: wsarecv: An existing connection was closed", true},
      {"wsasend", Text("wsasend: failed"), "wsasend: failed", true},
      {"peer disconnected text", Text("peer disconnected (failed to read details)"),
       "peer disconnected (failed to read details)", true},
      {"relay refusal", Text("relay error: room full"), "relay error: room full", false},
      {"case matters", Text("Connection Reset, Broken Pipe, eof"),
       "Connection Reset, Broken Pipe, eof", false},
      {"canceled context", Error::Canceled(), "context canceled", false},
  };
  for (const Case& c : cases) {
    // Both checks below run on the same row, and the trace names it if either fails.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FriendlyError(c.err), c.friendly);
    EXPECT_EQ(IsPeerDisconnect(c.err), c.disconnect);
  }
}

// The line a user reads first: who ended it, or that nobody was found, never the raw chain.
TEST(DiagnosticsTest, FailureTextTellsWhatHappenedInOneLine) {
  // Used by two rows that differ only in the relays flag, which shows that the flag alone decides
  // whether the text mentions relays.
  const Error not_found = Text(
      "connect: connection failed: search sender: context deadline exceeded (check: 1. sender "
      "is running with correct code 2. both on same network or relay available)");
  // reached_peer changes the reading of the same kind of error: kPeerCancelled after a peer was
  // reached names the other device, while before that it becomes "Could not connect: " plus the
  // raw text. Likewise an end of stream after contact reads "Transfer interrupted: " followed by
  // the friendly form.
  struct Row {
    const char* name;
    Error err;
    bool reached_peer;
    bool relays;
    std::string want;
  } rows[] = {
      {"no sender, relays tried", not_found, false, true,
       "No sender with this code was found on the network or the relays. Check the code and "
       "that the sender is still waiting."},
      {"no sender, no relays", not_found, false, false,
       "No sender with this code was found on the network. Check the code and that the sender "
       "is still waiting."},
      {"peer cancelled", Error(ErrKind::kPeerCancelled, "sender error: sender cancelled"), true,
       false, "The other device cancelled the transfer"},
      {"a cancel word before any peer is no cancel",
       Error(ErrKind::kPeerCancelled, "sender cancelled"), false, false,
       "Could not connect: sender cancelled"},
      {"pairing code refused", Text("handshake: pairing code check failed"), false, false,
       "The pairing code did not match: check the code shown on the sending device"},
      {"connected, then lost", Wrap("read manifest", Error::Eof()), true, true,
       "Transfer interrupted: peer disconnected"},
      {"could not start searching", Text("start local discovery: no usable network"), false, false,
       "Could not connect: start local discovery: no usable network"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(FailureText(r.err, r.reached_peer, r.relays), r.want) << r.name;
  }
  // With no error the result is empty, even though no peer was reached, which would otherwise lead
  // to a "not found" or "could not connect" text.
  EXPECT_EQ(FailureText(Error(), false, true), "");
}

}  // namespace
}  // namespace drovelin
