#include "connect/diagnostics.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace drovelin {
namespace {

struct Case {
  const char* name;
  Error err;
  std::string friendly;
  bool disconnect;
};

Error Text(const char* text) {
  return {ErrKind::kOther, text};
}

TEST(DiagnosticsTest, ClassifiesEveryKindOfEnding) {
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
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FriendlyError(c.err), c.friendly);
    EXPECT_EQ(IsPeerDisconnect(c.err), c.disconnect);
  }
}

}  // namespace
}  // namespace drovelin
