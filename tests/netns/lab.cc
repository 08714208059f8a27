/*
 * Builds a small network out of Linux namespaces by running `ip` commands through a shell, and
 * takes it down again. A Lab creates a switch namespace holding a bridge, then one namespace per
 * host, wired to it by a veth pair. Each LabHost then starts a thread that enters its namespace
 * and works through a task queue. Names are recorded in a process-wide table before creation, so
 * the exit and signal handlers can remove whatever exists at that moment.
 */
#include "netns/lab.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace drovelin::netns {
namespace {

constexpr const char* kNetnsDir = "/run/netns";
constexpr const char* kNamePrefix = "dl";
constexpr int kBaseOctets = 10;  // 10.213.S.H
constexpr int kLabOctet = 213;
constexpr int kGatewayHost = 254;
constexpr int kDefaultSubnet = 1;
constexpr size_t kMaxNames = 64;

// Names this process created, kept in fixed storage for the signal handler.
char gNames[kMaxNames][64];
std::atomic<size_t> gNameCount{0};
std::mutex gNamesMu;  // serialises writers of gNames; the signal handler only reads

// `ip netns add` leaves a mount on a file here, so the mount is detached before the unlink, which
// would otherwise fail as busy. Results are ignored because the name may never have been created.
void RemoveNamespaceFile(const char* name) {
  if (std::strlen(name) >= sizeof(gNames[0])) return;
  char path[sizeof(gNames[0]) + 32];
  std::snprintf(path, sizeof path, "%s/%s", kNetnsDir, name);
  umount2(path, MNT_DETACH);
  unlink(path);
}

void RegisterName(const std::string& name) {
  std::lock_guard lock(gNamesMu);
  size_t n = gNameCount.load();
  if (n >= kMaxNames) return;
  std::snprintf(gNames[n], sizeof gNames[n], "%s", name.c_str());
  // Raised only once the slot is filled, so a signal arriving in between never finds a
  // half-written name.
  gNameCount.store(n + 1);
}

void ForgetName(const std::string& name) {
  std::lock_guard lock(gNamesMu);
  size_t n = gNameCount.load();
  for (size_t i = 0; i < n; ++i) {
    // Blanked rather than shifted out, since the handler walks the table without a lock. Slots are
    // not reused, so kMaxNames counts names over the whole process.
    if (name == gNames[i]) gNames[i][0] = '\0';
  }
}

void RemoveAllRegistered() {
  // Takes no lock: the signal may have interrupted a thread that holds gNamesMu, and waiting for
  // it would hang.
  size_t n = gNameCount.load();
  for (size_t i = 0; i < n; ++i) {
    if (gNames[i][0]) RemoveNamespaceFile(gNames[i]);
  }
}

void OnFatalSignal(int sig) {
  RemoveAllRegistered();
  // With the default action back, raising again ends the process by the same signal, which its
  // parent can then see.
  signal(sig, SIG_DFL);
  raise(sig);
}

// Namespaces of earlier runs whose process is gone ("dl<pid>x...").
void SweepStale() {
  DIR* dir = opendir(kNetnsDir);
  if (!dir) return;
  std::vector<std::string> stale;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name.rfind(kNamePrefix, 0) != 0) continue;
    // In "dl4121x0-h2" the 'x' is at 6, so the pid is the 4 characters from 2, "4121". Names
    // without digits there belong to something else and are left alone.
    size_t x = name.find('x', 2);
    if (x == std::string::npos || x == 2) continue;
    std::string pid = name.substr(2, x - 2);
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::atoi(pid.c_str()) == getpid()) continue;
    if (access(("/proc/" + pid).c_str(), F_OK) == 0) continue;  // still running
    stale.push_back(name);
  }
  closedir(dir);
  for (const auto& name : stale) RemoveNamespaceFile(name.c_str());
}

void InstallCleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(RemoveAllRegistered);
    for (int sig : {SIGINT, SIGTERM, SIGABRT, SIGSEGV, SIGBUS, SIGHUP}) signal(sig, OnFatalSignal);
  });
}

ino_t NsInode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

std::string RunCapture(const std::string& cmd, int* status) {
  std::string out;
  // stderr is merged in so that a failing command's message ends up in the returned text.
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) {
    *status = -1;
    return "popen failed";
  }
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  *status = pclose(p);
  return out;
}

}  // namespace

std::string LabAddress(int subnet, int index) {
  return std::to_string(kBaseOctets) + "." + std::to_string(kLabOctet) + "." +
         std::to_string(subnet) + "." + std::to_string(index + 1);
}

bool LabAvailable(std::string* why) {
  if (geteuid() != 0) {
    *why = "the network lab needs root (ip netns); skipped";
    return false;
  }
  int status = 0;
  std::string out = RunCapture("ip netns list", &status);
  if (status != 0) {
    *why = "`ip netns` is not available: " + out;
    return false;
  }
  return true;
}

void IsolateProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    // unshare moves only the calling thread; threads it starts later inherit the empty namespace,
    // while those already running stay where they were.
    if (unshare(CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "lab: cannot isolate the test process: %s\n", std::strerror(errno));
      std::abort();
    }
  });
}

LabHost::LabHost(std::string ns, int index) : ns_(std::move(ns)), index_(index) {
  // The namespace must already exist, because Loop aborts the process when it cannot enter it.
  thread_ = std::thread([this] { Loop(); });
}

LabHost::~LabHost() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

std::string LabHost::ip() const {
  std::lock_guard lock(mu_);
  return ip_;
}

// Tasks run one at a time in posting order. Run waits for its result, so calling it from a task on
// the same host would block forever.
void LabHost::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

void LabHost::Loop() {
  std::string path = std::string(kNetnsDir) + "/" + ns_;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Never run a task outside the host's namespace.
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0 ||
      NsInode("/proc/thread-self/ns/net") != NsInode(path)) {
    std::fprintf(stderr, "lab: cannot enter namespace %s: %s\n", ns_.c_str(), std::strerror(errno));
    std::abort();
  }
  close(fd);
  while (true) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return done_ || !queue_.empty(); });
      // An empty queue here means done_ is set; tasks posted before destruction are therefore
      // still run.
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

bool Lab::Sh(const std::string& cmd) {
  int status = 0;
  std::string out = RunCapture(cmd, &status);
  if (status != 0) {
    // Keeps the first failure, as later ones often just follow from it.
    if (error_.empty()) error_ = cmd + ": " + out;
    return false;
  }
  return true;
}

Lab::Lab(int hosts) {
  static std::atomic<int> seq{0};
  IsolateProcess();
  InstallCleanup();
  SweepStale();
  // The counter keeps several labs in one process apart: pid 4121 gives "dl4121x0", then
  // "dl4121x1".
  prefix_ = std::string(kNamePrefix) + std::to_string(getpid()) + "x" + std::to_string(seq++);
  switch_ = prefix_ + "-sw";
  RegisterName(switch_);
  const std::string sw = "ip -n " + switch_ + " ";
  bool ok = Sh("ip netns add " + switch_) && Sh(sw + "link set lo up") &&
            Sh(sw + "link add br0 type bridge") && Sh(sw + "link set br0 up") &&
            Sh("ip netns exec " + switch_ + " sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'") &&
            EnsureGateway(kDefaultSubnet);
  for (int i = 0; ok && i < hosts; ++i) {
    std::string ns = prefix_ + "-h" + std::to_string(i);
    std::string port = "p" + std::to_string(i);
    std::string h = "ip -n " + ns + " ";
    RegisterName(ns);
    // Both veth ends are created directly inside their namespaces, so "eth0" can repeat per host.
    // The default route comes last because its gateway is reachable only once eth0 has an address
    // and is up.
    ok =
        Sh("ip netns add " + ns) && Sh(h + "link set lo up") &&
        Sh("ip link add " + port + " netns " + switch_ + " type veth peer name eth0 netns " + ns) &&
        Sh(sw + "link set " + port + " master br0 up") &&
        Sh(h + "addr add " + LabAddress(kDefaultSubnet, i) + "/24 dev eth0") &&
        Sh(h + "link set eth0 up") &&
        Sh(h + "route add default via " + LabAddress(kDefaultSubnet, kGatewayHost - 1));
    if (!ok) break;
    hosts_.push_back(std::make_unique<LabHost>(ns, i));
    hosts_.back()->ip_ = LabAddress(kDefaultSubnet, i);
  }
}

Lab::~Lab() {
  hosts_.clear();  // the host threads leave their namespaces
  for (int i = 0;; ++i) {
    std::string ns = prefix_ + "-h" + std::to_string(i);
    // Probes for files instead of using hosts_, so a host whose setup failed halfway is removed
    // too.
    if (access((std::string(kNetnsDir) + "/" + ns).c_str(), F_OK) != 0) break;
    RemoveNamespaceFile(ns.c_str());
    ForgetName(ns);
  }
  RemoveNamespaceFile(switch_.c_str());
  ForgetName(switch_);
}

bool Lab::EnsureGateway(int subnet) {
  // Adding the same address twice would make `ip` fail.
  if (std::find(gateways_.begin(), gateways_.end(), subnet) != gateways_.end()) return true;
  gateways_.push_back(subnet);
  return Sh("ip -n " + switch_ + " addr add " + LabAddress(subnet, kGatewayHost - 1) +
            "/24 dev br0");
}

bool Lab::DropMulticast(bool drop, int host) {
  for (const auto& h : hosts_) {
    if (host >= 0 && h->index() != host) continue;
    if (!Sh("ip -n " + switch_ + " link set dev p" + std::to_string(h->index()) +
            " type bridge_slave mcast_flood " + (drop ? "off" : "on"))) {
      return false;
    }
  }
  return true;
}

bool Lab::BlockTcpPort(int host, int port) {
  std::string ns = hosts_.at(static_cast<size_t>(host))->ns();
  std::string nft = "ip netns exec " + ns + " nft ";
  return Sh(nft + "add table inet lab") &&
         Sh(nft +
            "'add chain inet lab input { type filter hook input priority 0; policy accept; }'") &&
         Sh(nft + "add rule inet lab input tcp dport " + std::to_string(port) +
            " reject with tcp reset");
}

bool Lab::MoveHost(int host, int subnet, int number) {
  LabHost& h = *hosts_.at(static_cast<size_t>(host));
  // `number` is the final octet itself: subnet 2, number 7 gives 10.213.2.7.
  std::string ip = LabAddress(subnet, number - 1);
  std::string cmd = "ip -n " + h.ns() + " ";
  bool ok = EnsureGateway(subnet) && Sh(cmd + "addr flush dev eth0") &&
            Sh(cmd + "addr add " + ip + "/24 dev eth0") &&
            Sh(cmd + "route replace default via " + LabAddress(subnet, kGatewayHost - 1));
  if (ok) {
    std::lock_guard lock(h.mu_);
    h.ip_ = ip;
  }
  return ok;
}

bool Lab::AddSubnet(int host, int subnet) {
  LabHost& h = *hosts_.at(static_cast<size_t>(host));
  return EnsureGateway(subnet) &&
         Sh("ip -n " + h.ns() + " addr add " + LabAddress(subnet, host) + "/24 dev eth0");
}

}  // namespace drovelin::netns
