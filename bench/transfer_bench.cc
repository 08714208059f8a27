// Throughput of a whole sender/receiver session between two processes over loopback TCP,
// next to a plain socket copy of the same files measured in the same run.
//
//   transfer_bench [--dir D] [--big-mib N] [--only big|small|tiny]
//                  [--modes batched,per-file,plain]
//
// "batched" is the engine as it normally runs (also for the large file), "per-file" the engine
// with batching off, "plain" the plain copy.
// Scenarios: one large file (2 GiB by default); 10,000 files of 1 KiB; 100,000 files of 100 B.
// The small-file scenarios run with batching and with the per-file path. No TLS.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "bench_reference.h"
#include "core/strings.h"
#include "core/tcp.h"
#include "transfer/receiver.h"
#include "transfer/sender.h"

namespace drovelin::bench {
namespace {

namespace fs = std::filesystem;

// Crosses from the receiving process to the parent as raw bytes through a pipe. Every field must
// therefore hold its data in place; a std::string would carry a pointer that means nothing in the
// other process.
struct Outcome {
  double seconds = 0;
  double cpu = 0;  // user + system time of both processes
  // False until a session has ended without error, so a run that never got a connection counts as
  // failed.
  bool ok = false;
  char error[200] = {};
};

using Side = std::function<Error(const ConnPtr&)>;

// A pipe may take only part of the data per call, hence the loop. On an error it gives up
// silently.
void WriteAllFd(int fd, const void* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return;
    p = static_cast<const char*>(p) + w;
    n -= static_cast<size_t>(w);
  }
}

// Returns false when the stream ends or fails before n bytes have come; what was read until then
// stays in the buffer.
bool ReadAllFd(int fd, void* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p = static_cast<char*>(p) + r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Runs the receiving side and the sending side in two fresh processes. The time runs on the
// receiving side from the accepted connection to the end of its session; whatever a side
// prepares before connecting (a scan, say) is not counted.
Outcome RunPair(const std::function<Side()>& make_receiver,
                const std::function<Side()>& make_sender) {
  // The first pipe carries the receiver's port to the parent, the second its Outcome. Both must
  // exist before the first fork so that the child inherits them.
  int port_pipe[2], result_pipe[2];
  if (pipe(port_pipe) != 0 || pipe(result_pipe) != 0) return {};
  // Empties stdout's buffer so that neither child starts with a copy of pending text.
  std::fflush(stdout);
  pid_t receiver = fork();
  if (receiver == 0) {
    Side side = make_receiver();
    auto listener = TcpListener::Listen("127.0.0.1:0");
    int port = listener.ok() ? (*listener)->Port() : 0;
    // Sent even when listening failed, as 0, so the parent's wait for a port ends.
    WriteAllFd(port_pipe[1], &port, sizeof port);
    Outcome out;
    if (listener.ok()) {
      auto conn = (*listener)->Accept();
      if (conn.ok()) {
        auto start = std::chrono::steady_clock::now();
        Error err = side(*conn);
        out.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        out.ok = !err;
        // Cuts a long message to 199 characters plus the terminator.
        std::snprintf(out.error, sizeof out.error, "%s", err.message().c_str());
      }
    }
    WriteAllFd(result_pipe[1], &out, sizeof out);
    _exit(0);
  }
  int port = 0;
  // Once the port arrives the receiver is already listening, so the sender can connect without
  // retrying.
  ReadAllFd(port_pipe[0], &port, sizeof port);
  pid_t sender = fork();
  if (sender == 0) {
    Side side = make_sender();
    auto conn = DialTcp(Background(), Sprintf("127.0.0.1:%d", port), seconds(10));
    Error err = conn.ok() ? side(*conn) : conn.error();
    if (err) std::fprintf(stderr, "sender: %s\n", err.message().c_str());
    _exit(err ? 1 : 0);
  }
  Outcome out;
  // Overwrites the whole struct, including cpu, which is why the processor time is added only
  // afterwards.
  ReadAllFd(result_pipe[0], &out, sizeof out);
  for (pid_t pid : {receiver, sender}) {
    struct rusage ru {};
    int status = 0;
    // wait4 gives the usage of this one child, where a total over all children would mix in
    // earlier runs. It spans the child's whole life, so cpu includes the preparation that seconds
    // leaves out.
    wait4(pid, &status, 0, &ru);
    out.cpu += ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
               ru.ru_stime.tv_usec / 1e6;
  }
  for (int fd : {port_pipe[0], port_pipe[1], result_pipe[0], result_pipe[1]}) close(fd);
  return out;
}

// The sender and receiver constructors take a certificate; these runs use plain TCP, so none is
// generated.
Certificate BenchCert() {
  Certificate cert;
  cert.chain.push_back({0x30, 0x00});
  return cert;
}

void Quiet(const std::string&) {}

// Runs one session of the engine into an emptied output folder, so nothing from an earlier run is
// there when it starts. The two factories below are called inside the child processes, so each
// side's state is built where it is used.
Outcome RunEngine(const fs::path& picked, const fs::path& out, bool batching) {
  fs::remove_all(out);
  fs::create_directories(out);
  auto receiver = [&]() -> Side {
    auto r = NewSimpleReceiver(out.string(), BenchCert());
    // A failed setup becomes a Side that returns the error, so it reaches the Outcome the same way
    // as a failed transfer.
    if (!r.ok()) return [e = r.error()](const ConnPtr&) { return e; };
    (*r)->connType = "LAN";
    (*r)->SetDiscoveryLogCallback(Quiet);
    // Captured by value because r itself is gone once the factory returns.
    return [r = *r](const ConnPtr& c) { return r->receive(c); };
  };
  auto sender = [&]() -> Side {
    auto s = NewSimpleSender({picked.string()}, nullptr, BenchCert());
    if (!s.ok()) return [e = s.error()](const ConnPtr&) { return e; };
    (*s)->connType = "LAN";
    (*s)->SetLogCallback(Quiet);
    (*s)->SetSmallFileBatching(batching);
    return [s = *s](const ConnPtr& c) { return s->transfer(c); };
  };
  return RunPair(receiver, sender);
}

// The lambdas hold references to this function's parameters, which works because RunPair returns
// only after both processes have ended.
Outcome RunReference(const fs::path& picked, const fs::path& out) {
  fs::remove_all(out);
  fs::create_directories(out);
  return RunPair(
      [&]() -> Side {
        return [&](const ConnPtr& c) { return ReferenceReceive(*c, out.string()); };
      },
      [&]() -> Side {
        return [&](const ConnPtr& c) { return ReferenceSend(*c, picked.string()); };
      });
}

// Fills the file from a xorshift generator, so the same seed always gives the same bytes. Since
// the multiplier is odd, different seeds give different starting states.
void WriteBytes(const fs::path& p, size_t size, uint32_t seed) {
  std::string s(size, '\0');
  // The + 1 matters for seed 0, which gives x = 1: from a state of 0 the shifts below would
  // produce nothing but zeros.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  FILE* f = std::fopen(p.c_str(), "wb");
  std::fwrite(s.data(), 1, s.size(), f);
  std::fclose(f);
}

void MakeBigFile(const fs::path& p, int64_t mib) {
  fs::create_directories(p.parent_path());
  // A file of the right size is reused between runs: 2048 MiB is compared as 2048 << 20 =
  // 2147483648 bytes.
  if (fs::exists(p) && fs::file_size(p) == static_cast<uintmax_t>(mib) << 20) return;
  std::string block(1 << 20, '\0');
  uint32_t x = 12345;
  FILE* f = std::fopen(p.c_str(), "wb");
  for (int64_t i = 0; i < mib; ++i) {
    for (auto& c : block) {
      x = x * 1103515245u + 12345u;
      // The low bits of such a generator repeat after a few steps, so the byte is taken from
      // higher up. x carries on from block to block rather than starting over.
      c = static_cast<char>(x >> 16);
    }
    std::fwrite(block.data(), 1, block.size(), f);
  }
  std::fclose(f);
}

void MakeManyFiles(const fs::path& root, int count, size_t size, int per_folder) {
  // An existing folder is taken as it is, so a changed count or size takes effect only after the
  // folder has been deleted.
  if (fs::exists(root)) return;
  for (int i = 0; i < count; ++i) {
    // With 1000 files per folder, i = 12345 becomes d012/f012345. The folder is made when its
    // first file comes up, at i = 12000.
    fs::path dir = root / Sprintf("d%03d", i / per_folder);
    if (i % per_folder == 0) fs::create_directories(dir);
    WriteBytes(dir / Sprintf("f%06d", i), size, static_cast<uint32_t>(i));
  }
}

std::string Status(const Outcome& o) {
  return o.ok ? "" : Sprintf("  FAILED: %s", o.error);
}

void ReportBytes(const char* name, int64_t bytes, const Outcome& engine, const Outcome& ref) {
  // Counts in MB of 10^6 bytes: a 2048 MiB file in 2 s gives 1073.7 MB/s. A failed run gets 0, and
  // the ratio below is then not divided by it.
  double e = engine.ok ? bytes / engine.seconds / 1e6 : 0;
  double r = ref.ok ? bytes / ref.seconds / 1e6 : 0;
  std::printf("%s\n", name);
  std::printf("  engine      %9.1f MB/s  %6.2f s wall  %6.2f s cpu%s\n", e, engine.seconds,
              engine.cpu, Status(engine).c_str());
  std::printf("  plain copy  %9.1f MB/s  %6.2f s wall  %6.2f s cpu%s\n", r, ref.seconds, ref.cpu,
              Status(ref).c_str());
  std::printf("  engine / plain copy: %.2f (throughput)\n", r > 0 ? e / r : 0);
}

void ReportFiles(const char* name, int files, const Outcome& batched, const Outcome& per_file,
                 const Outcome& ref) {
  // 10,000 files in 0.5 s of wall time and 0.8 s of processor time print as 20000 files/s and
  // 12500 files per cpu-second, the latter over both processes together.
  auto rate = [&](const Outcome& o) { return o.ok ? files / o.seconds : 0.0; };
  auto line = [&](const char* what, const Outcome& o) {
    std::printf("  %-11s %9.0f files/s  %6.2f s wall  %6.2f s cpu  (%.0f files per cpu-second)%s\n",
                what, rate(o), o.seconds, o.cpu, o.cpu > 0 ? files / o.cpu : 0, Status(o).c_str());
  };
  std::printf("%s\n", name);
  line("batched", batched);
  line("per-file", per_file);
  line("plain copy", ref);
  std::printf("  batched / per-file: %.2f   batched / plain copy: %.2f\n",
              rate(per_file) > 0 ? rate(batched) / rate(per_file) : 0,
              rate(ref) > 0 ? rate(batched) / rate(ref) : 0);
}

int Main(int argc, char** argv) {
  fs::path dir = fs::temp_directory_path() / "drovelin-bench";
  int64_t big_mib = 2048;
  std::string only;
  std::string modes = "batched,per-file,plain";
  // Each option takes its value by advancing i. An unknown option, or one without a value, prints
  // the usage and returns 2 before anything is created.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--dir" && has_value) {
      dir = argv[++i];
    } else if (a == "--big-mib" && has_value) {
      big_mib = std::atoll(argv[++i]);
    } else if (a == "--only" && has_value) {
      only = argv[++i];
    } else if (a == "--modes" && has_value) {
      modes = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: %s [--dir D] [--big-mib N] [--only big|small|tiny] "
                   "[--modes batched,per-file,plain]\n",
                   argv[0]);
      return 2;
    }
  }
  // A plain substring test, enough because no mode name contains another.
  auto want = [&](const char* mode) { return Contains(modes, mode); };
  fs::create_directories(dir);
  std::printf("transfer benchmark in %s (loopback TCP, connection type LAN, no TLS)\n",
              dir.c_str());
  // Shared by all runs, each of which empties it first. It lies beside the input folders, so
  // clearing it leaves the generated files alone.
  fs::path out = dir / "out";
  if (only.empty() || only == "big") {
    fs::path picked = dir / "big";
    MakeBigFile(picked / "big.bin", big_mib);
    Outcome ref = want("plain") ? RunReference(picked, out) : Outcome{};
    Outcome engine = want("batched") ? RunEngine(picked, out, true) : Outcome{};
    ReportBytes(Sprintf("1 x %lld MiB file", static_cast<long long>(big_mib)).c_str(),
                big_mib << 20, engine, ref);
  }
  struct Many {
    const char* key;
    const char* name;
    int count;
    size_t size;
  } many[] = {{"small", "10,000 x 1 KiB", 10000, 1024}, {"tiny", "100,000 x 100 B", 100000, 100}};
  for (const Many& m : many) {
    if (!only.empty() && only != m.key) continue;
    fs::path picked = dir / m.key;
    // At 1000 files per folder this makes 10 folders for "small" and 100 for "tiny".
    MakeManyFiles(picked, m.count, m.size, 1000);
    Outcome ref = want("plain") ? RunReference(picked, out) : Outcome{};
    Outcome batched = want("batched") ? RunEngine(picked, out, true) : Outcome{};
    Outcome per_file = want("per-file") ? RunEngine(picked, out, false) : Outcome{};
    ReportFiles(m.name, m.count, batched, per_file, ref);
  }
  // Only the output goes; the inputs stay for the next run.
  fs::remove_all(out);
  return 0;
}

}  // namespace
}  // namespace drovelin::bench

int main(int argc, char** argv) {
  return drovelin::bench::Main(argc, argv);
}
