// Whole sessions, sender and receiver, over direct TLS and over the relay program with TLS on
// top: the received tree must equal the sent one byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "connect/conn_info.h"
#include "connect/conn_type.h"
#include "connect/direct.h"
#include "crypto/certificate.h"
#include "relay/client.h"
#include "relay/test_relay.h"
#include "support/temp_dir.h"
#include "transfer/receiver.h"
#include "transfer/sender.h"

namespace drovelin {
namespace {

namespace fs = std::filesystem;

// Writes a file with content that depends only on size and seed, creating its parent folders
// first. Size 0 gives an empty file. The temporary stream closes at the end of its statement, so
// the data is on disk when the function returns.
void MakeFile(const fs::path& p, size_t size, int seed) {
  fs::create_directories(p.parent_path());
  std::string data(size, '\0');
  // i * 13 alone repeats every 256 bytes. i >> 11 adds one more for each 2 KiB, so blocks that
  // change places do not go unnoticed.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 13 + seed + (i >> 11));
  std::ofstream(p, std::ios::binary) << data;
}

// Relative path -> content ("<dir>" for folders).
std::map<std::string, std::string> Tree(const fs::path& root) {
  // A sorted map makes two trees comparable whatever order the directory walk takes, and empty
  // folders count because they get an entry too.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory()) {
      out[rel] = "<dir>";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

// The two connected ends, as the listener and the connector would hand them over.
struct Ends {
  // Both are null when setting up the connection failed; the test checks that before it uses them.
  UnifiedConnPtr sender, receiver;
};

Ends OverDirectTls(const Certificate& sender_cert, const Certificate& receiver_cert) {
  auto ln = NewDirectListener(sender_cert);
  EXPECT_TRUE(ln.ok());
  Result<TlsPeer> accepted = Error::Closed();
  // Accept and DirectConnect have to run at the same time, as the TLS handshake needs both ends.
  // `accepted` is read only after the join.
  std::jthread acceptor([&] { accepted = (*ln)->Accept(Background()); });
  auto dialled = DirectConnect(Background(), "tcp://127.0.0.1:" + std::to_string((*ln)->Port()),
                               receiver_cert);
  acceptor.join();
  EXPECT_TRUE(accepted.ok() && dialled.ok());
  if (!accepted.ok() || !dialled.ok()) return {};
  // Each side must have learned the other's identity: the listener that of the receiver, the
  // dialler that of the sender.
  EXPECT_EQ(accepted->peer_id, *DeviceIDFromCert(receiver_cert));
  EXPECT_EQ(dialled->peer_id, *DeviceIDFromCert(sender_cert));
  return {std::make_shared<UnifiedConn>(accepted->conn, kConnTypeLAN, accepted->peer_id,
                                        accepted->conn->RemoteAddr()),
          std::make_shared<UnifiedConn>(dialled->conn, kConnTypeLAN, dialled->peer_id,
                                        "tcp://127.0.0.1")};
}

Ends OverRelay(const std::string& relay, const Certificate& sender_cert,
               const Certificate& receiver_cert) {
  const std::string room = RoomName("424242");
  // Worked out once from the relay's address and given to both ends, so they cannot disagree about
  // the kind of connection.
  ConnType type = isPrivateAddr(relay) ? kConnTypeLANRelay : kConnTypeRelay;
  Result<TlsConnPtr> sender = Error::Closed();
  std::jthread t([&] {
    auto raw = Connect(Background(), relay, room, "");
    // The failed branch is wrapped in a Result so that both branches have one type and the Connect
    // error is kept.
    sender = raw.ok() ? RelayTLSHandshake(*raw, sender_cert, TlsConn::Role::kServer)
                      : Result<TlsConnPtr>(raw.error());
  });
  auto raw = Connect(Background(), relay, room, "");
  EXPECT_TRUE(raw.ok()) << raw.error().message();
  // On this early return t is still joined, by its destructor, before the variables it refers to
  // go away.
  if (!raw.ok()) return {};
  auto receiver = RelayTLSHandshake(*raw, receiver_cert, TlsConn::Role::kClient);
  t.join();
  EXPECT_TRUE(sender.ok() && receiver.ok());
  if (!sender.ok() || !receiver.ok()) return {};
  return {std::make_shared<UnifiedConn>(*sender, type, DeviceID(), relay),
          std::make_shared<UnifiedConn>(*receiver, type, DeviceID(), relay)};
}

// The parameter names the path under test: "direct" for plain TLS, and otherwise through the relay
// program.
class SessionEndToEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(SessionEndToEnd, TreeArrivesByteIdentical) {
  testing::TempDir tmp;
  fs::path tree = tmp / "src" / "tree";
  // 6 MiB and 321 bytes, so the last piece is a partial one for any block size that is a power of
  // two above 1.
  MakeFile(tree / "big.bin", (6 << 20) + 321, 1);
  MakeFile(tree / "sub" / "small.txt", 1000, 2);
  MakeFile(tree / "sub" / "empty.txt", 0, 3);
  for (int i = 0; i < 30; ++i) MakeFile(tree / "many" / ("f" + std::to_string(i)), 100 + i, i);
  // Holds no file, so it arrives only if folders are sent in their own right.
  fs::create_directories(tree / "empty_dir");
  auto sender_cert = GenerateCertificate(), receiver_cert = GenerateCertificate();
  ASSERT_TRUE(sender_cert.ok() && receiver_cert.ok());

  // Declared before `ends`, so the connections are released first and the relay process outlives
  // them.
  std::unique_ptr<testing::RelayProcess> relay;
  Ends ends;
  if (std::string(GetParam()) == "direct") {
    ends = OverDirectTls(*sender_cert, *receiver_cert);
  } else {
    relay = std::make_unique<testing::RelayProcess>(
        std::vector<std::string>{"--listen", "127.0.0.1:0"}, (tmp / "relay.log").string());
    // The line is "listening on ADDR"; the text after the last blank is the address.
    std::string line = relay->FirstLine();
    ends = OverRelay(line.substr(line.rfind(' ') + 1), *sender_cert, *receiver_cert);
  }
  ASSERT_TRUE(ends.sender && ends.receiver);
  // Sender and receiver are told the type separately below, so it has to agree.
  EXPECT_EQ(ends.sender->Type, ends.receiver->Type);

  auto sender = NewSimpleSender({tree.string()}, nullptr, *sender_cert);
  auto receiver = NewSimpleReceiver((tmp / "out").string(), *receiver_cert);
  ASSERT_TRUE(sender.ok() && receiver.ok());
  (*sender)->SetLogCallback([](const std::string&) {});
  (*receiver)->SetDiscoveryLogCallback([](const std::string&) {});
  (*sender)->connType = ends.sender->Type;
  (*receiver)->connType = ends.receiver->Type;
  (*sender)->setActiveConn(ends.sender);
  (*receiver)->setActiveConn(ends.receiver);
  Error send_err, recv_err;
  {
    // Sending and receiving depend on each other and must run together. The inner scope ends by
    // joining this thread, so send_err is final when it is checked.
    std::jthread send([&] { send_err = (*sender)->transfer(ends.sender); });
    recv_err = (*receiver)->receive(ends.receiver);
  }
  EXPECT_TRUE(send_err.ok()) << send_err.message();
  EXPECT_TRUE(recv_err.ok()) << recv_err.message();
  // big.bin, the two files in sub and the 30 in many make 33. The empty file counts, folders do
  // not.
  EXPECT_EQ((*receiver)->FilesReceived, 33);
  // The sent folder keeps its own name below the output directory.
  EXPECT_EQ(Tree(tmp / "out" / "tree"), Tree(tree));
}

// The generator turns the parameter into the end of the test name, as in
// TreeArrivesByteIdentical/relay. gtest accepts only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Paths, SessionEndToEnd, ::testing::Values("direct", "relay"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace drovelin
