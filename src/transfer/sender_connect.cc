// How a sender meets its receiver: the unified listener, and the older direct-plus-one-relay
// pair of entry points.
#include "connect/connect_util.h"
#include "connect/direct.h"
#include "connect/race_queue.h"
#include "connect/unified_listener.h"
#include "core/strings.h"
#include "core/sys.h"
#include "discovery/local_discovery.h"
#include "relay/client.h"
#include "transfer/sender.h"
#include "transfer/session_conn.h"

namespace drovelin {
namespace {

// Streams of the older pair travel as UnifiedConns tagged with the way they came.
constexpr const char* kViaDirect = "direct";
// This tag decides, once the race is over, whether the winning stream still needs its TLS
// handshake.
constexpr const char* kViaRelay = "relay";
// The older pair races one direct accept and one relay.
constexpr size_t kOlderPairAttempts = 2;

// Unregisters the active connection whenever the method returns.
struct ActiveConnScope {
  SimpleSender& s;
  ActiveConnScope(SimpleSender& sender, ConnPtr conn) : s(sender) { s.setActiveConn(conn); }
  ~ActiveConnScope() { s.clearActiveConn(); }
};

}  // namespace

void SimpleSender::refreshStopHooks() {
  std::shared_ptr<::drovelin::LocalDiscovery> discovery;
  std::shared_ptr<DirectListener> direct;
  std::shared_ptr<::drovelin::UnifiedListener> unified;
  {
    std::lock_guard lock(connMu);
    discovery = localDiscovery;
    direct = directListener;
    unified = unifiedListener;
  }
  std::function<void()> stop_discovery, close_direct, close_unified;
  if (discovery) stop_discovery = [discovery] { discovery->Stop(); };
  if (direct)
    close_direct = [direct] {
      IgnoreError(direct->Close(), "a stop hook; the listener is of no more use");
    };
  if (unified)
    close_unified = [unified] {
      IgnoreError(unified->Close(), "a stop hook; the listener is of no more use");
    };
  SetStopHooks(stop_discovery, close_direct, close_unified);
}

Result<int> SimpleSender::StartUnifiedListener(const std::vector<std::string>& relay_addrs,
                                               const std::string& code) {
  auto made = NewUnifiedListener(cert_, relay_addrs, code, extraSubnets, onConnectionStatus, onLog);
  if (!made.ok()) return Wrap("create unified listener", made.error());
  UnifiedListenerPtr ul = *made;
  // Set before the listener is published in unifiedListener and before discovery starts, so that
  // no one reaching it through the member finds the requirement missing.
  ul->SetRequireCodeProof(requireCodeProof);
  {
    std::lock_guard lock(connMu);
    unifiedListener = ul;
  }
  refreshStopHooks();
  // Failed discovery is only logged: the listener stays in place and its port is still returned.
  if (Error err = ul->StartLocalDiscovery()) {
    if (onLog)
      onLog(Sprintf("  Warning: LAN discovery failed to start: %s", err.message().c_str()));
  }
  if (auto ld = ul->LocalDiscovery()) {
    ld->SetAlias(GetLocalHostname());
    ld->SetFileInfo(FileCount(), totalSize);
  }
  return ul->Port();
}

// Takes over a listener made elsewhere, as it comes: unlike StartUnifiedListener, this neither
// applies requireCodeProof nor starts discovery.
void SimpleSender::UseUnifiedListener(std::shared_ptr<::drovelin::UnifiedListener> listener) {
  {
    std::lock_guard lock(connMu);
    unifiedListener = std::move(listener);
  }
  refreshStopHooks();
}

// Hands out a shared reference taken under the lock, so the caller can go on using the listener
// after another one is put in its place. Null until one is set.
std::shared_ptr<UnifiedListener> SimpleSender::UnifiedListener() const {
  std::lock_guard lock(connMu);
  return unifiedListener;
}

// The unified listener's code takes precedence over that of the older pair's discovery.
std::string SimpleSender::LocalCode() const {
  std::lock_guard lock(connMu);
  if (unifiedListener) return unifiedListener->Code();
  if (localDiscovery) return localDiscovery->LocalCode();
  return "";
}

Error SimpleSender::WaitForReceiver(const ContextPtr& wait_ctx) {
  auto ul = UnifiedListener();
  if (!ul) return Errorf("unified listener not started, call StartUnifiedListener first");
  ctx = wait_ctx;
  while (true) {
    auto accepted = ul->Accept(wait_ctx);
    if (!accepted.ok()) return Wrap("accept connection", accepted.error());
    UnifiedConnPtr conn = *accepted;
    connType = conn->Type;
    ackWindow = AckWindowFor(conn->Proof);
    // Only traffic through a relay on the open internet is paced, and only for an older peer:
    // with ours the window of acknowledgements bounds what the relay holds. The pacing would
    // hold a fast link back there, since with no waits for each acknowledgement its bucket
    // never fills, and it never measures more than its own rate.
    rateLimiter = connType == kConnTypeRelay && ackWindow == kAckWindowOlderPeer
                      ? NewAdaptiveRateLimiter()
                      : nullptr;
    Error err;
    {
      ActiveConnScope active(*this, conn);
      log("\n  Connected via %s", connType.c_str());
      log("  %s", PeerLine(conn->PeerID, conn->Proof).c_str());
      if (onConnectionStatus) onConnectionStatus(DoneStatus(*conn, connType));
      err = transfer(conn);
    }
    // A peer that never answered the manifest properly was not our receiver: wait on for it.
    // One that said why it stopped, or cancelled, was.
    // A peer that proved the code is the receiver, whatever went wrong after.
    const bool proven = conn->Proof == PeerProof::kProven;
    if (!err || proven || receiverAnswered || userDeclined || (wait_ctx && wait_ctx->Done()) ||
        err.Is(ErrKind::kPeerCancelled) || err.Is(ErrKind::kPeerError)) {
      return err;
    }
    log("  ⚠️ 对端未完成会话开始, 继续等待接收端: %s", err.message().c_str());
  }
}

// The listener is made first because discovery needs its port. Both are published and hooked up
// before discovery starts, and a failed start is only logged.
Result<int> SimpleSender::StartDirectListener() {
  auto made = NewDirectListener(cert_);
  if (!made.ok()) return Wrap("create listener", made.error());
  std::shared_ptr<DirectListener> direct = std::move(*made);
  std::shared_ptr<::drovelin::LocalDiscovery> ld = NewLocalDiscovery(deviceID, direct->Port());
  if (onLog) ld->SetLogCallback(onLog);
  ld->SetSenderMode(true);
  {
    std::lock_guard lock(connMu);
    directListener = direct;
    localDiscovery = ld;
  }
  refreshStopHooks();
  if (Error err = ld->Start()) log("  Warning: local discovery failed: %s", err.message().c_str());
  return direct->Port();
}

Error SimpleSender::WaitForReceiverWithRelay(const ContextPtr& wait_ctx,
                                             const std::string& relay_addr,
                                             const std::string& code) {
  ctx = wait_ctx;
  std::shared_ptr<DirectListener> direct;
  {
    std::lock_guard lock(connMu);
    direct = directListener;
  }
  auto derived = WithCancel(wait_ctx ? wait_ctx : Background());
  ContextPtr race = derived.first;
  auto queue = std::make_shared<RaceQueue>(kOlderPairAttempts);
  const CodeProofPolicy direct_policy{LocalCode(), requireCodeProof};
  const CodeProofPolicy relay_policy{code, requireCodeProof};
  TaskGroup tasks;  // declared after the queue: waited for before anything above goes away
  size_t attempts = 1;
  if (direct) {
    ++attempts;
    tasks.Spawn([direct, race, queue, direct_policy] {
      auto peer = direct->Accept(race, direct_policy);
      if (!peer.ok()) {
        if (!race->Done()) queue->Deliver(peer.error());
        return;
      }
      queue->Deliver(MakeUnifiedConn(*peer, kViaDirect, peer->conn->RemoteAddr()));
    });
  }
  tasks.Spawn([this, race, queue, relay_addr, code] {
    log("  [中继] 连接中继服务器: %s", relay_addr.c_str());
    auto paired = Connect(race, relay_addr, RoomName(code), "");
    if (!paired.ok()) {
      if (race->Done()) return;
      log("  [中继] 连接失败: %s", paired.error().message().c_str());
      queue->Deliver(paired.error());
      return;
    }
    log("  [中继] 已配对，等待接收端...");
    queue->Deliver(
        std::make_shared<UnifiedConn>(*paired, kViaRelay, ::drovelin::DeviceID(), relay_addr));
  });

  std::optional<RaceOutcome> winner;
  std::vector<Error> errors;
  while (!winner && errors.size() < attempts) {
    auto outcome = queue->Next(race);
    if (outcome && outcome->ok()) {
      winner = std::move(*outcome);
    } else if (!outcome || race->Done()) {
      winner = RaceOutcome(race->Err());
    } else {
      errors.push_back(outcome->error());
    }
  }
  // The loser is of no use any more; a late connection is closed by the queue.
  derived.second();
  queue->Finish();
  if (!winner) {
    if (errors.size() == 1) return errors[0];  // the relay alone, with no direct listener
    return Errorf("both connections failed: %s, %s", errors[0].message().c_str(),
                  errors[1].message().c_str());
  }
  if (!winner->ok()) return winner->error();
  UnifiedConnPtr conn = **winner;
  if (conn->Type == kViaRelay) {
    log("\n  Connected via relay, starting TLS handshake...");
    auto tls = HandshakeOverRelay(conn->stream(), cert_, TlsConn::Role::kServer, Background(),
                                  relay_policy);
    if (!tls.ok()) {
      if (IsCodeProofRefusal(tls.error())) return tls.error();
      log("  [中继] TLS 握手失败: %s", tls.error().message().c_str());
      return Wrap("relay TLS handshake", tls.error());
    }
    log("  [中继] ✅ TLS 加密已建立");
    auto relayed = MakeUnifiedConn(*tls, kConnTypeRelay, relay_addr);
    ackWindow = AckWindowFor(relayed->Proof);
    log("  %s", PeerLine(relayed->PeerID, relayed->Proof).c_str());
    if (onConnectionStatus) onConnectionStatus(DoneStatus(*relayed, kConnTypeRelay));
    return transfer(tls->conn);
  }
  log("\n  Connected via direct connection (LAN)");
  ackWindow = AckWindowFor(conn->Proof);
  log("  %s", PeerLine(conn->PeerID, conn->Proof).c_str());
  if (onConnectionStatus) {
    ConnectionStatus s;
    s.Phase = kPhaseDone;
    s.Success = true;
    s.FinalMode = kConnTypeLAN;
    s.Address = conn->PeerAddr;
    s.VerificationCode = VerificationCodeOf(*conn);
    s.PeerDeviceID = conn->PeerID.IsEmpty() ? "" : conn->PeerID.String();
    s.CodeProof = PeerProofText(conn->Proof);
    onConnectionStatus(s);
  }
  return transfer(conn->stream());
}

}  // namespace drovelin
