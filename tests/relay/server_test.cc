/*
 * Checks the relay from the client's side, first in process on loopback and at the end as the real
 * program in a child process. The raw tests dial, send a "room:" frame, read "ok" and later
 * "paired", after which the connection carries nothing but the partner's bytes. Other tests use
 * Connect, which returns a connection only once a partner has joined, so the two sides of a room
 * need two threads. The relay works on its own threads, so tests wait for it to go idle before
 * they count log lines or reuse a room.
 */
#include "relayd/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/strings.h"
#include "relay/client.h"
#include "relay/fake_relay.h"
#include "relay/test_relay.h"
#include "support/temp_dir.h"
#include "tls/test_cert.h"

namespace drovelin {
namespace {

using testing::Recv;
using testing::Send;
using testing::SendRaw;
using testing::TestRelay;

// Tests can share this room because each one starts a relay of its own.
const std::string kRoom = RoomName("123456");

// Joins `room` and returns the relay's first answer.
std::string Join(TcpConn& c, const std::string& room = kRoom) {
  // "ok" only says that the client is in the room. "paired" follows as a frame of its own, which
  // the caller has to read before any partner bytes.
  Send(c, "room:" + room);
  return Recv(c);
}

// Reads exactly n bytes or returns the error text in angle brackets, so a failed read shows its
// cause in the comparison.
std::string ReadExactly(TcpConn& c, size_t n) {
  std::string s(n, '\0');
  Error err = ReadFull(c, s.data(), n);
  return err ? "<" + err.message() + ">" : s;
}

// Makes a single read of at most 64 bytes, not a loop to the end. A stream that has ended gives
// "<EOF>".
std::string ReadRest(TcpConn& c) {
  char b[64];
  auto n = c.Read(b, sizeof b);
  return n.ok() ? std::string(b, *n) : "<" + n.error().message() + ">";
}

size_t Count(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const auto& l : lines) n += HasPrefix(l, prefix);
  return n;
}

TEST(RelayServer, PairsTwoClientsAndCopiesExactlyBothWays) {
  TestRelay relay;
  auto a = relay.Dial(), b = relay.Dial();
  EXPECT_EQ(Join(*a), "ok");
  EXPECT_EQ(Join(*b), "ok");
  EXPECT_EQ(Recv(*b), "paired");
  EXPECT_EQ(Recv(*a), "paired");
  // Three bytes from the escapes and 13 characters of text make the 16 that b reads. The blank
  // after \x01 also ends the hex escape.
  SendRaw(*a, "\x16\x03\x01 hello from a");
  EXPECT_EQ(ReadExactly(*b, 16), "\x16\x03\x01 hello from a");
  SendRaw(*b, "and from b");
  EXPECT_EQ(ReadExactly(*a, 10), "and from b");
  EXPECT_FALSE(a->Close());
  EXPECT_EQ(ReadRest(*b), "<EOF>");  // nothing of the relay's own after "paired"
  EXPECT_FALSE(b->Close());
  // Once the relay is idle nothing more can be logged for this pair, so the exact line count below
  // holds.
  EXPECT_TRUE(relay.WaitIdle());
  auto lines = relay.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 matches only at the start of the line. The log carries just the first 8
  // characters of the room name.
  EXPECT_EQ(lines[0].rfind("paired room " + kRoom.substr(0, 8) + ": 127.0.0.1:", 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[0].find(kRoom), std::string::npos);  // never the whole room name
}

TEST(RelayServer, SendsKeepAliveBytesWhileAClientWaits) {
  relayd::RelayOptions opts;
  opts.keepalive_interval = milliseconds(50);
  TestRelay relay(opts);
  auto a = relay.Dial();
  EXPECT_EQ(Join(*a), "ok");
  // At one byte every 50 ms about six are due in 300 ms; asking for only two leaves room for a
  // slow machine.
  std::this_thread::sleep_for(milliseconds(300));
  std::string bytes = ReadRest(*a);
  EXPECT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.find_first_not_of('\x01'), std::string::npos);
  auto b = relay.Dial();
  EXPECT_EQ(Join(*b), "ok");
  EXPECT_EQ(Recv(*a), "paired");  // keep-alive bytes before it are skipped
  EXPECT_EQ(Recv(*b), "paired");
  // The very next byte a reads has to be this one, so a keep-alive byte sent after "paired" would
  // fail the test.
  SendRaw(*b, "x");
  EXPECT_EQ(ReadExactly(*a, 1), "x");
}

TEST(RelayServer, AThirdClientInAFullRoomIsRefused) {
  TestRelay relay;
  auto a = relay.Dial(), b = relay.Dial(), c = relay.Dial();
  EXPECT_EQ(Join(*a), "ok");
  EXPECT_EQ(Join(*b), "ok");
  // Reading this first makes sure the pair exists before c tries to join.
  EXPECT_EQ(Recv(*b), "paired");
  EXPECT_EQ(Join(*c), "error:room full");
  // The pair is undisturbed.
  SendRaw(*b, "still here");
  // a has not read its "paired" frame until now; it must still come ahead of the partner's bytes.
  EXPECT_EQ(Recv(*a), "paired");
  EXPECT_EQ(ReadExactly(*a, 10), "still here");
  // Once the pair has ended the room can be used again.
  EXPECT_FALSE(a->Close());
  EXPECT_FALSE(b->Close());
  // The room is free only when the relay has finished the pair. Joining earlier could still meet
  // "room full".
  ASSERT_TRUE(relay.WaitIdle());
  EXPECT_EQ(Count(relay.Lines(), "refused 127.0.0.1:"), 1u);
  auto d = relay.Dial();
  EXPECT_EQ(Join(*d), "ok");
}

TEST(RelayServer, ALeaverFreesItsRoom) {
  TestRelay relay;
  auto a = relay.Dial();
  EXPECT_EQ(Join(*a), "ok");
  EXPECT_FALSE(a->Close());
  // Gives the relay time to notice the close. Otherwise b could be matched with the client that
  // left, and c would be a third.
  std::this_thread::sleep_for(milliseconds(100));
  auto b = relay.Dial(), c = relay.Dial();
  EXPECT_EQ(Join(*b), "ok");
  EXPECT_EQ(Join(*c), "ok");
  EXPECT_EQ(Recv(*c), "paired");
  EXPECT_EQ(Recv(*b), "paired");
}

TEST(RelayServer, RefusesBadFirstFrames) {
  // Each entry is a four byte length, high byte first, and then the payload: 0x1388 is 5000,
  // "hello" and "room:" have 5 bytes, "room:a b" has 8. The explicit string lengths keep the
  // leading zero bytes, which would otherwise end the literal. In a new case, a payload starting
  // with a hex digit right after the length escape would be swallowed by that escape.
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"oversized", std::string("\0\0\x13\x88", 4) + std::string(5000, 'r'), "error:invalid frame"},
      {"not a room", std::string("\0\0\0\x05hello", 9), "error:expected room frame"},
      {"empty room", std::string("\0\0\0\x05room:", 9), "error:invalid room name"},
      {"blank in room", std::string("\0\0\0\x08room:a b", 12), "error:invalid room name"},
  };
  TestRelay relay;
  for (const auto& c : cases) {
    auto conn = relay.Dial();
    SendRaw(*conn, c.bytes);
    EXPECT_EQ(Recv(*conn), c.want) << c.name;
  }
  EXPECT_TRUE(relay.WaitIdle());
  // One line for each of the four cases.
  EXPECT_EQ(Count(relay.Lines(), "refused "), 4u);
}

TEST(RelayServer, PasswordIsAskedForAndChecked) {
  relayd::RelayOptions opts;
  opts.password = "s3cret";
  TestRelay relay(opts);
  // An empty password means none is given, and that has its own message, different from the one
  // for a wrong password.
  auto none = Connect(Background(), relay.addr(), kRoom, "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "relay requires password but none provided");
  auto wrong = Connect(Background(), relay.addr(), kRoom, "wrong-one");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "relay error: authentication failed");
  Result<TcpConnPtr> first = Error::Closed();
  // Connect blocks until the partner is there, so one side runs on a thread. `first` may be read
  // only after the join.
  std::jthread t([&] { first = Connect(Background(), relay.addr(), kRoom, "s3cret"); });
  auto second = Connect(Background(), relay.addr(), kRoom, "s3cret");
  t.join();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_FALSE((*first)->Close());
  EXPECT_FALSE((*second)->Close());
  ASSERT_TRUE(relay.WaitIdle());
  // Neither the real password nor a wrong guess may appear in the log.
  for (const auto& line : relay.Lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find("wrong-one"), std::string::npos) << line;
  }
  EXPECT_EQ(Count(relay.Lines(), "refused "), 2u);  // no password, then the wrong one
  EXPECT_EQ(Count(relay.Lines(), "paired "), 1u);
}

TEST(RelayServer, ALoneClientIsReleasedAfterTheHoldTime) {
  relayd::RelayOptions opts;
  // Short enough for a quick test; nobody else joins, so this timeout is what ends Connect.
  opts.hold_timeout = milliseconds(200);
  TestRelay relay(opts);
  auto r = Connect(Background(), relay.addr(), kRoom, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "relay error: no partner joined in time");
  EXPECT_TRUE(relay.WaitIdle());
}

TEST(RelayServer, WaitingClientsAreLimited) {
  relayd::RelayOptions opts;
  opts.max_waiting = 2;
  TestRelay relay(opts);
  auto a = relay.Dial(), b = relay.Dial();
  EXPECT_EQ(Join(*a, "room-a"), "ok");
  EXPECT_EQ(Join(*b, "room-b"), "ok");
  // This client is turned away before it has sent anything, since two are already waiting.
  auto c = relay.Dial();
  EXPECT_EQ(Recv(*c), "error:server busy");
  // A client that leaves frees its place.
  EXPECT_FALSE(b->Close());
  // Polls for up to a second (100 times 10 ms) until the relay has noticed the close; a client
  // dialled before that would still be told the server is busy.
  for (int i = 0; i < 100 && relay.server().Stats().waiting > 1; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  auto a2 = relay.Dial();
  // The freed place goes to a client for room-a, where a is still waiting, so the two pair up.
  EXPECT_EQ(Join(*a2, "room-a"), "ok");
  EXPECT_EQ(Recv(*a2), "paired");
}

TEST(RelayServer, IdlePairsAreClosed) {
  relayd::RelayOptions opts;
  opts.idle_timeout = milliseconds(300);
  TestRelay relay(opts);
  auto a = relay.Dial(), b = relay.Dial();
  EXPECT_EQ(Join(*a), "ok");
  EXPECT_EQ(Join(*b), "ok");
  EXPECT_EQ(Recv(*a), "paired");
  EXPECT_EQ(Recv(*b), "paired");
  auto start = Clock::now();
  // Both sides must see an orderly end of stream, not an error.
  EXPECT_EQ(ReadRest(*a), "<EOF>");
  EXPECT_EQ(ReadRest(*b), "<EOF>");
  // Ten times the idle limit, yet well below the 20 second deadline that Dial sets.
  EXPECT_LT(Clock::now() - start, seconds(3));
  EXPECT_TRUE(relay.WaitIdle());
}

TEST(RelayServer, AHalfCloseIsPassedOn) {
  TestRelay relay;
  auto a = relay.Dial(), b = relay.Dial();
  EXPECT_EQ(Join(*a), "ok");
  EXPECT_EQ(Join(*b), "ok");
  EXPECT_EQ(Recv(*a), "paired");
  EXPECT_EQ(Recv(*b), "paired");
  SendRaw(*a, "last words");
  // Ends only the direction from a to b. b gets the bytes already sent and then the end of stream,
  // while its own reply must still reach a.
  ASSERT_TRUE(a->CloseWrite().ok());
  EXPECT_EQ(ReadExactly(*b, 10), "last words");
  EXPECT_EQ(ReadRest(*b), "<EOF>");
  SendRaw(*b, "reply");
  EXPECT_EQ(ReadExactly(*a, 5), "reply");
}

TEST(RelayServer, TlsRunsOverAPairedRoom) {
  TestRelay relay;
  Certificate sender_cert = testing::MakeTestCertificate("sender");
  Certificate receiver_cert = testing::MakeTestCertificate("receiver");
  Result<TlsConnPtr> sender = Error::Closed();
  // The sender needs its own thread: both Connect and the TLS handshake wait for the other end.
  std::jthread t([&] {
    auto raw = Connect(Background(), relay.addr(), kRoom, "");
    // If Connect fails, `sender` keeps its initial error and the check after the join reports it.
    if (raw.ok()) sender = RelayTLSHandshake(*raw, sender_cert, TlsConn::Role::kServer);
  });
  auto raw = Connect(Background(), relay.addr(), kRoom, "");
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  auto receiver = RelayTLSHandshake(*raw, receiver_cert, TlsConn::Role::kClient);
  t.join();
  ASSERT_TRUE(receiver.ok()) << receiver.error().message();
  ASSERT_TRUE(sender.ok()) << sender.error().message();
  // The receiver sees the sender's own certificate, so TLS runs between the two clients and does
  // not end at the relay.
  EXPECT_EQ((*receiver)->PeerID(), DeviceIDFromBytes(sender_cert.chain[0]));
  std::string data(8 << 20, '\0');
  // i * 7 repeats every 256 bytes; the i >> 10 term shifts the pattern by one each KiB, so a lost
  // or swapped block shows up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 10));
  // Writing 8 MiB can block until the other side reads, so it must not happen on the reading
  // thread.
  std::jthread w([&] { EXPECT_TRUE((*sender)->Write(data.data(), data.size()).ok()); });
  std::string got(data.size(), '\0');
  ASSERT_TRUE(ReadFull(**receiver, got.data(), got.size()).ok());
  // A plain bool keeps gtest from printing 8 MiB of data on failure.
  EXPECT_TRUE(got == data);
}

// --- The drovelin-relay program itself ---

TEST(RelayProgram, ListensOnAChosenPortAndChecksThePasswordFile) {
  testing::TempDir dir;
  // The newline at the end is not part of the password: clients get in with "from-file", and the
  // same text with the newline is refused below.
  testing::WriteFile(dir / "pw", "from-file\n");
  std::string log = (dir / "log").string();
  testing::RelayProcess proc({"--listen", "127.0.0.1:0", "--password-file", (dir / "pw").string()},
                             log);
  std::string line = proc.FirstLine();
  ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line;
  std::string addr = line.substr(strlen("listening on "));
  Result<TcpConnPtr> first = Error::Closed();
  std::jthread t([&] { first = Connect(Background(), addr, kRoom, "from-file"); });
  auto second = Connect(Background(), addr, kRoom, "from-file");
  t.join();
  ASSERT_TRUE(first.ok() && second.ok());
  auto bad = Connect(Background(), addr, "other", "from-file\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "relay error: authentication failed");
  // The log line may be written slightly after the client has its answer.
  std::this_thread::sleep_for(milliseconds(100));
  std::string logged = testing::ReadFile(dir / "log");
  EXPECT_NE(logged.find("paired room " + kRoom.substr(0, 8)), std::string::npos) << logged;
  EXPECT_NE(logged.find("refused 127.0.0.1:"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("from-file"), std::string::npos) << logged;
}

TEST(RelayProgram, RefusesBadArguments) {
  testing::TempDir dir;
  // Wrong usage exits with 2, a password file that cannot be read with 1, and help with 0.
  struct Case {
    std::vector<std::string> args;
    int want;
  } cases[] = {
      {{"--listen"}, 2},     {{"--max-waiting", "zero"}, 2},
      {{"--bogus", "1"}, 2}, {{"--password-file", (dir / "missing").string()}, 1},
      {{"--help"}, 0},
  };
  for (auto& c : cases) {
    // By convention argv[0] is the program itself, which leaves args[1] as the option that a
    // failure message names.
    c.args.insert(c.args.begin(), DROVELIN_RELAY_BIN);
    std::vector<char*> argv;
    // These pointers refer into the strings of c.args, so the vector must stay unchanged until the
    // spawn; the null entry ends the list.
    for (auto& a : c.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, DROVELIN_RELAY_BIN, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), c.want) << c.args[1];
  }
}

}  // namespace
}  // namespace drovelin
