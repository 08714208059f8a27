#include "connect/direct.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/tcp.h"
#include "crypto/certificate.h"
#ifdef __linux__
#include "support/connected_sockets.h"
#endif
#ifndef _WIN32
#include "support/child_process.h"
#endif

namespace drovelin {
namespace {

// EXPECT is used because ASSERT needs a function returning void; a failed generation is recorded
// before the result is dereferenced.
Certificate Cert() {
  auto c = GenerateCertificate();
  EXPECT_TRUE(c.ok());
  return *c;
}

TEST(Direct, NormalizeDirectAddress) {
  // A missing port becomes 23000 and a given one is kept. A bare IPv6 address is told from
  // host:port and bracketed first, so "2001:db8::5" becomes "[2001:db8::5]:23000" and its last
  // group is not read as a port. A zone such as %eth0 stays inside the brackets, and an empty host
  // still gets the port.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"tcp://192.168.1.5", "192.168.1.5:23000"},
      {"tcp://192.168.1.5:4000", "192.168.1.5:4000"},
      {"192.168.1.5:4000", "192.168.1.5:4000"},
      {"10.0.0.1", "10.0.0.1:23000"},
      {"myhost", "myhost:23000"},
      {"tcp://[::1]:7", "[::1]:7"},
      {"2001:db8::5", "[2001:db8::5]:23000"},
      {"[2001:db8::5]", "[2001:db8::5]:23000"},
      {"tcp://fe80::1%eth0", "[fe80::1%eth0]:23000"},
      {"[2001:db8::5]:23001", "[2001:db8::5]:23001"},
      {"tcp://", ":23000"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeDirectAddress(c.in), c.want) << c.in;
}

TEST(Direct, ConnectAndAcceptLearnEachOthersIDs) {
  Certificate sender = Cert(), receiver = Cert();
  auto ln = NewDirectListener(sender);
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  EXPECT_EQ((*ln)->DeviceID(), *DeviceIDFromCert(sender));
  // With and without the scheme prefix; each Accept yields one connection.
  for (std::string prefix : {"tcp://", ""}) {
    // Starts as an error, so a thread that never stored a result could not pass for a successful
    // accept.
    Result<TlsPeer> accepted = Error::Closed();
    std::jthread acceptor([&] { accepted = (*ln)->Accept(Background()); });
    auto dialled = DirectConnect(Background(),
                                 prefix + "127.0.0.1:" + std::to_string((*ln)->Port()), receiver);
    // The join must come before accepted is read: it makes the other thread's write visible and
    // complete.
    acceptor.join();
    ASSERT_TRUE(dialled.ok()) << dialled.error().message();
    ASSERT_TRUE(accepted.ok()) << accepted.error().message();
    EXPECT_EQ(dialled->peer_id, *DeviceIDFromCert(sender));
    EXPECT_EQ(accepted->peer_id, *DeviceIDFromCert(receiver));
    // Matching IDs alone would not show that data flows, so two bytes are sent from the dialling
    // end and read at the accepting one.
    ASSERT_TRUE(dialled->conn->Write("hi", 2).ok());
    char buf[2];
    ASSERT_TRUE(ReadFull(*accepted->conn, buf, 2).ok());
    EXPECT_EQ(accepted->conn->RemoteAddr(), dialled->conn->LocalAddr());
  }
}

#ifdef __linux__
// The code proof right after the handshake is a dialogue of small messages: held back by
// Nagle's algorithm behind the server's session tickets, an answer waits for a delayed ACK.
TEST(Direct, BothEndsSendSmallMessagesAtOnceFromTheStart) {
  auto ln = NewDirectListener(Cert());
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  Result<TlsPeer> accepted = Error::Closed();
  std::jthread acceptor([&] { accepted = (*ln)->Accept(Background()); });
  auto dialled = DirectConnect(Background(), "127.0.0.1:" + std::to_string((*ln)->Port()), Cert());
  acceptor.join();
  ASSERT_TRUE(dialled.ok()) << dialled.error().message();
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  // Both ends live in this process, hence two connected sockets, and the value 1 for each means
  // that Nagle's algorithm is off.
  EXPECT_EQ(testing::NoDelayOfConnectedSockets(), (std::vector<int>{1, 1}));
}
#endif

using Expect = std::function<void(bool, const char*)>;

// Runs `checks` in a network namespace of its own, where another test of the parallel run can
// neither hold nor dial its ports. Windows has no such namespace; its tests run one at a time.
void InOwnNetwork(void (*checks)(const Expect&)) {
#ifdef _WIN32
  checks([](bool ok, const char* what) { EXPECT_TRUE(ok) << what; });
#else
  EXPECT_CHILD_OK(
      testing::RunInChild(testing::ChildSetup::kPrivateNetwork, [&](testing::ChildChecks& c) {
        checks([&](bool ok, const char* what) { c.Expect(ok, what); });
      }));
#endif
}

// With the first port taken, two new listeners get two other ports.
void ExpectFallbackPorts(const Expect& expect) {
  // Hold the port ourselves; another test may hold it for a moment.
  auto blocker = TcpListener::Listen(":23000");
  for (int i = 0; i < 50 && !blocker.ok(); ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    blocker = TcpListener::Listen(":23000");
  }
  expect(blocker.ok(), "port 23000 held by the test");
  if (!blocker.ok()) return;
  auto a = NewDirectListener(Cert());
  auto b = NewDirectListener(Cert());
  expect(a.ok() && b.ok(), "both listeners start");
  if (!a.ok() || !b.ok()) return;
  expect((*a)->Port() != kDirectPort && (*b)->Port() != kDirectPort, "neither has the taken port");
  expect((*a)->Port() != (*b)->Port(), "each has its own port");
  expect((*a)->Port() > 0, "a real port");
}

// Elsewhere a sender of another test holds the port for as long as half a minute.
TEST(Direct, FallsBackToAnotherPortWhenTheFirstIsTaken) {
  InOwnNetwork(ExpectFallbackPorts);
}

// A cancelled accept closes the listener: later accepts fail and its port takes no dials.
void ExpectCancelClosesTheListener(const Expect& expect) {
  auto ln = NewDirectListener(Cert());
  expect(ln.ok(), "the listener starts");
  if (!ln.ok()) return;
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([&, c = cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    c();
  });
  auto r = (*ln)->Accept(ctx);
  expect(!r.ok() && r.error().message() == "context canceled", "the pending accept is cancelled");
  auto again = (*ln)->Accept(Background());
  expect(!again.ok() && again.error().message() == "accept: use of closed network connection",
         "a later accept finds the listener closed");
  auto dial = DialTcp(Background(), "127.0.0.1:" + std::to_string((*ln)->Port()), seconds(2));
  expect(!dial.ok(), "the closed port refuses a dial");
}

// Elsewhere another test may dial the listener's port, or take it once it is closed.
TEST(Direct, CancellingAPendingAcceptClosesTheListener) {
  InOwnNetwork(ExpectCancelClosesTheListener);
}

TEST(Direct, AFailedHandshakeIsReportedAndClosed) {
  auto ln = NewDirectListener(Cert());
  ASSERT_TRUE(ln.ok());
  auto raw = DialTcp(Background(), "127.0.0.1:" + std::to_string((*ln)->Port()), seconds(2));
  ASSERT_TRUE(raw.ok());
  const std::string junk = "not tls at all, sorry\r\n\r\n";
  // Sent before Accept is called. The connection is already set up in the listener's backlog, and
  // the bytes wait there until the handshake reads them.
  ASSERT_TRUE((*raw)->Write(junk.data(), junk.size()).ok());
  auto r = (*ln)->Accept(Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("TLS handshake: tls: ", 0), 0u) << r.error().message();
}

TEST(Direct, DialErrorsAreWrapped) {
  // A port nobody listens on: grab one and release it.
  int port;
  {
    // Port 0 asks the system for a free port. The listener goes away at the end of this block,
    // which leaves a number where a dial is refused.
    auto l = TcpListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    port = (*l)->Port();
  }
  auto r = DirectConnect(Background(), "127.0.0.1:" + std::to_string(port), Cert());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("dial: ", 0), 0u);
  EXPECT_NE(r.error().message().find("connection refused"), std::string::npos)
      << r.error().message();
}

TEST(Direct, DialIsCancelledDuringAStalledHandshake) {
  // A server that accepts but never answers the handshake.
  auto l = TcpListener::Listen("127.0.0.1:0");
  // Accept is never called on it. The system completes the TCP connection by itself, so the dial
  // gets as far as the TLS handshake and then hears nothing.
  ASSERT_TRUE(l.ok());
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(milliseconds(200));
    c();
  });
  auto start = Clock::now();
  auto r = DirectConnect(ctx, "tcp://127.0.0.1:" + std::to_string((*l)->Port()), Cert());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "dial: context canceled");
  // The cancel comes after 200 ms; the wide bound tolerates a slow machine while still telling a
  // prompt return from a long handshake wait.
  EXPECT_LT(Clock::now() - start, seconds(5));
}

}  // namespace
}  // namespace drovelin
