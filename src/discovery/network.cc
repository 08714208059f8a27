// Putting a discovery service on the network, taking it off, and following network changes.
#include <httplib.h>

#include <mutex>

#include "core/strings.h"
#include "discovery/firewall.h"
#include "discovery/local_discovery.h"

namespace drovelin {
namespace {

// Joins with single spaces: "a" and "b" give "[a b]", and an empty list gives "[]".
std::string Bracketed(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

}  // namespace

bool LocalDiscovery::Running() const {
  std::shared_lock lock(mu_);
  return running_;
}

// The network source is copied under the lock and queried after its release, so a slow system call
// does not hold up other users of mu_. A failed query ends only this listing; Start carries on.
void LocalDiscovery::logNetworkInterfaces() {
  NetworkSource net;
  {
    std::shared_lock lock(mu_);
    net = net_;
  }
  auto ifaces = net.interfaces();
  if (!ifaces.ok()) {
    log("  [局域网] 获取网络接口列表失败: %s", ifaces.error().message().c_str());
    return;
  }
  log("  [局域网] 网络接口列表:");
  for (const auto& iface : *ifaces) {
    if (!iface.up || iface.loopback) continue;
    for (const auto& a : iface.addrs) {
      if (!a.v4 || !a.mask) continue;
      const char* verdict = "✓";
      // The interface test goes first, so an address that both tests would reject is reported
      // under its interface.
      if (isVirtualInterface(iface)) {
        verdict = "✗ 虚拟网卡,已过滤";
      } else if (isVirtualIP(a.ip, a.mask)) {
        verdict = "✗ 虚拟IP,已过滤";
      }
      int prefix = MaskPrefixLength(*a.mask);
      log("    %s %s (%s) /%d %s", verdict, a.ip.c_str(), iface.name.c_str(),
          prefix < 0 ? 0 : prefix, iface.multicast ? "[组播]" : "");
    }
  }
  log("  [局域网] 广播地址列表: %s", Bracketed(GetLocalAddresses(listenPort_)).c_str());
}

// Group membership belongs to an interface, so the socket joins once on each usable one. The
// return value counts successful joins and *usable counts attempts, which lets a caller tell "no
// interface" from "every join refused". Both are 0 when the interface list cannot be read.
int LocalDiscovery::joinGroupEverywhere(const UdpSocketPtr& sock, int* usable) {
  NetworkSource net;
  {
    std::shared_lock lock(mu_);
    net = net_;
  }
  auto all = net.interfaces();
  int joined = 0;
  *usable = 0;
  if (all.ok()) {
    for (const auto& iface : getUsableInterfaces(*all)) {
      ++*usable;
      // An Error is true when it holds a failure, so the negation counts successes. One refused
      // interface does not stop the others.
      if (!sock->JoinGroup(kMulticastGroup, iface.index)) ++joined;
    }
  }
  return joined;
}

Error LocalDiscovery::Start() {
  {
    std::unique_lock lock(mu_);
    if (running_) return {};
    // Every activity makes a new service; a stopped one stays stopped.
    if (stopCh_->Done()) return Errorf("discovery service already stopped");
    // Claimed before the slow setup below, so a second Start meanwhile returns at once without
    // binding again. The failure paths that return an error must clear it, or a later Start would
    // report success with nothing bound.
    running_ = true;
  }
  EnsureFirewallRules([this](const std::string& line) { log("%s", line.c_str()); });
  logNetworkInterfaces();
  const char* os = PlatformName();
  log("  [局域网] %s 平台，使用 0.0.0.0 绑定以接收组播...", os);

  std::string localIP = discoverLocalIP();
  if (localIP.empty()) {
    std::unique_lock lock(mu_);
    running_ = false;
    return Errorf("%s: failed to discover local IP (no route found by the UDP routing probe)", os);
  }
  log("  [局域网] 发现本地IP: %s", localIP.c_str());

  // The wildcard address is tried first, since on Linux a socket bound to one unicast address does
  // not get datagrams sent to the group.
  auto sock = listenUDPReuseAddr("udp4", {"0.0.0.0", kDiscoveryPort});
  if (!sock.ok()) {
    log("  [局域网] 绑定 0.0.0.0:%d 失败: %s (端口可能被其他程序占用), 尝试绑定 %s...",
        kDiscoveryPort, sock.error().message().c_str(), localIP.c_str());
    sock = listenUDPReuseAddr("udp4", {localIP, kDiscoveryPort});
    if (!sock.ok()) {
      std::unique_lock lock(mu_);
      running_ = false;
      return Wrap("bind socket", sock.error());
    }
  }

  int usable = 0;
  int joined = joinGroupEverywhere(*sock, &usable);
  if (joined > 0) {
    log("  [局域网] %s 已加入组播组 %s (%d 个接口)", os, kMulticastGroup, joined);
  } else if (Error err = (*sock)->JoinGroup(kMulticastGroup, 0)) {
    log("  [局域网] %s 加入组播失败: %s (将依赖 HTTP 扫描)", os, err.message().c_str());
  } else {
    log("  [局域网] %s 已加入组播组 %s (默认路由)", os, kMulticastGroup);
  }

  auto info = std::make_shared<socketInfo>();
  info->conn = *sock;
  info->localIP = localIP;
  log("  [局域网] 已绑定 0.0.0.0:%d (本机IP: %s)", kDiscoveryPort, localIP.c_str());

  bool sender;
  {
    // The socket is listed before its receive task is spawned, so isSocketActive can already find
    // it when the task begins.
    std::unique_lock lock(mu_);
    lastIP_ = localIP;
    sockets_ = {info};
    sender = senderMode_;
  }
  log("  [局域网] 发现服务已启动 (模式: %s, 配对码: %s)", sender ? "发送端" : "接收端",
      localCode_.c_str());
  log("  [局域网] UDP端口: %d, 组播地址: %s", kDiscoveryPort, kMulticastGroup);
  log("  [局域网] 已绑定 %d 个网络接口", 1);

  startHttpServer();
  // The task holds its own reference to info, so the socket object outlives its removal from
  // sockets_ by Stop or rebindSockets.
  tasks_.Spawn([this, info] { receiveLoop(info); });
  tasks_.Spawn([this] { announceLoop(); });
  tasks_.Spawn([this] { cleanupLoop(); });
  return {};
}

// Takes the server and sockets out under the lock and shuts them down after releasing it, so tasks
// that need mu_ to finish are not blocked. A repeated call finds running_ false and does nothing.
void LocalDiscovery::Stop() {
  std::shared_ptr<httplib::Server> server;
  std::vector<SocketInfoPtr> sockets;
  {
    std::unique_lock lock(mu_);
    if (!running_) return;
    running_ = false;
    stop_();
    server = std::move(httpServer_);
    sockets = std::move(sockets_);
    httpServer_.reset();
    sockets_.clear();
  }
  // The listener closes at once; requests in progress end by their own time limits and the
  // serving task ends with them. The other tasks end at their next wait.
  if (server) server->stop();
  for (const auto& s : sockets) {
    IgnoreError(s->conn->Close(), "stopping: the sockets are no longer used");
  }
}

// Compares the shared pointers, not addresses or ports: after a rebind the old socket is inactive
// even though the new one uses the same port.
bool LocalDiscovery::isSocketActive(const SocketInfoPtr& info) const {
  std::shared_lock lock(mu_);
  for (const auto& s : sockets_) {
    if (s == info) return true;
  }
  return false;
}

void LocalDiscovery::checkNetworkChange() {
  std::string ip = discoverLocalIP();
  // A failed lookup is not taken as a change, so the present sockets stay in place while no
  // address can be found.
  if (ip.empty()) return;
  std::string old;
  {
    std::shared_lock lock(mu_);
    old = lastIP_;
  }
  if (!old.empty() && old == ip) return;
  log("  [局域网] 检测到网络变化: %s → %s", old.c_str(), ip.c_str());
  // lastIP_ moves on only when the rebind succeeds. After a failed one it keeps the old value, so
  // the next check that sees the new address tries again.
  rebindSockets(ip);
  for (int i = 0; i < kAnnounceBurst; ++i) {
    IgnoreError(Announce(), "a lost announcement is repeated by the next one");
    // True means the service is stopping, which ends the burst early.
    if (sleepOrStop(kAnnounceBurstGap)) return;
  }
}

void LocalDiscovery::rebindSockets(const std::string& newIP) {
  std::vector<SocketInfoPtr> old;
  {
    // The list is emptied before the sockets close, so a receiver woken by the close already finds
    // its socket inactive.
    std::unique_lock lock(mu_);
    old = std::move(sockets_);
    sockets_.clear();
  }
  for (const auto& s : old) {
    IgnoreError(s->conn->Close(), "the sockets of the old address are replaced");
  }

  auto sock = listenUDPReuseAddr("udp4", {"0.0.0.0", kDiscoveryPort});
  if (!sock.ok()) {
    log("  [局域网] 网络切换: 重新绑定失败: %s", sock.error().message().c_str());
    return;
  }
  int usable = 0;
  joinGroupEverywhere(*sock, &usable);
  if (usable == 0) {
    IgnoreError((*sock)->JoinGroup(kMulticastGroup, 0),
                "a last try; without it the HTTP scan still finds peers");
  }

  auto info = std::make_shared<socketInfo>();
  info->conn = *sock;
  info->localIP = newIP;
  {
    std::unique_lock lock(mu_);
    // Stop may have run during the bind and would not have seen this socket, so it has to be
    // closed here. Testing and publishing under one lock leaves no gap between them.
    if (!running_) {
      IgnoreError(info->conn->Close(), "stopped meanwhile: the new socket is not used");
      return;
    }
    sockets_ = {info};
    lastIP_ = newIP;
  }
  // Only the receive task is tied to a socket; the announce and cleanup tasks from Start are not
  // spawned again.
  tasks_.Spawn([this, info] { receiveLoop(info); });
  log("  [局域网] 网络已切换 (新IP: %s), 重新绑定 %d 个 socket", newIP.c_str(), 1);
}

}  // namespace drovelin
