// Finding a sender by its pairing code: the table, then multicast probes, then an HTTP scan of
// the local /24 subnets.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/channel.h"
#include "core/strings.h"
#include "discovery/http_client.h"
#include "discovery/local_discovery.h"
#include "platform/socket.h"

namespace drovelin {
namespace {

constexpr auto kCacheAge = std::chrono::seconds(60);
constexpr auto kProbePeriod = std::chrono::milliseconds(300);
constexpr auto kCheckPeriod = std::chrono::milliseconds(50);
constexpr auto kBurstCheckPeriod = std::chrono::milliseconds(5);
constexpr auto kProgressSpacing = std::chrono::seconds(2);
constexpr auto kMulticastPhase = std::chrono::seconds(5);
constexpr auto kSearchLimit = std::chrono::seconds(10);
constexpr int kHostsPerSubnet = 254;
constexpr int kProbesInFlight = 50;
constexpr auto kProbeTimeout = std::chrono::milliseconds(500);
constexpr auto kFindDeviceAge = std::chrono::seconds(60);
constexpr auto kFindDevicePeriod = std::chrono::milliseconds(200);
constexpr auto kFindDeviceLimit = std::chrono::seconds(10);

double SecondsSince(TimePoint t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Joins with single spaces, so "a" and "b" give "[a b]" and an empty list gives "[]".
std::string Bracketed(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

// The probe answer: only four keys are read.
struct ProbeAnswer {
  std::string fingerprint;
  std::string localCode;
  int64_t port = 0;
};

// A body that does not decode gives no answer, which the scan treats like a host that did not
// respond.
std::optional<ProbeAnswer> DecodeProbeAnswer(const std::string& body) {
  auto msg = DecodeMulticastMessageStream(body);
  if (!msg.ok()) return std::nullopt;
  return ProbeAnswer{msg->Fingerprint, msg->LocalCode, msg->Port};
}

// Waits on `step` until the context ends or `until` passes; `step` returns true to stop.
template <class F>
bool PollUntil(const ContextPtr& ctx, TimePoint until, Duration period, F step) {
  while (true) {
    // The wait is cut to end at `until`, and the step runs after each completed wait, so there is
    // one last try at the limit itself. If `until` has already passed, the step still gets one try
    // unless the context has ended. False means either timeout or cancellation; callers that care
    // ask the context.
    TimePoint next = std::min(Clock::now() + period, until);
    if (ctx->WaitFor(next - Clock::now())) return false;
    if (step()) return true;
    if (Clock::now() >= until) return false;
  }
}

}  // namespace

std::vector<std::string> LocalDiscovery::scanSubnets() const {
  std::vector<std::string> subnets;
  // Keeps the order of first appearance and drops repeats, so two interfaces on one subnet do not
  // double the scan.
  auto add = [&](const std::string& s) {
    if (std::find(subnets.begin(), subnets.end(), s) == subnets.end()) subnets.push_back(s);
  };
  std::shared_lock lock(mu_);
  for (const auto& s : sockets_) {
    in_addr a{};
    // An address that is not dotted IPv4 is skipped.
    if (inet_pton(AF_INET, s->localIP.c_str(), &a) != 1) continue;
    uint32_t v = ntohl(a.s_addr);
    add(Sprintf("%u.%u.%u", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF));
  }
  for (const auto& s : extraSubnets_) add(s);
  return subnets;
}

Result<DevicePtr> LocalDiscovery::FindDeviceByCode(const ContextPtr& ctx, const std::string& code) {
  auto found = findDeviceByCode(ctx, code);
  // Rivals are looked up only after a successful search, and the warning does not change which
  // device is returned.
  if (!found.ok()) return found;
  // The device kept is the first one heard; the user should know it was not the only one.
  std::vector<std::string> others = CodeRivals(code);
  if (!others.empty()) {
    log("  [局域网] warning: two devices on this network offer this code (%s): connecting to "
        "the first one heard, %s; also heard: %s",
        code.c_str(), (*found)->Fingerprint.c_str(), Bracketed(others).c_str());
  }
  return found;
}

// Goes from cheapest to dearest: the table, a burst of announcements, up to five seconds of
// repeated probes, then the HTTP scan. Multicast answers are not returned by any call here; the
// receiving side files them in codeIndex_, which is why each stage keeps looking there.
Result<DevicePtr> LocalDiscovery::findDeviceByCode(const ContextPtr& ctx, const std::string& code) {
  log("  [局域网] 正在搜索配对码 %s ...", code.c_str());
  // Takes mu_ itself, so it must not be called with the lock held.
  auto lookup = [&]() -> DevicePtr {
    std::shared_lock lock(mu_);
    auto it = codeIndex_.find(code);
    return it == codeIndex_.end() ? nullptr : it->second;
  };
  if (DevicePtr dev = lookup(); dev && now_() - dev->LastSeen < kCacheAge) {
    log("  [局域网] 在缓存中找到设备");
    return dev;
  }

  log("  [局域网] 发送组播探测...");
  // The sender answers the first announcement within milliseconds: the table is watched
  // during the burst's gaps, so that the answer ends the search at once.
  const TimePoint burst_start = Clock::now();
  DevicePtr early;
  for (int i = 0; i < kAnnounceBurst && !early; ++i) {
    IgnoreError(Announce(), "a lost announcement is repeated by the next one");
    PollUntil(ctx, Clock::now() + kAnnounceBurstGap, kBurstCheckPeriod,
              [&] { return (early = lookup()) != nullptr; });
    // PollUntil returns false for a finished gap as well as for an ended context, so the context
    // is asked directly. This comes before the test of `early`, so a cancelled search reports the
    // cancellation even if a device has just turned up.
    if (ctx->Done()) {
      log("  [局域网] 搜索被取消");
      return ctx->Err();
    }
  }
  if (early) {
    log("  [局域网] 通过组播找到设备! (%.2f秒)", SecondsSince(burst_start));
    return early;
  }
  // Both limits count from here, after the burst: multicast probing ends at five seconds and the
  // final wait at ten. The burst's own announcements are included in the probe count.
  const TimePoint t0 = Clock::now();
  int probes = kAnnounceBurst;
  TimePoint lastProgress = t0;
  TimePoint nextProbe = t0 + kProbePeriod;
  TimePoint nextCheck = t0 + kCheckPeriod;
  const TimePoint phaseEnd = t0 + kMulticastPhase;
  while (true) {
    // Sleeps until the earliest of three times. At the start these are 50 ms for the next look at
    // the table, 300 ms for the next probe and 5 s for the end of the phase.
    TimePoint wake = std::min({nextProbe, nextCheck, phaseEnd});
    if (ctx->WaitFor(wake - Clock::now())) {
      log("  [局域网] 搜索被取消");
      return ctx->Err();
    }
    TimePoint now = Clock::now();
    if (now >= nextCheck) {
      if (DevicePtr dev = lookup()) {
        log("  [局域网] 通过组播找到设备! (%.2f秒)", SecondsSince(t0));
        return dev;
      }
      // A late pass does not build up a backlog: a check due at 50 ms but handled at 120 ms is
      // next due at max(100, 120) = 120 ms, so one check follows at once and the rhythm restarts
      // from there.
      nextCheck = std::max(nextCheck + kCheckPeriod, now);
    }
    if (now >= nextProbe) {
      IgnoreError(Announce(), "a lost announcement is repeated by the next one");
      ++probes;
      if (now - lastProgress >= kProgressSpacing) {
        // The count is taken in its own scope so that logging happens without the lock.
        size_t codes;
        {
          std::shared_lock lock(mu_);
          codes = codeIndex_.size();
        }
        log("  [局域网] 搜索中... (%.0f秒, %d次广播, %zu设备)", SecondsSince(t0), probes, codes);
        lastProgress = now;
      }
      nextProbe = std::max(nextProbe + kProbePeriod, now);
    }
    if (now >= phaseEnd) break;
  }

  log("  [局域网] 组播未发现，尝试HTTP扫描...");
  auto scanned = httpScanForDevice(ctx, code);
  // A failed scan does not end the search, whether nobody answered or there was no subnet to scan;
  // the table may still be filled by a late multicast answer.
  if (scanned.ok()) {
    log("  [局域网] 通过HTTP扫描找到设备! (%.2f秒)", SecondsSince(t0));
    return *scanned;
  }

  DevicePtr found;
  // Uses up what is left of the ten seconds. If the scan has already taken longer, PollUntil still
  // looks at the table once.
  PollUntil(ctx, t0 + kSearchLimit, kCheckPeriod, [&] { return (found = lookup()) != nullptr; });
  if (found) return found;
  if (ctx->Done()) return ctx->Err();

  // The figures for the diagnosis are copied together under one lock and logged after it is
  // released. Devices in the table mean that multicast works and the code is the likelier problem;
  // an empty table points to the network.
  size_t tabled;
  std::vector<std::string> locals;
  bool noSocket;
  {
    std::shared_lock lock(mu_);
    tabled = devices_.size();
    for (const auto& s : sockets_) locals.push_back(s->localIP);
    noSocket = sockets_.empty();
  }
  log("  [局域网] 超时，未找到配对码 %s 的设备", code.c_str());
  if (tabled > 0) {
    log("  [局域网] 诊断: 发现了 %zu 个设备，但没有匹配配对码 %s 的", tabled, code.c_str());
    log("  [局域网] 可能原因: (1) 配对码输入错误 (2) 发送端已关闭或配对码已过期");
  } else {
    log("  [局域网] 诊断: 未发现任何设备 (本机IP: %s)", Bracketed(locals).c_str());
    log("  [局域网] 可能原因: (1) WiFi路由器开启了AP隔离/客户端隔离 (2) 防火墙阻止了UDP %d端口 (3) "
        "发送端未启动",
        kDiscoveryPort);
  }
  if (noSocket) log("  [局域网] 诊断: 没有可用的网络接口绑定");
  return Errorf("device with code %s not found", code.c_str());
}

Result<DevicePtr> LocalDiscovery::httpScanForDevice(const ContextPtr& ctx,
                                                    const std::string& code) {
  std::vector<std::string> subnets = scanSubnets();
  if (subnets.empty()) {
    log("  [局域网] HTTP扫描失败: 没有可扫描的子网 (可能网络未连接)");
    return Errorf("no subnets to scan");
  }
  log("  [局域网] HTTP扫描子网: %s (每子网254个IP, 超时%s)", Bracketed(subnets).c_str(), "500ms");

  // A fixed pool of workers takes the addresses in order; the slot keeps the first result.
  struct Scan {
    std::vector<std::string> targets;
    std::atomic<size_t> next{0};
    std::atomic<bool> found{false};
    Channel<Result<DevicePtr>> slot{1};
    TaskGroup workers;
  };
  // Shared ownership, because this function returns at the first result or on cancellation while
  // workers may still be inside a request. For the same reason the worker captures the context and
  // the code by value.
  auto scan = std::make_shared<Scan>();
  for (const auto& subnet : subnets) {
    for (int host = 1; host <= kHostsPerSubnet; ++host)
      scan->targets.push_back(Sprintf("%s.%d", subnet.c_str(), host));
  }
  std::string wanted = code;
  auto worker = [scan, ctx, wanted] {
    while (!ctx->Done() && !scan->found.load()) {
      // The counter gives each address to exactly one worker; an index past the end tells the
      // worker that the list is used up.
      size_t i = scan->next.fetch_add(1);
      if (i >= scan->targets.size()) return;
      const std::string& ip = scan->targets[i];
      auto reply = HttpGet(ip, kDiscoveryPort, kInfoPath, kProbeTimeout);
      if (!reply.ok()) continue;
      auto answer = DecodeProbeAnswer(reply->body);
      if (!answer || answer->localCode != wanted) continue;
      auto dev = std::make_shared<DiscoveredDevice>();
      // The address joins the probed IP with the port from the answer, which is where the device
      // takes transfers, not the discovery port just asked. The device goes straight to the
      // caller; the table is not touched here.
      dev->Addresses = {Sprintf("tcp://%s:%lld", ip.c_str(), static_cast<long long>(answer->port))};
      dev->LocalCode = wanted;
      dev->Fingerprint = answer->fingerprint;
      dev->LastSeen = Clock::now();
      // The slot holds one result, so a second hit is refused while the first is waiting. `found`
      // stops the other workers before their next address; requests already under way run to their
      // end.
      if (scan->slot.TrySend(DevicePtr(dev))) scan->found = true;
    }
  };
  // One subnet has 254 addresses, so 50 workers need at most about six rounds of 500 ms, some
  // three seconds. A shorter target list gets no more workers than addresses.
  int pool = static_cast<int>(std::min<size_t>(kProbesInFlight, scan->targets.size()));
  // The watcher owns the pool: once every worker has ended it offers "not found".
  answers_.Spawn([scan, worker, pool] {
    for (int i = 0; i < pool; ++i) scan->workers.Spawn(worker);
    // "Not found" may be offered only after the wait, or it could take the slot ahead of a slower
    // worker's hit. After a hit the offer is either refused or left unread.
    scan->workers.Wait();
    scan->slot.TrySend(Result<DevicePtr>(Errorf("not found")));
  });
  // No result means that the context ended first; otherwise the slot yields a device or the
  // watcher's error.
  auto result = scan->slot.Recv(ctx);
  if (!result) return ctx->Err();
  return *result;
}

Result<DevicePtr> LocalDiscovery::FindDevice(const ContextPtr& ctx, const DeviceID& id) {
  std::string fp = id.String();
  auto lookup = [&]() -> DevicePtr {
    std::shared_lock lock(mu_);
    auto it = devices_.find(fp);
    return it == devices_.end() ? nullptr : it->second;
  };
  if (DevicePtr dev = lookup(); dev && now_() - dev->LastSeen < kFindDeviceAge) return dev;
  // PollUntil waits before its first step, so this announcement saves 200 ms.
  IgnoreError(Announce(), "a lost announcement is repeated by the next one");
  DevicePtr found;
  PollUntil(ctx, After(kFindDeviceLimit), kFindDevicePeriod, [&] {
    // Each step announces and then looks at once, so an answer is normally seen one step later.
    // Over the full ten seconds that makes about fifty announcements.
    IgnoreError(Announce(), "a lost announcement is repeated by the next one");
    return (found = lookup()) != nullptr;
  });
  // Here a device found wins over a context that has ended meanwhile.
  if (found) return found;
  if (ctx->Done()) return ctx->Err();
  return Errorf("device not found on local network");
}

}  // namespace drovelin
