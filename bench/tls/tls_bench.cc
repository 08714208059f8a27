// Throughput of the TLS transport on loopback, each measurement between two processes:
//   bare    OpenSSL on plain blocking sockets with the same settings (the reference)
//   direct  TlsConn over TCP, as DirectListener / DirectConnect make it
//   relay   TlsConn through a drovelin-relay process
//   file-direct, file-relay  a whole sender/receiver session moving one file
// Data always flows from the TLS server to the TLS client, as from sender to receiver.
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "connect/direct.h"
#include "connect/tcp_tuning.h"
#include "core/io.h"
#include "crypto/certificate.h"
#include "crypto/tls.h"
#include "relay/client.h"
#include "transfer/receiver.h"
#include "transfer/sender.h"
#include "transfer/session_conn.h"

namespace drovelin {
namespace {

constexpr size_t kWriteSize = 1 << 20;  // one application write
const char* kRoomCode = "271828";

double Seconds(TimePoint start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// In a forked child the exit status 1 is what TwoProcesses sees, so a failure on the sending side
// also ends the parent.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "tls_bench: %s\n", what.c_str());
  std::exit(1);
}

// Callers make the certificate before they fork, so both processes hold the same one.
Certificate Cert() {
  auto c = GenerateCertificate();
  if (!c.ok()) Die(c.error().message());
  return *c;
}

TlsConfigPtr Config(const Certificate& cert) {
  auto c = NewTLSConfig(cert);
  if (!c.ok()) Die(c.error().message());
  return *c;
}

// With --ack-every N the stream keeps a session's rhythm: after every N bytes the reader
// answers with a 9-byte acknowledgement, and the writer sends nothing more once it is owed
// --ack-window of them (1 unless given: it waits for each, as with an older peer).
uint64_t g_ack_every = 0;
int g_ack_window = 1;
// Produce and Consume must agree on this size: the writer takes exactly this many bytes off the
// stream before it goes on.
constexpr size_t kAckSize = 9;

// Writes `size` bytes in 1 MiB pieces; when it waits for each acknowledgement, in quarters of
// the interval, as a relay session with an older peer does.
void Produce(Conn& c, uint64_t size) {
  std::vector<uint8_t> buf(kWriteSize, 0x5a);
  const uint64_t piece = g_ack_every > 0 && g_ack_window == 1
                             ? std::clamp<uint64_t>(g_ack_every / 4, 1, kWriteSize)
                             : kWriteSize;
  uint64_t since_ack = 0;
  int owed = 0;
  for (uint64_t done = 0; done < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(piece, size - done));
    if (Error err = c.Write(buf.data(), n)) Die("write: " + err.message());
    done += n;
    since_ack += n;
    if (g_ack_every > 0 && since_ack >= g_ack_every) {
      since_ack = 0;
      ++owed;
    }
    for (; owed >= g_ack_window || (owed > 0 && done == size); --owed) {
      uint8_t ack[kAckSize];
      if (Error err = ReadFull(c, ack, sizeof ack)) Die("ack read: " + err.message());
    }
  }
}

// Reads `size` bytes; returns the seconds it took from the first read on.
double Consume(Conn& c, uint64_t size) {
  std::vector<uint8_t> buf(kWriteSize);
  uint64_t since_ack = 0;
  // The connection exists by now, so the handshake is not part of the time.
  TimePoint start = Clock::now();
  for (uint64_t done = 0; done < size;) {
    // Never reads past an acknowledgement point: the writer waits there.
    uint64_t want = buf.size();
    // The count is reset as soon as it reaches g_ack_every and no read goes beyond that mark, so
    // the subtraction cannot wrap below zero. With N = 4 MiB and 3.5 MiB counted, at most 512 KiB
    // is read.
    if (g_ack_every > 0) want = std::min<uint64_t>(want, g_ack_every - since_ack);
    auto n = c.Read(buf.data(), static_cast<size_t>(std::min<uint64_t>(want, size - done)));
    if (!n.ok()) Die("read: " + n.error().message());
    done += *n;
    since_ack += *n;
    if (g_ack_every > 0 && since_ack >= g_ack_every) {
      // Only the length matters to Produce, which reads the acknowledgement and ignores its
      // contents.
      const uint8_t ack[kAckSize] = {25};
      if (Error err = c.Write(ack, sizeof ack)) Die("ack write: " + err.message());
      since_ack = 0;
    }
  }
  return Seconds(start);
}

// Returns an empty string when the connection is not a TlsConn, since the cast then yields null.
std::string CipherOf(const ConnPtr& c) {
  auto* tls = dynamic_cast<TlsConn*>(c.get());
  return tls ? tls->Version() + " " + tls->CipherName() : "";
}

// --- bare OpenSSL reference ---

double BareRun(uint64_t size, std::string* cipher) {
  // Certificate and TLS settings are made before the fork, so client and server work from the same
  // context without passing anything between them.
  Certificate cert = Cert();
  TlsConfigPtr cfg = Config(cert);
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is 0 here, so the kernel picks a free one and getsockname then puts it into addr for
  // the client. Listening before the fork lets the client's connect succeed even if the child has
  // not reached accept yet.
  if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(lfd, 1) != 0) Die("listen");
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  pid_t child = fork();
  if (child == 0) {  // the sending server
    int fd = accept(lfd, nullptr, nullptr);
    SSL* ssl = SSL_new(cfg->ctx());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) Die("bare accept");
    std::vector<uint8_t> buf(kWriteSize, 0x5a);
    for (uint64_t done = 0; done < size;) {
      int n = static_cast<int>(std::min<uint64_t>(buf.size(), size - done));
      if (SSL_write(ssl, buf.data(), n) != n) Die("bare write");
      done += static_cast<uint64_t>(n);
    }
    SSL_shutdown(ssl);
    // Leaves without running exit handlers or flushing stdio buffers copied from the parent.
    _exit(0);
  }
  // The parent's copy only; the child accepts on its own.
  close(lfd);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) Die("connect");
  SSL* ssl = SSL_new(cfg->ctx());
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) Die("bare connect");
  *cipher = std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl);
  std::vector<uint8_t> buf(kWriteSize);
  // Started after SSL_connect, as Consume's clock starts after the connection is made, so the two
  // figures compare bulk transfer alone.
  TimePoint start = Clock::now();
  for (uint64_t done = 0; done < size;) {
    // A read may return less than the buffer holds, so the loop counts bytes rather than calls.
    int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) Die("bare read");
    done += static_cast<uint64_t>(n);
  }
  double secs = Seconds(start);
  // SSL_set_fd leaves the socket with the caller, so SSL_free does not close it and the close
  // below is needed.
  SSL_free(ssl);
  close(fd);
  waitpid(child, nullptr, 0);
  return secs;
}

// --- the relay program ---

struct RelayProcess {
  pid_t pid = -1;
  std::string addr;
  // Starts the relay on a free loopback port and learns the address from the first line it prints
  // on stdout. The constructor returns only once that line has arrived, so callers can use addr at
  // once.
  explicit RelayProcess(const std::string& bin) {
    int out[2];
    if (pipe(out) != 0) Die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawn wants writable char pointers, which string literals cannot give, so the
    // arguments live in local strings until the call returns.
    std::string b = bin, l = "--listen", a = "127.0.0.1:0";
    char* argv[] = {b.data(), l.data(), a.data(), nullptr};
    if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, environ) != 0) Die("spawn " + bin);
    // While the parent held a write end of its own, fgets would wait forever for a relay that died
    // without printing; with it closed, fgets sees the end of the pipe.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[256] = {};
    if (!fgets(line, sizeof line, f)) Die("relay did not start");
    addr = line;
    addr = addr.substr(addr.rfind(' ') + 1);
    while (!addr.empty() && addr.back() == '\n') addr.pop_back();
  }
  // Runs in the parent only after a normal run: the sending child leaves through _exit, which
  // calls no destructors, so it does not stop a relay the receiver still uses.
  ~RelayProcess() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

// posix_spawn does not search PATH, so a bare name is looked up in the working directory.
std::string g_relay_bin =
#ifdef DROVELIN_RELAY_BIN
    DROVELIN_RELAY_BIN;
#else
    "drovelin-relay";
#endif

// --- connections as the program makes them ---

// The sender's end (TLS server) and the receiver's end (TLS client), each made in its own
// process: `sender` runs in a child, `receiver` in this process.
template <class SenderFn, class ReceiverFn>
double TwoProcesses(SenderFn sender, ReceiverFn receiver) {
  // Whatever the caller made before this point (certificate, listener, relay address) exists in
  // both processes; what either lambda changes afterwards stays in its own. Results therefore have
  // to come from the receiver, which runs in the parent.
  pid_t child = fork();
  if (child == 0) {
    sender();
    _exit(0);
  }
  double secs = receiver();
  int status = 0;
  waitpid(child, &status, 0);
  // Covers both a child killed by a signal and one that ended through Die. The measured time is
  // dropped in either case.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("sending process failed");
  return secs;
}

ConnPtr SenderDirect(DirectListener& ln) {
  auto a = ln.Accept(Background());
  if (!a.ok()) Die("accept: " + a.error().message());
  return a->conn;
}

ConnPtr ReceiverDirect(int port, const Certificate& cert) {
  auto d = DirectConnect(Background(), "127.0.0.1:" + std::to_string(port), cert);
  if (!d.ok()) Die(d.error().message());
  return d->conn;
}

// Both ends join the same room, named after kRoomCode, and differ only in role: the sender passes
// kServer, the receiver kClient. The TLS handshake runs on top of the connection to the relay.
ConnPtr RelayEnd(const std::string& relay, const Certificate& cert, TlsConn::Role role) {
  auto raw = Connect(Background(), relay, RoomName(kRoomCode), "");
  if (!raw.ok()) Die(raw.error().message());
  auto tls = RelayTLSHandshake(*raw, cert, role);
  if (!tls.ok()) Die(tls.error().message());
  return *tls;
}

// Times a raw byte stream over one of the two transports. The cipher text is filled in by the
// receiving lambda, which runs in this process, so it reaches the caller.
double StreamRun(bool via_relay, uint64_t size, std::string* cipher) {
  Certificate cert = Cert();
  // Exactly one of these two is set, chosen by via_relay, and the lambdas test the same flag
  // before they use it. Both are made before the fork, so the child inherits the listening socket
  // and the parent knows its port.
  std::unique_ptr<RelayProcess> relay;
  std::unique_ptr<DirectListener> ln;
  if (via_relay) {
    relay = std::make_unique<RelayProcess>(g_relay_bin);
  } else {
    auto l = NewDirectListener(cert);
    if (!l.ok()) Die(l.error().message());
    ln = std::move(*l);
  }
  return TwoProcesses(
      [&] {
        ConnPtr c =
            via_relay ? RelayEnd(relay->addr, cert, TlsConn::Role::kServer) : SenderDirect(*ln);
        OptimizeTCPConn(c);  // as the sessions do
        Produce(*c, size);
        char ack;
        (void)c->Read(&ack, 1);  // wait for the reader before closing
      },
      [&] {
        ConnPtr c = via_relay ? RelayEnd(relay->addr, cert, TlsConn::Role::kClient)
                              : ReceiverDirect(ln->Port(), cert);
        OptimizeTCPConn(c);
        *cipher = CipherOf(c);
        double secs = Consume(*c, size);
        (void)c->Write("k", 1);
        IgnoreError(c->Close(), "the measurement is taken; this only frees the socket");
        return secs;
      });
}

// Same setup as StreamRun, but a real sender and receiver session moves the file. Only receive()
// is timed; building the sender, the receiver and the connection is not.
double FileRun(bool via_relay, const std::string& path, uint64_t* bytes) {
  Certificate cert = Cert();
  std::unique_ptr<RelayProcess> relay;
  std::unique_ptr<DirectListener> ln;
  if (via_relay) {
    relay = std::make_unique<RelayProcess>(g_relay_bin);
  } else {
    auto l = NewDirectListener(cert);
    if (!l.ok()) Die(l.error().message());
    ln = std::move(*l);
  }
  const std::string type = via_relay ? "LAN-relay" : "LAN";
  // Named after the parent's process id, taken before the fork, so the cleanup below removes the
  // folder the receiver wrote to.
  auto out = std::filesystem::temp_directory_path() / ("tls_bench_out_" + std::to_string(getpid()));
  std::filesystem::remove_all(out);
  *bytes = std::filesystem::file_size(path);
  double secs = TwoProcesses(
      [&] {
        auto s = NewSimpleSender({path}, nullptr, cert);
        if (!s.ok()) Die(s.error().message());
        (*s)->SetLogCallback([](const std::string&) {});
        ConnPtr c =
            via_relay ? RelayEnd(relay->addr, cert, TlsConn::Role::kServer) : SenderDirect(*ln);
        (*s)->connType = type;
        (*s)->setActiveConn(c);
        if (Error err = (*s)->transfer(c)) Die("send: " + err.message());
      },
      [&] {
        auto r = NewSimpleReceiver(out.string(), cert);
        if (!r.ok()) Die(r.error().message());
        (*r)->SetDiscoveryLogCallback([](const std::string&) {});
        ConnPtr c = via_relay ? RelayEnd(relay->addr, cert, TlsConn::Role::kClient)
                              : ReceiverDirect(ln->Port(), cert);
        (*r)->connType = type;
        (*r)->setActiveConn(c);
        TimePoint start = Clock::now();
        if (Error err = (*r)->receive(c)) Die("receive: " + err.message());
        return Seconds(start);
      });
  std::filesystem::remove_all(out);
  return secs;
}

// Divides by 2^20, so 2 GiB in 4 s prints as 512.0 MiB/s.
void Report(const char* name, uint64_t bytes, double secs, const std::string& note) {
  std::printf("%-12s %8.1f MiB/s  %7.2f s  %s\n", name,
              static_cast<double>(bytes) / secs / (1 << 20), secs, note.c_str());
  // The next run forks, and a child ending through std::exit would print any text still buffered
  // here a second time.
  std::fflush(stdout);
}

int Main(int argc, char** argv) {
  uint64_t size = 2ull << 30;
  std::string file;
  std::string mode = argc > 1 ? argv[1] : "all";
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--size") size = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--file") file = argv[i + 1];
    if (flag == "--relay-bin") g_relay_bin = argv[i + 1];
    if (flag == "--ack-every") g_ack_every = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--ack-window") g_ack_window = std::max(1, std::atoi(argv[i + 1]));
  }
  // A peer process that exits early must not kill this one.
  signal(SIGPIPE, SIG_IGN);
  std::string cipher;
  double bare = 0, direct = 0, relay = 0;
  if (mode == "all" || mode == "bare") {
    bare = BareRun(size, &cipher);
    Report("bare", size, bare, cipher);
  }
  if (mode == "all" || mode == "direct") {
    direct = StreamRun(false, size, &cipher);
    Report("direct", size, direct, cipher);
  }
  if (mode == "all" || mode == "relay") {
    relay = StreamRun(true, size, &cipher);
    Report("relay", size, relay, cipher);
  }
  if (bare > 0 && direct > 0) std::printf("direct / bare   = %.2f\n", bare / direct);
  if (direct > 0 && relay > 0) std::printf("relay / direct  = %.2f\n", direct / relay);
  if (!file.empty()) {
    uint64_t bytes = 0;
    double fd = FileRun(false, file, &bytes);
    Report("file-direct", bytes, fd, file);
    double fr = FileRun(true, file, &bytes);
    Report("file-relay", bytes, fr, file);
    std::printf("file relay / direct = %.2f\n", fd / fr);
  }
  return 0;
}

}  // namespace
}  // namespace drovelin

int main(int argc, char** argv) {
  return drovelin::Main(argc, argv);
}
