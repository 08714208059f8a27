#include "core/tcp.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

namespace drovelin {
namespace {

struct Pair {
  std::unique_ptr<TcpListener> listener;
  TcpConnPtr client, server;
};

Pair Connect() {
  Pair p;
  auto l = TcpListener::Listen("127.0.0.1:0");
  EXPECT_TRUE(l.ok());
  p.listener = std::move(*l);
  std::jthread acceptor([&] {
    auto c = p.listener->Accept();
    EXPECT_TRUE(c.ok());
    if (c.ok()) p.server = *c;
  });
  auto c = DialTcp(Background(), "127.0.0.1:" + std::to_string(p.listener->Port()), seconds(5));
  EXPECT_TRUE(c.ok()) << c.error().message();
  if (c.ok()) p.client = *c;
  return p;
}

TEST(Tcp, RoundTripAndAddresses) {
  Pair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  std::string big(4 << 20, 'z');
  std::jthread writer([&] { EXPECT_TRUE(p.client->Write(big.data(), big.size()).ok()); });
  std::string got(big.size(), 0);
  ASSERT_TRUE(ReadFull(*p.server, got.data(), got.size()).ok());
  EXPECT_EQ(got, big);
  EXPECT_EQ(p.client->RemoteAddr(), p.server->LocalAddr());
  EXPECT_EQ(p.server->RemoteAddr(), p.client->LocalAddr());
  writer.join();
  EXPECT_FALSE(p.client->Close());
  char c;
  auto r = p.server->Read(&c, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "EOF");
}

TEST(Tcp, PassedDeadlineGivesIoTimeout) {
  Pair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  p.server->SetReadDeadline(After(milliseconds(50)));
  char c;
  auto start = Clock::now();
  auto r = p.server->Read(&c, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "i/o timeout");
  EXPECT_TRUE(r.error().Is(ErrKind::kTimeout));
  EXPECT_LT(Clock::now() - start, seconds(2));
  // A write that cannot drain into a peer that never reads also times out.
  p.client->SetWriteDeadline(After(milliseconds(100)));
  std::string chunk(1 << 20, 'x');
  Error err;
  for (int i = 0; i < 200 && err.ok(); ++i) err = p.client->Write(chunk.data(), chunk.size());
  EXPECT_EQ(err.message(), "i/o timeout");
}

TEST(Tcp, CloseFromAnotherThreadWakesBlockedCalls) {
  Pair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  std::jthread closer([&] {
    std::this_thread::sleep_for(milliseconds(50));
    // The other end may have gone first; what matters is that the blocked calls return.
    IgnoreError(p.server->Close(), "checked through the blocked calls");
    IgnoreError(p.client->Close(), "checked through the blocked calls");
  });
  std::jthread blocked_writer([&] {
    std::string chunk(1 << 20, 'x');
    Error err;
    while (err.ok()) err = p.client->Write(chunk.data(), chunk.size());
    // Closed here, or cut by the server's Close just before.
    const std::set<std::string> returns = {"use of closed network connection", "broken pipe",
                                           "connection reset by peer"};
    EXPECT_TRUE(returns.contains(err.message())) << err.message();
  });
  char c;
  auto start = Clock::now();
  // The peer's data is never read here; the blocked read must still return at Close.
  Result<size_t> r = size_t{0};
  while (r.ok()) r = p.server->Read(&c, 1);
  EXPECT_EQ(r.error().message(), "use of closed network connection");
  EXPECT_LT(Clock::now() - start, seconds(2));
}

TEST(Tcp, DialRefusedAndCancelled) {
  auto l = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  int port = (*l)->Port();
  EXPECT_FALSE((*l)->Close());
  auto r = DialTcp(Background(), "127.0.0.1:" + std::to_string(port), seconds(2));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("connection refused"), std::string::npos);

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto c = DialTcp(ctx, "127.0.0.1:1", seconds(2));
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message().find("context canceled"), std::string::npos);
}

TEST(TcpListener, AcceptEndsOnCloseAndOnCancel) {
  auto l = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(milliseconds(30));
    c();
  });
  auto r = (*l)->Accept(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "context canceled");
  // The listener still works after a cancelled Accept, and Close wakes the next one.
  std::jthread closer([&] {
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_FALSE((*l)->Close());
  });
  auto r2 = (*l)->Accept();
  ASSERT_FALSE(r2.ok());
  EXPECT_NE(r2.error().message().find("use of closed network connection"), std::string::npos);
}

}  // namespace
}  // namespace drovelin
