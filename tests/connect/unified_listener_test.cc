// The sender's listener on loopback: the direct way alone, relays beside it, the race between
// them, cancellation, and what works before discovery is started. LAN discovery itself runs
// only in the namespace lab (tests/netns/race_lab_test.cc).
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "connect/direct.h"
#include "connect/race_queue.h"
#include "connect/unified_connector.h"
#include "connect/unified_listener.h"
#include "connect/unified_test_support.h"
#include "core/strings.h"
#include "core/tcp.h"
#include "protocol/messages.h"
#include "relay/client.h"
#include "support/temp_dir.h"
#include "transfer/receiver.h"
#include "transfer/sender.h"

namespace drovelin::testing {
namespace {

// Both sides of a relay pairing must use the same code, as it gives the room name and is what the
// two ends prove to each other.
constexpr const char* kCode = "314159";
// Logged when Accept starts waiting; the tests expect it as the first line.
constexpr const char* kWaitLine = "━━━━━ 开始等待连接 ━━━━━";

// Creates the sender's end with certificate A. On failure it returns null, and the tests stop on
// that with ASSERT_TRUE before they use it.
UnifiedListenerPtr Listener(const std::vector<std::string>& relays, Recorder& rec) {
  auto l = NewUnifiedListener(CertA(), relays, kCode, {}, rec.Status(), rec.Log());
  EXPECT_TRUE(l.ok()) << l.error().message();
  return l.ok() ? *l : nullptr;
}

std::string Loopback(int port) {
  return Sprintf("127.0.0.1:%d", port);
}

// The receiver's half of a relay pairing, through the connector's own piece.
UnifiedConnectorPtr ReceiverSide(const std::vector<std::string>& relays) {
  // Certificate B sets this side apart from the sender, so the ID checks cannot pass by mixing up
  // the ends. Both callbacks are null because only the listener's reports are examined.
  return *NewUnifiedConnector(CertB(), relays, kCode, "", {}, "", nullptr, nullptr);
}

// True when `conn` carries bytes both ways with `peer`.
bool Talks(Conn& conn, Conn& peer) {
  // Deadlines on both ends turn a dead connection into a false result after about five seconds,
  // where the test would otherwise hang.
  conn.SetDeadline(After(seconds(5)));
  peer.SetDeadline(After(seconds(5)));
  char b = 0;
  // Write yields an error that is true on failure, hence the negations. The && chain keeps the
  // order: one byte goes over and is read before the answer is sent, and different letters rule
  // out reading one's own byte.
  return !conn.Write("x", 1) && peer.Read(&b, 1).ok() && b == 'x' && !peer.Write("y", 1) &&
         conn.Read(&b, 1).ok() && b == 'y';
}

// True when reading `conn` fails within a few seconds: the far end closed it.
bool ClosedByPeer(Conn& conn) {
  conn.SetReadDeadline(After(seconds(5)));
  char b;
  auto r = conn.Read(&b, 1);
  // A timeout means the connection is still open and silent, so it counts as not closed. A byte
  // that arrives makes the result false as well.
  return !r.ok() && !r.error().Is(ErrKind::kTimeout);
}

TEST(UnifiedListenerTest, DirectWayAloneGivesDirectTypeAndPeerFacts) {
  Recorder rec;
  auto l = Listener({}, rec);
  ASSERT_TRUE(l);
  // The port is known before Accept is called, so a client can be told where to dial as soon as
  // the listener exists.
  EXPECT_GT(l->Port(), 0);
  EXPECT_EQ(l->DeviceID(), IdOf(CertA()));
  EXPECT_EQ(l->Code(), kCode);
  // The future holds the result of a wait that lasts until a winner exists, while this thread
  // plays the receiver.
  auto accepted = std::async(std::launch::async, [&] { return l->Accept(Background()); });
  auto client = DirectConnect(Background(), Loopback(l->Port()), CertB());
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto conn = accepted.get();
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  // Without a discovery service nobody found us on the LAN.
  EXPECT_EQ((*conn)->Type, kConnTypeDirect);
  EXPECT_EQ((*conn)->PeerID, IdOf(CertB()));
  // A dial without a pairing code offers "bep/1.0" alone, as an older program does.
  EXPECT_EQ((*conn)->Proof, PeerProof::kOlderProgram);
  // Seen from the sender, the peer's address is the client's own local end, including its
  // temporary port.
  EXPECT_EQ((*conn)->PeerAddr, client->conn->LocalAddr());
  EXPECT_TRUE(Talks(**conn, *client->conn));
  // A direct connection adds no log line and no status of its own; only the waiting line appears.
  EXPECT_EQ(rec.Lines(), std::vector<std::string>{kWaitLine});
  EXPECT_TRUE(rec.Statuses().empty());
  (*conn)->Close();
}

TEST(UnifiedListenerTest, ClientWithoutTlsIsRefusedAndTheWaitGoesOn) {
  Recorder rec;
  auto l = Listener({}, rec);
  ASSERT_TRUE(l);
  auto accepted = std::async(std::launch::async, [&] { return l->Accept(Background()); });
  auto raw = DialTcp(Background(), Loopback(l->Port()), seconds(5));
  ASSERT_TRUE(raw.ok());
  (*raw)->Write("GET / HTTP/1.0\r\n\r\n", 18);
  // Polls up to 500 times at 10 ms, about five seconds, because the refusal is logged on another
  // thread at a time the test cannot know.
  for (int i = 0; i < 500 && rec.LinesStarting({"Refused connection from"}).empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  auto refused = rec.LinesStarting({"Refused connection from"});
  ASSERT_EQ(refused.size(), 1u);
  // The line names the refused client by its address and port, then the handshake error, whose
  // exact ending is left open.
  EXPECT_TRUE(Contains(refused[0], Sprintf("%s: TLS handshake: ", (*raw)->LocalAddr().c_str())))
      << refused[0];
  // A zero wait only asks whether the result is there. Timeout means that Accept is still pending,
  // so the bad client did not end it.
  EXPECT_EQ(accepted.wait_for(milliseconds(0)), std::future_status::timeout);
  // A proper client now gets through on the same listener and to the same pending Accept.
  auto client = DirectConnect(Background(), Loopback(l->Port()), CertB());
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto conn = accepted.get();
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_TRUE(Talks(**conn, *client->conn));
  (*conn)->Close();
}

TEST(UnifiedListenerTest, RelayWinsWithoutADirectPeerAndPasswordRelayFailsAlone) {
  RelayProcess relay;
  RelayProcess locked("secret");
  Recorder rec;
  auto l = Listener({locked.addr(), relay.addr()}, rec);
  ASSERT_TRUE(l);
  auto accepted = std::async(std::launch::async, [&] { return l->Accept(Background()); });
  // The receiver joins only the working relay and makes no direct dial, so the sender can win in
  // no other way.
  auto rx = ReceiverSide({relay.addr()})->connectByOneRelay(Background(), relay.addr());
  ASSERT_TRUE(rx.ok()) << rx.error().message();
  auto conn = accepted.get();
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  // A relay on a loopback (private) address is a LAN relay. Both ends keep the other's ID and
  // proved the code to each other through it.
  EXPECT_EQ((*conn)->Type, kConnTypeLANRelay);
  EXPECT_EQ((*rx)->Type, kConnTypeLANRelay);
  EXPECT_EQ((*conn)->PeerID, IdOf(CertB()));
  EXPECT_EQ((*rx)->PeerID, IdOf(CertA()));
  EXPECT_EQ((*conn)->Proof, PeerProof::kProven);
  EXPECT_EQ((*rx)->Proof, PeerProof::kProven);
  EXPECT_EQ((*conn)->PeerAddr, relay.addr());
  EXPECT_TRUE(Talks(**conn, **rx));

  auto statuses = rec.Statuses();
  // One status for each configured relay, the refusing one included. They are gathered in a set
  // since the relays run side by side and may report in either order.
  ASSERT_EQ(statuses.size(), 2u);
  std::set<std::string> reported;
  for (const auto& s : statuses) {
    EXPECT_EQ(s.Phase, kPhaseRelay);
    reported.insert(s.Address);
  }
  EXPECT_EQ(reported, (std::set<std::string>{relay.addr(), locked.addr()}));

  const std::string room = RoomName(kCode).substr(0, 8);
  const char* r = relay.addr().c_str();
  auto lines = rec.Lines();
  ASSERT_GE(lines.size(), 2u);
  // These two lines come before the relays are tried, so their positions are fixed. Later lines
  // from the two relays can mix.
  EXPECT_EQ(lines[0], kWaitLine);
  EXPECT_EQ(lines[1], Sprintf("📡 中继服务器已配置: [%s %s]", locked.addr().c_str(), r));
  std::vector<std::string> mine;
  // Keeps what the working relay logged, along with the certificate line, which carries no relay
  // address and has to be matched by its own prefix.
  for (const auto& line : lines) {
    if (HasPrefix(line, Sprintf("[中继 %s]", r)) || HasPrefix(line, "[中继] 证书")) {
      mine.push_back(line);
    }
  }
  EXPECT_EQ(mine, (std::vector<std::string>{
                      Sprintf("[中继 %s] 加入房间 %s...", r, room.c_str()),
                      Sprintf("[中继 %s] 已配对", r),
                      Sprintf("[中继 %s] ✅ 中继连接已建立，开始 TLS 握手...", r),
                      Sprintf("[中继] 证书: %zu 字节, 私钥类型: EC", CertA().chain[0].size()),
                      Sprintf("[中继 %s] ✅ TLS 加密已建立", r),
                  }));
  EXPECT_TRUE(rec.LinesStarting({Sprintf("[中继 %s] 连接失败: ", locked.addr().c_str())}) ==
              std::vector<std::string>{Sprintf("[中继 %s] 连接失败: relay requires password but "
                                               "none provided",
                                               locked.addr().c_str())});
  // The relay ended the race, and with it the direct way.
  auto late = DirectConnect(Background(), Loopback(l->Port()), CertB());
  // After Accept has returned a winner, the listener takes no further receivers, so a late direct
  // dial fails.
  EXPECT_FALSE(late.ok());
  (*conn)->Close();
}

TEST(UnifiedListenerTest, EveryWayFailingGivesTheMostRecentError) {
  RelayProcess locked("secret");
  Recorder rec;
  auto l = Listener({locked.addr()}, rec);
  ASSERT_TRUE(l);
  auto accepted = std::async(std::launch::async, [&] { return l->Accept(Background()); });
  // Let the relay refuse first. A client that leaves at once is no failure of the direct
  // way; only the listener's own end is.
  for (int i = 0; i < 200 && rec.LinesStarting({"[中继 "}).size() < 2; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  auto raw = DialTcp(Background(), Loopback(l->Port()), seconds(5));
  ASSERT_TRUE(raw.ok());
  (*raw)->Close();
  // Waiting for the refusal line makes sure that the early leaver has been dealt with before the
  // state of Accept is checked.
  for (int i = 0; i < 500 && rec.LinesStarting({"Refused connection from"}).empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  // One way has failed and the other had a bad client, yet the wait goes on because the direct way
  // is still open.
  EXPECT_EQ(accepted.wait_for(milliseconds(0)), std::future_status::timeout);
  // Closing the listener ends the last way left, and only then does Accept give up.
  l->Close();
  auto conn = accepted.get();
  ASSERT_FALSE(conn.ok());
  // The relay's password error came earlier; the one returned is from the direct way, which failed
  // last.
  EXPECT_EQ(conn.error().message(), "direct accept: accept: use of closed network connection");
}

TEST(UnifiedListenerTest, ReceiverComingBothWaysGetsExactlyOneConnection) {
  RelayProcess relay;
  Recorder rec;
  auto l = Listener({relay.addr()}, rec);
  ASSERT_TRUE(l);
  auto accepted = std::async(std::launch::async, [&] { return l->Accept(Background()); });
  // The relay attempt gets a context of its own, so it can be stopped without touching the direct
  // dial or the sender.
  auto [rctx, cancel_relay] = WithCancel(Background());
  // Held in a variable and not made inside the lambda, so that it lives until the task has
  // finished.
  auto receiver = ReceiverSide({relay.addr()});
  auto via_relay = std::async(
      std::launch::async, [&, c = rctx] { return receiver->connectByOneRelay(c, relay.addr()); });
  // Both attempts start together and either may win. The checks below therefore branch on the type
  // and do not expect a fixed winner.
  auto via_direct = std::async(std::launch::async, [&] {
    return DirectConnect(Background(), Loopback(l->Port()), CertB());
  });
  auto conn = accepted.get();
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  // The loser either never completed or is closed by the sender at once.
  std::this_thread::sleep_for(milliseconds(500));
  // If the direct way won, the relay attempt may still be waiting for a partner that will not
  // come. Without this cancel, get() could block.
  cancel_relay();
  auto r = via_relay.get();
  auto d = via_direct.get();
  // The winner's type tells which client end must be able to talk. The other attempt may have
  // failed, which is fine; if it succeeded, its connection must have been closed.
  if ((*conn)->Type == kConnTypeDirect) {
    ASSERT_TRUE(d.ok());
    EXPECT_TRUE(Talks(**conn, *d->conn));
    if (r.ok()) {
      EXPECT_TRUE(ClosedByPeer(**r));
    }
  } else {
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(Talks(**conn, **r));
    if (d.ok()) {
      EXPECT_TRUE(ClosedByPeer(*d->conn));
    }
  }
  (*conn)->Close();
}

TEST(UnifiedListenerTest, CancellingTheWaitReturnsAtOnce) {
  RelayProcess relay;
  Recorder rec;
  auto l = Listener({relay.addr()}, rec);
  ASSERT_TRUE(l);
  auto [ctx, cancel] = WithCancel(Background());
  auto accepted = std::async(std::launch::async, [&, c = ctx] { return l->Accept(c); });
  // Time for both the direct and the relay wait to be under way, so the cancel has to end the two
  // of them.
  std::this_thread::sleep_for(milliseconds(300));
  TimePoint t0 = Clock::now();
  cancel();
  auto conn = accepted.get();
  // The bound covers the time from the cancel to the end of Accept, so waiting out a relay or a
  // pending accept would show here.
  EXPECT_LT(Clock::now() - t0, milliseconds(500));
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(), "context canceled");
  // A cancelled wait leaves no relay failure behind.
  EXPECT_TRUE(rec.LinesStarting({Sprintf("[中继 %s] 连接失败", relay.addr().c_str())}).empty());
}

TEST(UnifiedListenerTest, BeforeDiscoveryTheDeviceOperationsDoNothing) {
  Recorder rec;
  auto l = Listener({}, rec);
  ASSERT_TRUE(l);
  // Discovery was not started, so there is no service object. The calls below must cope with that:
  // a device lookup gives null, setting callbacks has no effect, and an invite returns an error.
  EXPECT_EQ(l->LocalDiscovery(), nullptr);
  EXPECT_EQ(l->GetDevice("ANY"), nullptr);
  l->SetDeviceFoundCallback([](const DevicePtr&) {});
  l->SetDeviceLostCallback([](const DevicePtr&) {});
  DiscoveredDevice d;
  d.Fingerprint = "FP";
  EXPECT_EQ(l->SendInvite(d).message(), "local discovery not started");
  EXPECT_FALSE(l->Close());
  // Accept after Close must return an error and not wait, which is why it can be called here
  // without a second thread.
  auto again = l->Accept(Background());
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(HasPrefix(again.error().message(), "direct accept: "));
  EXPECT_TRUE(Contains(again.error().message(), "use of closed network connection"));
}

TEST(UnifiedListenerTest, NoCertificateChainIsRefused) {
  // The device ID is derived from the certificate, so an empty one stops creation before any
  // listener exists. Null callbacks are accepted.
  auto l = NewUnifiedListener(Certificate{}, {}, kCode, {}, nullptr, nullptr);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(), "get device ID: no certificate");
}

TEST(RaceQueueTest, ConnectionsAfterTheWinnerAreClosed) {
  auto listener = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  // A dial is followed at once by an accept on the same listener, with nothing else connecting, so
  // the two ends returned belong to each other.
  auto dial = [&] {
    auto c = DialTcp(Background(), Loopback((*listener)->Port()), seconds(5));
    auto s = (*listener)->Accept();
    return std::make_pair(*c, *s);
  };
  RaceQueue q(3);
  // Three pairs for three fates: taken as the winner, queued but never taken, and delivered after
  // the race is over. The client ends let the test see from outside what became of the server
  // ends.
  auto [w_client, w_server] = dial();
  auto [q_client, q_server] = dial();
  auto [l_client, l_server] = dial();
  q.Deliver(std::make_shared<UnifiedConn>(w_server, "LAN", DeviceID(), "w"));
  q.Deliver(std::make_shared<UnifiedConn>(q_server, "LAN", DeviceID(), "q"));
  // Connections come out in the order they were delivered, so this is "w" and not "q".
  auto first = q.Next(Background());
  ASSERT_TRUE(first && first->ok());
  q.Finish();  // "q" was queued but not taken
  // Nobody will call Next again, so the queue has to close this one itself; just storing it would
  // leave the far end waiting.
  q.Deliver(std::make_shared<UnifiedConn>(l_server, "LAN", DeviceID(), "l"));  // arrives late
  EXPECT_TRUE(ClosedByPeer(*q_client));
  EXPECT_TRUE(ClosedByPeer(*l_client));
  // Closing the losers must not touch the winner, which still carries bytes both ways.
  EXPECT_TRUE(Talks(***first, *w_client));
}

}  // namespace
}  // namespace drovelin::testing

namespace drovelin::testing {
namespace {

// A peer that answers the manifest with an acknowledgement no receiver would send is not the
// receiver: the sender keeps waiting, and the real receiver that comes next gets the files.
TEST(UnifiedListenerTest, SenderWaitsOnAfterAHostileAcknowledgement) {
  // Holds the source file and the receiver's output folder side by side, so the received copy
  // cannot be mistaken for the original.
  TempDir tmp;
  WriteFile(tmp / "src" / "a.txt", "hello");
  auto sender = NewSimpleSender({(tmp / "src" / "a.txt").string()}, nullptr, CertA());
  ASSERT_TRUE(sender.ok());
  Recorder rec;
  auto l = Listener({}, rec);
  ASSERT_TRUE(l);
  (*sender)->UseUnifiedListener(l);
  // WaitForReceiver covers the whole session and not just the connection, so its result is ready
  // only after some receiver has taken the files.
  auto wait =
      std::async(std::launch::async, [&] { return (*sender)->WaitForReceiver(Background()); });

  auto hostile = DirectConnect(Background(), Loopback(l->Port()), CertB());
  ASSERT_TRUE(hostile.ok()) << hostile.error().message();
  hostile->conn->SetDeadline(After(seconds(10)));
  BufReader reader(*hostile->conn);
  // Reading the manifest first brings the session to the point where the sender expects an
  // acknowledgement. Bytes sent earlier would not test that step reliably.
  ASSERT_TRUE(ReadManifest(reader).ok());
  const uint8_t bad_ack[] = {2, 0, 0, 0, 4, 0xff, 0xff, 0xff, 0x7f};  // a cut, non-gzip body
  ASSERT_FALSE(hostile->conn->Write(bad_ack, sizeof bad_ack));
  // The sender drops this connection by itself. Waiting for that also makes sure that the first
  // session is over before the next peer dials.
  EXPECT_TRUE(ClosedByPeer(*hostile->conn));

  auto peer = DirectConnect(Background(), Loopback(l->Port()), CertB());
  ASSERT_TRUE(peer.ok()) << peer.error().message();
  auto receiver = NewSimpleReceiver((tmp / "out").string(), CertB());
  ASSERT_TRUE(receiver.ok());
  (*receiver)->connType = kConnTypeDirect;
  // The connection already exists, so the receiver's search is skipped and the session runs
  // directly on it.
  Error received = (*receiver)->receive(peer->conn);
  EXPECT_FALSE(received) << received.message();
  // The sender's wait ends without an error: the failed first session leaves no trace in the
  // result.
  Error sent = wait.get();
  EXPECT_FALSE(sent) << sent.message();
  EXPECT_EQ(ReadFile(tmp / "out" / "a.txt"), "hello");
  (*sender)->Close();
}

}  // namespace
}  // namespace drovelin::testing
