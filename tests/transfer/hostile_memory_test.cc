// Hostile manifests and acknowledgements over a real socket, against a fresh process that runs
// one end of the session: its peak resident memory must stay under 128 MiB, and it must end
// with a clear error.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/tcp.h"
#include "protocol/gzip.h"
#include "support/temp_dir.h"
#include "transfer/support/session_harness.h"

namespace drovelin::testing {
namespace {

constexpr int kChildFd = 100;
constexpr long kMaxPeakKiB = 128 * 1024;
constexpr const char* kRoleVar = "DROVELIN_HOSTILE_ROLE";
constexpr const char* kWantVar = "DROVELIN_HOSTILE_WANT";

// The peak resident set of this process since it started, in KiB.
long PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The child's half: one end of a session on the inherited socket.
TEST(HostilePeerChild, Run) {
  const char* role = std::getenv(kRoleVar);
  if (!role) GTEST_SKIP() << "runs only as the child of HostilePeerMemory";
  const std::string want = std::getenv(kWantVar);
  auto conn = std::make_shared<TcpConn>(kChildFd);
  TempDir tmp;
  Error err;
  if (std::string(role) == "receiver") {
    auto r = NewSimpleReceiver(tmp.str(), DummyCert());
    ASSERT_TRUE(r.ok());
    err = (*r)->receive(conn);
  } else {
    WriteFile(tmp / "one.txt", "hello");
    auto s = NewSimpleSender({(tmp / "one.txt").string()}, nullptr, DummyCert());
    ASSERT_TRUE(s.ok());
    err = (*s)->transfer(conn);
  }
  EXPECT_NE(err.message().find(want), std::string::npos) << err.message();
  const long peak = PeakRssKiB();
  std::fprintf(stderr, "peak RSS of the %s: %ld KiB\n", role, peak);
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kMaxPeakKiB);
}

std::vector<uint8_t> Be32(uint32_t v) {
  std::vector<uint8_t> b(4);
  PutU32(b.data(), v);
  return b;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A gzip-wrapped message: `head` compressed, then `zero_members` members of 16 MiB of zeros.
std::vector<uint8_t> Gzipped(uint8_t type, const std::vector<uint8_t>& head, int zero_members) {
  std::vector<uint8_t> packed = GzipCompress(head);
  if (zero_members > 0) {
    const std::vector<uint8_t> zeros = GzipCompress(std::vector<uint8_t>(16 << 20, 0));
    for (int i = 0; i < zero_members; ++i) packed = packed + zeros;
  }
  return std::vector<uint8_t>{type} + Be32(static_cast<uint32_t>(packed.size())) + packed;
}

// Manifest body up to and including the file count.
std::vector<uint8_t> ManifestHead(uint32_t count) {
  std::vector<uint8_t> b = {8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  return b + Be32(count);
}

struct Pair {
  int a = -1, b = -1;
};
Pair TcpPair() {
  Pair p;
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(listen(l, 1), 0);
  EXPECT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  p.a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(connect(p.a, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  p.b = accept(l, nullptr, nullptr);
  close(l);
  return p;
}

// Starts this test binary as the child for `role` on the socket's other end.
pid_t StartChild(int fd, const std::string& role, const std::string& want) {
  std::string role_env = std::string(kRoleVar) + "=" + role;
  std::string want_env = std::string(kWantVar) + "=" + want;
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(role_env.data());
  envp.push_back(want_env.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=HostilePeerChild.Run";
  char* argv[] = {const_cast<char*>("transfer_test"), filter.data(), nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, kChildFd);
    execve("/proc/self/exe", argv, envp.data());
    _exit(127);
  }
  return pid;
}

TEST(HostilePeerMemory, HostileManifestsAndAcksStayBounded) {
  const std::vector<uint8_t> empty_ack_lists =
      Be32(0) + Be32(0) + std::vector<uint8_t>(8, 0) + Be32(0) + std::vector<uint8_t>{0, 0};
  struct Case {
    const char* name;
    const char* role;  // the end that runs in the child
    std::vector<uint8_t> message;
    std::string want;
  } cases[] = {
      {"manifest gzip bomb", "receiver", Gzipped(1, ManifestHead(500000), 32),
       "read manifest: read decompressed manifest: manifest too large: more than 33554432 bytes"},
      {"manifest with a huge file count", "receiver", Gzipped(1, ManifestHead(0x7fffffff), 0),
       "read manifest: invalid file count: 2147483647"},
      {"ack with a huge count", "sender", Gzipped(2, Be32(0x7fffffff), 0),
       "read manifest ack: invalid need files count: 2147483647"},
      {"ack of half a million names and more", "sender",
       Gzipped(2, Be32(500000) + std::vector<uint8_t>(1000000, 0) + Be32(1), 0),
       "read manifest ack: manifest ack too large: more than 500000 entries"},
      {"ack gzip bomb", "sender", Gzipped(2, empty_ack_lists, 32),
       "manifest ack too large: more than 33554432 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name).find("bomb") != std::string::npos) {
      EXPECT_LT(c.message.size(), 1u << 20);  // well under 1 MiB, inflating to 512 MiB
    }
    Pair p = TcpPair();
    pid_t child = StartChild(p.b, c.role, c.want);
    ASSERT_GT(child, 0);
    close(p.b);
    auto conn = std::make_shared<TcpConn>(p.a);
    conn->SetDeadline(After(seconds(60)));
    BufReader reader(*conn);
    if (std::string(c.role) == "sender") {
      auto manifest = ReadManifest(reader);
      EXPECT_TRUE(manifest.ok()) << manifest.error().message();
    }
    // The child may stop reading at its cap; the rest of the write then fails, as it should.
    (void)conn->Write(c.message.data(), c.message.size());
    uint8_t scratch[4096];
    while (reader.Read(scratch, sizeof scratch).ok()) {
    }
    EXPECT_FALSE(conn->Close());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child failed; its output above says why";
  }
}

}  // namespace
}  // namespace drovelin::testing
