/*
 * Tests the relay client from the room name and the frame format up to a TLS session over a paired
 * stream. The Connect cases run against a FakeRelay, whose script plays the relay's side on its
 * own thread: it takes the join, may ask for a password, answers "ok" and later "paired", or
 * breaks off at some point. From "paired" on, the connection carries the partner's raw bytes, so
 * the frame reader must not read ahead. The last test leaves the relay out and runs the TLS
 * handshake on a plain TCP pair.
 */
#include "relay/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "relay/fake_relay.h"
#include "tls/test_cert.h"

namespace drovelin {
namespace {

using testing::FakeRelay;
using testing::Recv;
using testing::Send;
using testing::SendRaw;

// Keep-alives are bare bytes without a length. They can't be mistaken for the start of a valid
// frame: a big-endian length of at most 4096 begins with a zero byte.
const std::string kKeepAlives = "\x01\x01\x01";

TEST(RelayRoomName, IsTheHexOfHalfTheCodesHash) {
  // The expected text is the first 16 bytes of the SHA-256 of "123456" as 32 hex digits.
  EXPECT_EQ(RoomName("123456"), "8d969eef6ecad3c29a3a629280e686cf");
  EXPECT_EQ(RoomName("000000"), RoomName("000000"));
  EXPECT_EQ(RoomName("000001").size(), 32u);
  // Neighbouring codes already differ in their first eight digits, so even a shortened room name
  // tells them apart.
  EXPECT_NE(RoomName("000001").substr(0, 8), RoomName("000002").substr(0, 8));
}

TEST(RelayFrame, WriteFrame) {
  VecWriter w;
  ASSERT_TRUE(writeFrame(w, "ok").ok());
  // The explicit length 6 is needed because the literal starts with NUL bytes; without it the
  // string would end up empty.
  EXPECT_EQ(std::string(w.bytes().begin(), w.bytes().end()), std::string("\0\0\0\x02ok", 6));
  // 4096 is the largest payload allowed. One byte more is refused before the header is written,
  // which the separate, still empty writer shows.
  ASSERT_TRUE(writeFrame(w, std::string(4096, 'x')).ok());
  VecWriter big;
  EXPECT_EQ(writeFrame(big, std::string(4097, 'x')).message(), "frame too large: 4097 > 4096");
  EXPECT_TRUE(big.bytes().empty());
}

// The length is given apart from the payload so that a test can make the two disagree, as in
// Frame(5, "ab").
std::string Frame(uint32_t n, const std::string& payload) {
  std::string out(4, '\0');
  PutU32(reinterpret_cast<uint8_t*>(out.data()), n);
  return out + payload;
}

TEST(RelayFrame, ReadFrame) {
  // A bad length is reported right after the four header bytes, so the 4097 payload bytes, or the
  // four of "rest", stay unread. Input that ends between frames gives EOF, also after keep-alives,
  // while an end inside the length or the payload gives unexpected EOF.
  struct Case {
    const char* name;
    std::string input;
    std::string want;  // payload, or "<error>"
    size_t left = 0;   // bytes the reader must not have consumed
  } cases[] = {
      {"plain", Frame(2, "ok"), "ok"},
      {"keep-alives first", "\x01\x01" + Frame(6, "paired"), "paired"},
      {"largest", Frame(4096, std::string(4096, 'a')), std::string(4096, 'a')},
      {"too large", Frame(4097, std::string(4097, 'a')), "<invalid frame length: 4097>", 4097},
      {"zero", Frame(0, "") + "rest", "<invalid frame length: 0>", 4},
      {"stops at the frame's end", Frame(2, "ok") + "TLS", "ok", 3},
      {"empty", "", "<EOF>"},
      {"only keep-alives", "\x01\x01", "<EOF>"},
      {"cut length", std::string("\0\0", 2), "<unexpected EOF>"},
      {"cut payload", Frame(5, "ab"), "<unexpected EOF>"},
  };
  for (const auto& c : cases) {
    MemReader r(c.input);
    auto f = readFrame(r);
    // Folds result and error into one string, so that a single comparison serves both kinds of
    // case.
    EXPECT_EQ(f.ok() ? *f : "<" + f.error().message() + ">", c.want) << c.name;
    EXPECT_EQ(r.Remaining(), c.left) << c.name;
  }
}

// One scripted conversation. The script runs on the relay's thread while the test's own thread is
// inside Connect.
struct ConnectCase {
  const char* name;
  std::string password;
  FakeRelay::Script script;
  std::string want_error;  // "" for a paired stream
};

// Lets gtest print a failing case by name. It is found through argument-dependent lookup, so it
// has to stay in the namespace of ConnectCase.
void PrintTo(const ConnectCase& c, std::ostream* os) {
  *os << c.name;
}

class RelayConnect : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(RelayConnect, AgainstScriptedRelay) {
  const auto& c = GetParam();
  // The constructor is already listening when it returns, so addr() can be dialled even if the
  // relay's thread has not reached Accept yet.
  FakeRelay relay(c.script);
  auto r = Connect(Background(), relay.addr(), "room1", c.password);
  if (c.want_error.empty()) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    // After "paired" the stream is the partner's: no frame header, nothing skipped.
    char buf[5];
    ASSERT_TRUE(ReadFull(**r, buf, 5).ok());
    EXPECT_EQ(std::string(buf, 5), "\x01TLS!");
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want_error);
  }
}

void Join(TcpConn& c) {
  // Takes the join frame off the stream, so each script starts with it. The name must match the
  // one passed to Connect above. A mismatch is recorded without stopping the script, so the client
  // still gets its answer.
  EXPECT_EQ(Recv(c), "room:room1");
}
void Pair(TcpConn& c) {
  // "paired" is the last framed message; what follows goes out raw, as a partner's bytes would.
  Send(c, "paired");
  SendRaw(c, "\x01TLS!");  // a partner's first bytes may even look like a keep-alive
}

// The prefix of an expected error tells the phase that failed: "read response" after the join,
// "read auth response" after the password, "waiting for pair" after "ok". The generator at the end
// makes each case's name part of the test name, so names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Relay, RelayConnect,
                         ::testing::Values(ConnectCase{"Paired", "",
                                                       [](TcpConn& c) {
                                                         Join(c);
                                                         Send(c, "ok");
                                                         Pair(c);
                                                       },
                                                       ""},
                                           ConnectCase{"KeepAlivesBeforeOkAndPaired", "",
                                                       [](TcpConn& c) {
                                                         Join(c);
                                                         SendRaw(c, kKeepAlives);
                                                         Send(c, "ok");
                                                         SendRaw(c, kKeepAlives);
                                                         Pair(c);
                                                       },
                                                       ""},
                                           ConnectCase{"UnrelatedFramesWhileWaitingAreIgnored", "",
                                                       [](TcpConn& c) {
                                                         Join(c);
                                                         Send(c, "ok");
                                                         // Once the room is joined, neither an unknown frame
                                                         // nor a repeated "ok" may end the wait or be taken
                                                         // for an error.
                                                         Send(c, "queue:3");
                                                         Send(c, "ok");
                                                         Pair(c);
                                                       },
                                                       ""},
                                           ConnectCase{"PasswordSent", "secret",
                                                       [](TcpConn& c) {
                                                         Join(c);
                                                         Send(c, "auth-required");
                                                         // The password is sent when the relay asks for it,
                                                         // in a frame of its own behind "auth:". The "ok"
                                                         // that follows then counts as the answer to the
                                                         // join.
                                                         EXPECT_EQ(Recv(c), "auth:secret");
                                                         Send(c, "ok");
                                                         Pair(c);
                                                       },
                                                       ""},
                                           ConnectCase{"PasswordMissing", "",
                                                       [](TcpConn& c) {
                                                         Join(c);
                                                         // The script sends nothing more and FakeRelay keeps
                                                         // the socket open, so the client has to give up by
                                                         // itself; reading on would leave it waiting.
                                                         Send(c, "auth-required");
                                                       },
                                                       "relay requires password but none provided"},
                                           ConnectCase{"PasswordRefused", "wrong",
                                                       [](TcpConn& c) {
                                                         Join(c);
                                                         Send(c, "auth-required");
                                                         Recv(c);
                                                         Send(c, "error:bad password");
                                                       },
                                                       "relay error: bad password"},
                                           ConnectCase{"NoAnswerToPassword", "pw",
                                                       [](TcpConn& c) {
                                                         Join(c);
                                                         Send(c, "auth-required");
                                                         // The password has to be read before closing.
                                                         // Closing a TCP socket with unread input sends a
                                                         // reset on Linux, and the client could then see that
                                                         // instead of EOF.
                                                         Recv(c);
                                                         EXPECT_FALSE(c.Close());
                                                       },
                                                       "read auth response: EOF"},
                                           ConnectCase{"EmptyErrorText", "",
                                                       [](TcpConn& c) {
                                                         Join(c);
                                                         // An empty reason is still a refusal: the prefix
                                                         // alone decides, and the client's message just ends
                                                         // after the colon.
                                                         Send(c, "error:");
                                                       },
                                                       "relay error: "},
                                           ConnectCase{"OkInCapitals", "",
                                                       [](TcpConn& c) {
                                                         Join(c);
                                                         // Answers are matched case by case, letter for
                                                         // letter, so "OK" is neither an acceptance nor an
                                                         // error frame.
                                                         Send(c, "OK");
                                                       },
                                                       "unexpected response: OK"},
                                           ConnectCase{"ErrorWhileWaiting", "",
                                                       [](TcpConn& c) {
                                                         Join(c);
                                                         Send(c, "ok");
                                                         SendRaw(c, kKeepAlives);
                                                         Send(c, "error:room closed");
                                                       },
                                                       "relay error: room closed"},
                                           ConnectCase{"ClosedWhileWaiting", "",
                                                       [](TcpConn& c) {
                                                         Join(c);
                                                         Send(c, "ok");
                                                         // The close falls between two frames, which is why
                                                         // the wait ends with EOF and not with unexpected
                                                         // EOF.
                                                         EXPECT_FALSE(c.Close());
                                                       },
                                                       "waiting for pair: EOF"},
                                           ConnectCase{"ClosedBeforeAnswer", "",
                                                       [](TcpConn& c) {
                                                         Join(c);
                                                         EXPECT_FALSE(c.Close());
                                                       },
                                                       "read response: EOF"},
                                           ConnectCase{"OversizedAnswer", "",
                                                       [](TcpConn& c) {
                                                         Join(c);
                                                         // The length 0x1001 is 4097, one over the limit. No
                                                         // payload has to follow, since the header alone is
                                                         // enough to refuse the frame.
                                                         SendRaw(c, std::string("\0\0\x10\x01", 4));
                                                       },
                                                       "read response: invalid frame length: 4097"},
                                           ConnectCase{
                                               "OversizedFrameWhileWaiting", "",
                                               [](TcpConn& c) {
                                                 Join(c);
                                                 Send(c, "ok");
                                                 // Four zero bytes announce a length of 0, which is
                                                 // just as invalid as one above 4096.
                                                 SendRaw(c, std::string("\0\0\0\0", 4));
                                               },
                                               "waiting for pair: invalid frame length: 0"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RelayConnect, DialFailureNamesTheRelay) {
  std::string addr;
  {
    // Port 0 lets the system pick a free port. Leaving the block gives the listener up, so the
    // address is well formed but nobody answers there.
    auto l = TcpListener::Listen("127.0.0.1:0");
    addr = (*l)->Addr();
  }
  auto r = Connect(Background(), addr, "room1", "");
  ASSERT_FALSE(r.ok());
  const std::string& msg = r.error().message();
  // rfind with position 0 can match at the very start alone, so this is a test for the prefix.
  EXPECT_EQ(msg.rfind("dial relay " + addr + ": ", 0), 0u) << msg;
  EXPECT_NE(msg.find("connection refused"), std::string::npos) << msg;
}

TEST(RelayConnect, CancellingTheWaitReturnsAtOnceAndCloses) {
  // Declared before the relay, whose destructor joins the script's thread, so the string outlives
  // the thread that writes to it.
  std::string seen_by_relay;
  auto [ctx, cancel] = WithCancel(Background());
  FakeRelay relay([&, cancel = cancel](TcpConn& c) {
    Join(c);
    Send(c, "ok");
    // Gives Connect time to take the "ok" and settle into waiting for "paired", so that the cancel
    // interrupts a blocked read.
    std::this_thread::sleep_for(milliseconds(200));
    cancel();
    // Replaces the 10 seconds set by FakeRelay. If the client left its socket open, this read
    // would time out and the text would not be "EOF".
    c.SetReadDeadline(After(seconds(5)));
    char b;
    auto n = c.Read(&b, 1);
    seen_by_relay = n.ok() ? "data" : n.error().message();
  });
  auto start = Clock::now();
  auto r = Connect(ctx, relay.addr(), "room1", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "context canceled");
  // The cancel comes after about 200 ms; the rest of the two seconds is slack for a busy machine.
  EXPECT_LT(Clock::now() - start, seconds(2));
  // The script's thread writes seen_by_relay, so it must have finished before the string is read.
  relay.Join();
  EXPECT_EQ(seen_by_relay, "EOF");
}

TEST(RelayTLS, HandshakeOverAPairedStreamAndItsFailure) {
  // A TCP pair stands in for a relay's paired stream.
  auto l = TcpListener::Listen("127.0.0.1:0");
  ConnPtr server_side;
  // Accept blocks until the dial below arrives, so it needs its own thread. The join makes
  // server_side ready to use.
  std::jthread acceptor([&] { server_side = *(*l)->Accept(); });
  ConnPtr client_side = *DialTcp(Background(), (*l)->Addr(), seconds(5));
  acceptor.join();
  Certificate cert = testing::MakeTestCertificate();
  // Starts out as an error, so the check further down can pass only if the handshake thread has
  // stored a session.
  Result<TlsConnPtr> server = Error::Closed();
  // Each side of a handshake waits for messages from the other, so the two must run at the same
  // time; one after the other on a single thread would block.
  std::jthread hs([&] { server = RelayTLSHandshake(server_side, cert, TlsConn::Role::kServer); });
  auto client = RelayTLSHandshake(client_side, cert, TlsConn::Role::kClient);
  hs.join();
  ASSERT_TRUE(client.ok() && server.ok());
  ASSERT_TRUE((*client)->Write("abc", 3).ok());
  char buf[3];
  ASSERT_TRUE(ReadFull(**server, buf, 3).ok());

  // Two clients cannot agree: the handshake fails and the stream is closed.
  auto l2 = TcpListener::Listen("127.0.0.1:0");
  ConnPtr a;
  std::jthread acc2([&] { a = *(*l2)->Accept(); });
  ConnPtr b = *DialTcp(Background(), (*l2)->Addr(), seconds(5));
  acc2.join();
  Result<TlsConnPtr> other = Error::Closed();
  // Both ends take the client role, so each sends its opening message and neither gives the reply
  // the other needs.
  std::jthread hs2([&] { other = RelayTLSHandshake(a, cert, TlsConn::Role::kClient); });
  auto failed = RelayTLSHandshake(b, cert, TlsConn::Role::kClient);
  hs2.join();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message().rfind("relay TLS handshake: ", 0), 0u)
      << failed.error().message();
  // The local write is refused with the closed-connection error, which shows that the failed
  // handshake closed the very stream it was given.
  EXPECT_EQ(b->Write("x", 1).message(), "use of closed network connection");
}

}  // namespace
}  // namespace drovelin
