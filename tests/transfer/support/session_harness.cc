/*
 * Connects a sender and a receiver inside one process and makes and reads back the folders they
 * copy. RunSession layers TLS over a loopback TCP pair, runs the transfer on a second thread and
 * the receive on the caller's, and returns both errors after the join. RunScripted puts a callback
 * in the sender's place. File content follows from a size and a seed, so a test can regenerate the
 * expected bytes, and Snapshot turns a tree into a map that can be compared.
 */
#include "transfer/support/session_harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/tcp.h"
#include "crypto/tls.h"
#include "platform/file.h"
#include "support/temp_dir.h"
#include "tls/test_cert.h"

namespace drovelin::testing {

namespace fs = std::filesystem;

ConnPair LoopbackPair() {
  ConnPair p;
  // Port 0 lets the system pick a free port, so tests running side by side do not collide.
  auto l = TcpListener::Listen("127.0.0.1:0");
  EXPECT_TRUE(l.ok());
  if (!l.ok()) return p;
  std::jthread acceptor([&] {
    auto c = (*l)->Accept();
    EXPECT_TRUE(c.ok());
    if (c.ok()) p.b = *c;
  });
  auto c = DialTcp(Background(), "127.0.0.1:" + std::to_string((*l)->Port()), seconds(5));
  EXPECT_TRUE(c.ok());
  if (c.ok()) p.a = *c;
  return p;
}

ConnPair TlsLoopbackPair() {
  static const Result<TlsConfigPtr> config = NewTLSConfig(MakeTestCertificate());
  EXPECT_TRUE(config.ok());
  if (!config.ok()) return {};
  ConnPair tcp = LoopbackPair();
  if (!tcp.a || !tcp.b) return tcp;
  auto client = std::make_shared<TlsConn>(tcp.a, *config, TlsConn::Role::kClient);
  auto server = std::make_shared<TlsConn>(tcp.b, *config, TlsConn::Role::kServer);
  Error server_err;
  {
    // Each side waits for the other's handshake messages, so the two need separate threads.
    // Leaving this scope joins the server's, and only then may server_err be read.
    std::jthread handshake([&] { server_err = server->Handshake(); });
    Error client_err = client->Handshake();
    EXPECT_FALSE(client_err) << client_err.message();
  }
  EXPECT_FALSE(server_err) << server_err.message();
  return {client, server};
}

Certificate DummyCert() {
  Certificate cert;
  cert.chain.push_back({0x30, 0x03, 0x01, 0x02, 0x03});
  return cert;
}

SessionEnds NewSessionEnds(const std::filesystem::path& folder, const std::filesystem::path& save) {
  SessionEnds ends;
  auto s = NewSimpleSender({folder.string()}, nullptr, DummyCert());
  EXPECT_TRUE(s.ok()) << s.error().message();
  if (s.ok()) ends.sender = *s;
  auto r = NewSimpleReceiver(save.string(), DummyCert());
  EXPECT_TRUE(r.ok()) << r.error().message();
  if (r.ok()) ends.receiver = *r;
  return ends;
}

TextCallback LogSink::Callback() {
  // The callback holds a bare pointer to this sink, which must outlive whatever keeps the
  // callback.
  return [this](const std::string& line) {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  };
}

std::vector<std::string> LogSink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogSink::Has(const std::string& line) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) {
    if (l == line) return true;
  }
  return false;
}

bool LogSink::HasContaining(const std::string& part) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

SessionErrors RunSession(SimpleSender& sender, SimpleReceiver& receiver, const std::string& type,
                         const std::function<ConnPtr(ConnPtr)>& wrap_recv) {
  ConnPair p = TlsLoopbackPair();
  // Wrapped before the receiver is given the connection, so setActiveConn and receive both get the
  // wrapper.
  if (wrap_recv) p.b = wrap_recv(p.b);
  SessionErrors errs;
  sender.connType = type;
  receiver.connType = type;
  sender.setActiveConn(p.a);
  receiver.setActiveConn(p.b);
  {
    // The end of this scope waits for transfer to return, even if receive failed early; errs.send
    // is complete only after that.
    std::jthread send([&] { errs.send = sender.transfer(p.a); });
    errs.recv = receiver.receive(p.b);
  }
  sender.clearActiveConn();
  receiver.clearActiveConn();
  return errs;
}

Error RunScripted(SimpleReceiver& receiver, const std::function<void(Conn&, Reader&)>& script,
                  const std::string& type) {
  ConnPair p = LoopbackPair();
  receiver.connType = type;
  Error err;
  {
    std::jthread peer([&] {
      // Bounds the script's waits on its own end, so a reply that does not come cannot block the
      // join for good.
      p.a->SetDeadline(After(seconds(20)));
      BufReader reader(*p.a);
      script(*p.a, reader);
      IgnoreError(p.a->Close(), "the script may have closed it already");
    });
    err = receiver.receive(p.b);
  }
  return err;
}

std::string Pattern(size_t size, int seed) {
  std::string s(size, '\0');
  // The state depends on the seed alone and gives one byte per step, so Pattern(10, s) is the
  // first 10 bytes of Pattern(100, s).
  uint32_t x = 2463534242u ^ static_cast<uint32_t>(seed * 7919);
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

void MakeFile(const fs::path& p, size_t size, int seed, uint32_t mode, int64_t mtime) {
  // Written first: a later write would move the modification time, and the mode may forbid
  // writing.
  WriteFile(p, Pattern(size, seed));
  platform::SetPermissions(p.string(), mode);
  platform::SetModTimePath(p.string(), mtime);
}

void MakeStamped(const fs::path& p, const std::string& content, int64_t sec, long nsec) {
  WriteFile(p, content);
#ifdef _WIN32
  // Windows keeps 100 ns steps, but the platform layer sets whole seconds.
  (void)nsec;
  platform::SetModTimePath(p.string(), sec);
#else
  const timespec t{static_cast<time_t>(sec), nsec};
  const timespec times[2] = {t, t};
  utimensat(AT_FDCWD, p.c_str(), times, 0);
#endif
}

uint32_t ShownMode(uint32_t mode) {
#ifdef _WIN32
  (void)mode;
  return 0644;
#else
  return mode;
#endif
}

int64_t MtimeOf(const fs::path& p) {
  platform::FileInfo info;
  // A failed lookup yields -1.
  if (platform::StatPath(p.string(), info) != 0) return -1;
  return info.mtime_sec;
}

std::map<std::string, Meta> Snapshot(const fs::path& root, bool with_dir_times) {
  std::map<std::string, Meta> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    platform::FileInfo info;
    platform::StatPath(it->path().string(), info);
    Meta m;
    m.dir = info.kind == platform::FileKind::kDirectory;
    m.mode = info.mode & 0777;
    if (!m.dir) {
      m.content = ReadFile(it->path());
      // Directory times stay 0 unless asked for, since adding entries to a directory changes its
      // time and would make equal trees differ.
      m.mtime = info.mtime_sec;
    } else if (with_dir_times) {
      m.mtime = info.mtime_sec;
    }
    // Keys use forward slashes on every system: root/d/a is stored as "d/a".
    out[it->path().lexically_relative(root).generic_string()] = m;
  }
  return out;
}

}  // namespace drovelin::testing
