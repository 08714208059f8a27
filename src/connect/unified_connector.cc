/*
 * Makes the receiver's connection attempts and returns the first one that succeeds. Connect tries
 * a typed address alone, then runs a LAN task and, after a head start, a relay task; both deliver
 * into one RaceQueue that Connect drains. Inside those tasks run smaller races, one dial per
 * address or per relay, each with its own cancel context and queue. Losers are cancelled but may
 * still be finishing in tasks_ when a call returns, so what they capture is copied or shared. The
 * tasks read settings such as requireCodeProof without a lock, so those must be set before
 * connecting.
 */
#include "connect/unified_connector.h"

#include <cstdarg>

#include "connect/conn_info.h"
#include "connect/connect_util.h"
#include "connect/direct.h"
#include "core/strings.h"
#include "relay/client.h"

namespace drovelin {
namespace {

constexpr size_t kRoomShown = 8;
constexpr const char* kTcpScheme = "tcp://";
constexpr const char* kFailedHint =
    "(check: 1. sender is running with correct code 2. both on same network or relay "
    "available)";

}  // namespace

UnifiedConnector::UnifiedConnector(Certificate c, ::drovelin::DeviceID id,
                                   std::vector<std::string> relays, std::string pairing_code,
                                   std::string direct_addr, std::vector<std::string> subnets,
                                   std::string name, ConnectionStatusCallback on_status,
                                   TextCallback on_discovery_log)
    : cert(std::move(c)),
      deviceID(id),
      relayAddrs(std::move(relays)),
      code(std::move(pairing_code)),
      directAddr(std::move(direct_addr)),
      alias(std::move(name)),
      extraSubnets(std::move(subnets)),
      onStatus(std::move(on_status)),
      onDiscoveryLog(std::move(on_discovery_log)) {}

// Waiting comes first because the tasks use members through a raw `this` and a LAN task may still
// replace localDiscovery. Close then sees the last one stored.
UnifiedConnector::~UnifiedConnector() {
  tasks_.Wait();
  IgnoreError(Close(), "teardown: nobody is left to tell");
}

Result<UnifiedConnectorPtr> NewUnifiedConnector(
    const Certificate& cert, std::vector<std::string> relay_addrs, std::string code,
    std::string direct_addr, std::vector<std::string> extra_subnets, std::string alias,
    ConnectionStatusCallback on_status, TextCallback on_discovery_log) {
  auto id = DeviceIDFromCert(cert);
  if (!id.ok()) return Wrap("get device ID", id.error());
  return std::make_shared<UnifiedConnector>(cert, *id, std::move(relay_addrs), std::move(code),
                                            std::move(direct_addr), std::move(extra_subnets),
                                            std::move(alias), std::move(on_status),
                                            std::move(on_discovery_log));
}

// Parallel relay attempts call this from their own tasks, so the callback must cope with
// overlapping calls. Without a callback nothing is formatted.
void UnifiedConnector::log(const char* fmt, ...) const {
  if (!onDiscoveryLog) return;
  va_list ap;
  va_start(ap, fmt);
  std::string line = VSprintf(fmt, ap);
  va_end(ap);
  onDiscoveryLog(line);
}

void UnifiedConnector::reportStatus(const ConnectionStatus& status) const {
  if (onStatus) onStatus(status);
}

// The caller gets its own shared reference, so a new search replacing the field cannot free a
// service still in use.
std::shared_ptr<LocalDiscovery> UnifiedConnector::LocalDiscovery() const {
  std::lock_guard lock(mu_);
  return localDiscovery;
}

Error UnifiedConnector::Close() {
  if (auto ld = LocalDiscovery()) ld->Stop();
  return {};
}

Result<UnifiedConnPtr> UnifiedConnector::Connect(const ContextPtr& caller) {
  ContextPtr ctx = caller ? caller : Background();
  if (!directAddr.empty()) {
    log("尝试直连指定地址: %s", directAddr.c_str());
    // The typed address gets 5 seconds, well below DirectConnect's own 30. Only the derived
    // context expires, so `ctx` stays usable for the LAN and the relays.
    auto limited = WithTimeout(ctx, kDirectAddrTimeout);
    auto direct = ConnectByDirectAddr(limited.first);
    limited.second();
    if (direct.ok()) {
      log("直连成功");
      return direct;
    }
    log("直连失败: %s", direct.error().message().c_str());
    // This tells the caller giving up from the 5-second limit running out: the first ends Connect,
    // the second falls through to the LAN search.
    if (ctx->Done()) return ctx->Err();
    if (IsCodeProofRefusal(direct.error())) return direct.error();
  }

  auto derived = WithCancel(ctx);
  ContextPtr race = derived.first;
  // Two slots suffice: one outcome from the LAN task and one for all relays together.
  auto queue = std::make_shared<RaceQueue>(2);
  tasks_.Spawn([this, race, queue] { lanTask(race, queue); });
  size_t pending = 1;
  Error last;
  std::optional<RaceOutcome> result;
  // True once the wait is decided: a connection, or the caller's context ended.
  auto take = [&](TimePoint deadline) {
    auto outcome = queue->Next(ctx, deadline);
    if (outcome && outcome->ok()) {
      result = std::move(*outcome);
      return true;
    }
    // Checked after a failed outcome too, so a failure caused by the caller's cancellation is
    // reported as the cancellation.
    if (ctx->Done()) {
      result = RaceOutcome(ctx->Err());
      return true;
    }
    if (!outcome) return false;  // head start over
    // Only a delivered failure uses up an attempt. When the head start merely lapses, the LAN task
    // stays counted in `pending`.
    --pending;
    last = outcome->error();
    if (IsCodeProofRefusal(last)) {
      result = RaceOutcome(last);
      return true;
    }
    return false;
  };
  // If the LAN search fails after half a second, `pending` drops to 0 and the relays start at
  // once. If it is still searching after 2 seconds, the relays join and `pending` becomes 2. With
  // no relays and a failed search, the loop below does not run.
  bool decided = take(After(kRelayHeadStart));
  if (!decided && !relayAddrs.empty()) {
    tasks_.Spawn([this, race, queue] { relayTask(race, queue); });
    ++pending;
  }
  while (!decided && pending > 0) decided = take(kNoDeadline);
  // Cancelling tells the losers to stop; Finish then closes any connection that was already queued
  // or still arrives. The winner has left the queue by now and is not touched.
  derived.second();
  queue->Finish();
  if (result) return std::move(*result);
  // Reached only when each started attempt has failed. The text is that of the failure that
  // arrived last, and its kind is carried over.
  return Error(last ? last.kind() : ErrKind::kOther,
               Sprintf("connection failed: %s %s", last.message().c_str(), kFailedHint));
}

void UnifiedConnector::lanTask(const ContextPtr& race, const RaceQueuePtr& queue) {
  log("搜索局域网...");
  // These 7 seconds cover search and dialling together, so they cut short the 10-second search and
  // 30-second dial limits further down. Those apply in full only when ConnectByLocalDiscovery is
  // called with a longer-lived context.
  auto limited = WithTimeout(race, kLanTaskTimeout);
  auto r = ConnectByLocalDiscovery(limited.first);
  limited.second();
  if (r.ok()) {
    log("局域网连接成功");
    queue->Deliver(std::move(r));
    return;
  }
  // A failure after the race has ended has no taker and is dropped. A connection is delivered even
  // then, because the queue is what closes it. Running out of the 7 seconds does not end `race`,
  // so that failure is still delivered and counted.
  if (race->Done()) return;
  log("局域网发现失败: %s", r.error().message().c_str());
  queue->Deliver(std::move(r));
}

void UnifiedConnector::relayTask(const ContextPtr& race, const RaceQueuePtr& queue) {
  log("未发现局域网设备，同时尝试中继...");
  auto r = connectByAnyRelay(race);
  if (!r.ok() && race->Done()) return;
  queue->Deliver(std::move(r));
}

Result<UnifiedConnPtr> UnifiedConnector::ConnectByDirectAddr(const ContextPtr& ctx) {
  if (directAddr.empty()) return Errorf("no direct address specified");
  // Shown as "tcp://host:port", with the port that is dialled; an IPv6 host in brackets.
  std::string addr = kTcpScheme + NormalizeDirectAddress(directAddr);
  ConnectionStatus s;
  s.Phase = kPhaseDirect;
  s.Address = addr;
  reportStatus(s);
  auto peer = DirectConnect(ctx, addr, cert, policy());
  if (!peer.ok()) return Wrapf(peer.error(), "direct connect to %s", addr.c_str());
  ConnType type = isPrivateAddr(addr) ? kConnTypeLAN : kConnTypeDirect;
  return MakeUnifiedConn(*peer, type, addr);
}

Result<UnifiedConnPtr> UnifiedConnector::ConnectByLocalDiscovery(const ContextPtr& ctx) {
  std::shared_ptr<::drovelin::LocalDiscovery> ld = NewLocalDiscovery(deviceID, 0);
  {
    // Stored before Start, so that Close on another thread can stop a search in progress.
    std::lock_guard lock(mu_);
    localDiscovery = ld;
  }
  if (!extraSubnets.empty()) ld->SetExtraSubnets(extraSubnets);
  if (onDiscoveryLog) ld->SetLogCallback(onDiscoveryLog);
  if (!alias.empty()) {
    ld->SetLocalCode("");
    ld->SetAlias(alias);
  }
  if (Error err = ld->Start()) {
    ld->Stop();  // whatever part of it did start
    return Wrap("start local discovery", err);
  }
  // Declared after `ld`, so it is destroyed first and its raw pointer stays valid. Discovery keeps
  // running during the dials and stops on every return below.
  struct StopOnReturn {
    ::drovelin::LocalDiscovery* ld;
    ~StopOnReturn() { ld->Stop(); }
  } stop{ld.get()};

  log("开始搜索发送方...");
  auto limited = WithTimeout(ctx, kSenderSearchTimeout);
  auto device = ld->FindDeviceByCode(limited.first, code);
  limited.second();
  if (!device.ok()) return Wrap("search sender", device.error());
  const DevicePtr& dev = *device;
  log("发现发送方，尝试连接 %d 个地址...", static_cast<int>(dev->Addresses.size()));
  return tryDirectConnect(ctx, dev->Addresses, dev->Fingerprint);
}

Result<UnifiedConnPtr> UnifiedConnector::tryDirectConnect(const ContextPtr& ctx,
                                                          const std::vector<std::string>& addrs,
                                                          const std::string& fingerprint) {
  return tryDirectConnectWithTimeout(ctx, addrs, kLanDialTimeout, fingerprint);
}

Result<UnifiedConnPtr> UnifiedConnector::tryDirectConnectWithTimeout(
    const ContextPtr& ctx, const std::vector<std::string>& addrs, Duration limit,
    const std::string& fingerprint) {
  // Without this check dialAll would make no attempt and return an outcome with nothing set,
  // leaving an empty error as the result.
  if (addrs.empty()) return Errorf("no addresses to connect");
  DialAllOutcome out = dialAll(ctx, addrs, limit, fingerprint, true);
  if (out.conn) return out.conn;
  if (out.ended) return out.ended;
  return out.last;
}

DialAllOutcome UnifiedConnector::dialAll(const ContextPtr& ctx,
                                         const std::vector<std::string>& addrs, Duration limit,
                                         const std::string& fingerprint, bool report) {
  DialAllOutcome out;
  auto limited = WithTimeout(ctx ? ctx : Background(), limit);
  ContextPtr race = limited.first;
  auto queue = std::make_shared<RaceQueue>(addrs.size());
  const int total = static_cast<int>(addrs.size());
  for (int i = 0; i < total; ++i) {
    // Copied for the task, since a losing dial can outlive the caller's `addrs`.
    std::string addr = addrs[static_cast<size_t>(i)];
    tasks_.Spawn([this, race, addr, i, total, fingerprint, report, queue] {
      dialOne(race, addr, i + 1, total, fingerprint, report, queue);
    });
  }
  // Unlike Connect, a wrong-code refusal does not stop this loop, as another address may still
  // win. If the outcomes are a timeout, a refusal and a timeout, `last` ends up as the refusal.
  for (int got = 0; got < total; ++got) {
    auto outcome = queue->Next(race);
    if (outcome && outcome->ok()) {
      out.conn = **outcome;
      break;
    }
    // A failure caused by the end of the wait is reported as that end.
    if (!outcome || race->Done()) {
      out.ended = race->Err();
      break;
    }
    // A wrong code says more than any network failure of another address.
    if (!IsCodeProofRefusal(out.last)) out.last = outcome->error();
  }
  limited.second();
  queue->Finish();
  return out;
}

// Each path delivers exactly one outcome; dialAll counts on that to know when all dials have
// failed. `index` starts at 1.
void UnifiedConnector::dialOne(const ContextPtr& ctx, const std::string& addr, int index, int total,
                               const std::string& fingerprint, bool report,
                               const RaceQueuePtr& queue) {
  if (report) {
    ConnectionStatus s;
    s.Phase = kPhaseDirect;
    s.Address = addr;
    s.Index = index;
    s.Total = total;
    reportStatus(s);
  }
  auto peer = DirectConnect(ctx, addr, cert, policy());
  if (!peer.ok()) {
    queue->Deliver(peer.error());
    return;
  }
  // The device found by the code announced who it is; anyone else answering is refused. A
  // record that names nobody matches nobody.
  if (fingerprint.empty() || peer->peer_id.String() != fingerprint) {
    IgnoreError(peer->conn->Close(), "the mismatch is the error the race gets");
    queue->Deliver(Errorf("device ID mismatch"));
    return;
  }
  queue->Deliver(MakeUnifiedConn(*peer, kConnTypeLAN, addr));
}

Result<UnifiedConnPtr> UnifiedConnector::connectByAnyRelay(const ContextPtr& ctx) {
  if (relayAddrs.empty()) return Errorf("no relay addresses configured");
  // A separate cancel context lets the first relay that wins stop the others without ending the
  // caller's own race.
  auto derived = WithCancel(ctx ? ctx : Background());
  ContextPtr race = derived.first;
  auto queue = std::make_shared<RaceQueue>(relayAddrs.size());
  for (const auto& addr : relayAddrs) {
    tasks_.Spawn([this, race, addr, queue] { queue->Deliver(connectByOneRelay(race, addr)); });
  }
  return queue->FirstWinner(race, derived.second, relayAddrs.size());
}

Result<UnifiedConnPtr> UnifiedConnector::connectByOneRelay(const ContextPtr& ctx,
                                                           const std::string& addr) {
  const char* a = addr.c_str();
  ConnectionStatus s;
  s.Phase = kPhaseRelay;
  s.Address = addr;
  reportStatus(s);
  // The sender derives its room from its own code with the same function, so equal codes meet in
  // one room.
  std::string room = RoomName(code);
  log("中继 %s: 加入房间 %s...", a, HeadOf(room, kRoomShown).c_str());
  // The qualifier is needed: inside the class, plain Connect would name the member function.
  auto paired = drovelin::Connect(ctx, addr, room, "");
  if (!paired.ok()) return Wrap("connect to relay", paired.error());
  log("中继已配对 (%s)，开始 TLS 握手...", a);
  // The receiver takes the client role and the sender's relayTask the server role; the two must
  // stay opposite.
  auto tls = HandshakeOverRelay(*paired, cert, TlsConn::Role::kClient, ctx, policy());
  if (!tls.ok()) {
    // A refusal goes back unwrapped because callers test for it again with IsCodeProofRefusal.
    // Other errors gain a prefix, and are logged only if the race is still on.
    if (IsCodeProofRefusal(tls.error())) return tls.error();
    if (!ctx->Done()) log("TLS 握手失败 (%s): %s", a, tls.error().message().c_str());
    return Wrap("relay TLS handshake", tls.error());
  }
  log("TLS 加密已建立 (%s)", a);
  return MakeUnifiedConn(*tls, RelayConnType(addr), addr);
}

}  // namespace drovelin
