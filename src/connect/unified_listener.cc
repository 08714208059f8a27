/*
 * Waits on the sender's side for the receiver, on the direct TCP port and on all configured relays
 * at once, and returns the first connection that passes the TLS handshake and the code-proof
 * policy. Accept shares one Wait among its tasks: directTask hands each accepted socket to
 * serveDirect, and one relayTask per relay joins the room derived from the code. A peer that fails
 * goes to peerFailed and the waiting continues, until too many failed proofs end it. When no code
 * was given, StartLocalDiscovery supplies one, so it must run before Accept copies the code into
 * its policy.
 */
#include "connect/unified_listener.h"

#include <openssl/evp.h>

#include <atomic>
#include <cstdarg>
#include <optional>
#include <thread>

#include "core/channel.h"

#include "connect/conn_type.h"
#include "connect/connect_util.h"
#include "core/log.h"
#include "core/strings.h"
#include "discovery/interfaces.h"
#include "relay/client.h"

namespace drovelin {
namespace {

// Log lines show this much of a room name.
constexpr size_t kRoomShown = 8;

std::string KeyTypeName(const Certificate& cert) {
  if (!cert.key) return "<nil>";
  // OpenSSL lends this string and may return null, from which a std::string must not be built.
  const char* name = EVP_PKEY_get0_type_name(cert.key.get());
  return name ? name : "unknown";
}

}  // namespace

UnifiedListener::UnifiedListener(Certificate c, ::drovelin::DeviceID id,
                                 std::unique_ptr<DirectListener> direct,
                                 std::vector<std::string> relays, std::string pairing_code,
                                 std::vector<std::string> subnets,
                                 ConnectionStatusCallback on_status, TextCallback on_log)
    : cert(std::move(c)),
      deviceID(id),
      directListener(std::move(direct)),
      relayAddrs(std::move(relays)),
      code(std::move(pairing_code)),
      extraSubnets(std::move(subnets)),
      onStatus(std::move(on_status)),
      onLog(std::move(on_log)) {}

UnifiedListener::~UnifiedListener() {
  // The tasks reach directListener and other members through a raw `this`, so they must end before
  // any member is destroyed. Accept cancels its race before returning, which lets this wait
  // finish.
  tasks_.Wait();
  if (auto ld = LocalDiscovery()) ld->Stop();
}

Result<UnifiedListenerPtr> NewUnifiedListener(const Certificate& cert,
                                              std::vector<std::string> relay_addrs,
                                              std::string code,
                                              std::vector<std::string> extra_subnets,
                                              ConnectionStatusCallback on_status,
                                              TextCallback on_log) {
  auto id = DeviceIDFromCert(cert);
  if (!id.ok()) return Wrap("get device ID", id.error());
  auto direct = NewDirectListener(cert);
  if (!direct.ok()) return Wrap("create direct listener", direct.error());
  return std::make_shared<UnifiedListener>(cert, *id, std::move(*direct), std::move(relay_addrs),
                                           std::move(code), std::move(extra_subnets),
                                           std::move(on_status), std::move(on_log));
}

void UnifiedListener::log(const char* fmt, ...) const {
  va_list ap;
  va_start(ap, fmt);
  std::string line = VSprintf(fmt, ap);
  va_end(ap);
  // The finished line is passed as an argument, not as the format, so a percent sign in an error
  // text is not interpreted a second time.
  EmitLog(onLog, "%s", line.c_str());
}

std::shared_ptr<LocalDiscovery> UnifiedListener::LocalDiscovery() const {
  std::lock_guard lock(mu_);
  return localDiscovery;
}

std::string UnifiedListener::Code() const {
  std::lock_guard lock(mu_);
  return code;
}

Error UnifiedListener::StartLocalDiscovery() {
  std::shared_ptr<::drovelin::LocalDiscovery> ld = NewLocalDiscovery(deviceID, Port());
  if (!extraSubnets.empty()) ld->SetExtraSubnets(extraSubnets);
  ld->SetLogCallback(onLog);
  ld->SetSenderMode(true);
  {
    std::lock_guard lock(mu_);
    if (!code.empty()) {
      ld->SetLocalCode(code);
    } else {
      // Adopting the code that discovery chose makes the relay room and the code proof use the one
      // being announced.
      code = ld->LocalCode();
    }
    // Published before Start and kept if Start fails: Close can still stop it, and serveDirect
    // goes on labelling direct peers as LAN.
    localDiscovery = ld;
  }
  if (Error err = ld->Start()) return Wrap("start local discovery", err);
  return {};
}

// What the tasks of one Accept share.
struct UnifiedListener::Wait {
  ContextPtr race;
  RaceQueuePtr queue;
  CodeProofPolicy policy;
  // Atomic because direct handshakes and relay tasks report failures in parallel; the count covers
  // all ways of one Accept.
  std::atomic<int> failedProofs{0};
};

Result<UnifiedConnPtr> UnifiedListener::Accept(const ContextPtr& caller) {
  log("━━━━━ 开始等待连接 ━━━━━");
  if (!relayAddrs.empty()) log("📡 中继服务器已配置: %s", BracketList(relayAddrs).c_str());

  auto derived = WithCancel(caller ? caller : Background());
  // Shared with the tasks, since they may still be winding down after Accept has returned.
  auto wait = std::make_shared<Wait>();
  wait->race = derived.first;
  // Two relays give 3 attempts and 4 queue slots. Several direct peers may pass at once, and
  // connections that find no slot are closed by Deliver.
  const size_t attempts = 1 + relayAddrs.size();
  // One outcome per way, plus the end after too many wrong codes.
  wait->queue = std::make_shared<RaceQueue>(attempts + 1);
  wait->policy = CodeProofPolicy{Code(), requireCodeProof};
  tasks_.Spawn([this, wait] { directTask(wait); });
  for (const auto& addr : relayAddrs) {
    tasks_.Spawn([this, wait, addr] { relayTask(wait, addr); });
  }

  std::optional<RaceOutcome> result;
  Error last;
  // `failed` counts ways that have ended for good, not refused peers, which never reach the queue.
  // With two relays, the third such failure ends the wait.
  for (size_t failed = 0; failed < attempts && !result;) {
    auto outcome = wait->queue->Next(wait->race);
    // The end after wrong codes is recognised by its exact message, so peerFailed must deliver
    // that text without any prefix. This test comes before the check for a finished race, so a
    // connection already taken from the queue is still returned.
    const bool decided =
        outcome && (outcome->ok() || outcome->error().message() == kTooManyWrongAttempts);
    if (decided) {
      result = std::move(*outcome);
    } else if (!outcome || wait->race->Done()) {
      result = RaceOutcome(wait->race->Err());
    } else {
      last = outcome->error();
      ++failed;
    }
  }
  // Cancel first, so the tasks stop accepting and rejoining, then close whatever connection is
  // queued or arrives late.
  derived.second();
  wait->queue->Finish();
  if (result) return std::move(*result);
  return last;
}

void UnifiedListener::peerFailed(const std::shared_ptr<Wait>& wait, const std::string& from,
                                 const Error& err) {
  // Other failures, such as a broken TLS handshake, are logged but do not count towards the limit.
  if (!IsCodeProofFailure(err)) {
    log("Refused connection from %s: %s; still waiting for the receiver", from.c_str(),
        err.message().c_str());
    return;
  }
  // The atomic increment gives each caller a different number, so exactly one of them sees the
  // limit. Testing for equality keeps the final error from being delivered twice when parallel
  // handshakes go past it.
  int failed = ++wait->failedProofs;
  log("%s (connection from %s, %d of %d wrong attempts); still waiting for the receiver",
      kCodeProofFailed, from.c_str(), failed, kMaxFailedProofs);
  if (failed == kMaxFailedProofs) {
    log("%s: the send ends", kTooManyWrongAttempts);
    wait->queue->Deliver(Errorf("%s", kTooManyWrongAttempts));
  }
}

void UnifiedListener::directTask(const std::shared_ptr<Wait>& wait) {
  const ContextPtr& race = wait->race;
  auto tls = NewTLSConfig(cert, wait->policy.Offer());
  if (!tls.ok()) {
    // This ends only the direct way; relays already running can still win.
    wait->queue->Deliver(Wrap("direct accept", tls.error()));
    return;
  }
  // Handshake slots: a token is taken before each accept and given back when its handshake
  // has ended, so at most kMaxConcurrentHandshakes run at once.
  Channel<bool> slots(kMaxConcurrentHandshakes);
  for (size_t i = 0; i < kMaxConcurrentHandshakes; ++i) slots.TrySend(true);
  TaskGroup handshakes;  // waited for before the slots go away
  // Blocks while all slots are taken and ends with the race, so further clients are not accepted
  // until a handshake finishes.
  while (slots.Recv(race)) {
    // The sender may wait again after a peer that turned out not to be its receiver.
    auto tcp = directListener->AcceptTcpAgainLater(race);
    if (!tcp.ok()) {
      // An accept that stopped because the race is over is not a failure. Any other error uses up
      // the direct way's place in Accept's count.
      if (!race->Done()) wait->queue->Deliver(Wrap("direct accept", tcp.error()));
      break;
    }
    handshakes.Spawn([this, wait, tcp = *tcp, tls = *tls, slots]() mutable {
      serveDirect(wait, tcp, tls);
      slots.TrySend(true);
    });
  }
  // This wait is bounded, because each handshake ends at its own deadline or when the race does.
  handshakes.Wait();
}

void UnifiedListener::serveDirect(const std::shared_ptr<Wait>& wait, const TcpConnPtr& tcp,
                                  const TlsConfigPtr& tls) {
  // Read before the handshake, because a failed one closes the connection and the address is still
  // needed for the log.
  const std::string from = tcp->RemoteAddr();
  auto peer =
      ServeAccepted(tcp, tls, wait->policy, After(kDirectServerHandshakeTimeout), wait->race);
  if (!peer.ok()) {
    // Once the race is over, the handshake was probably cut short by the cancellation, so it must
    // not count against the peer.
    if (!wait->race->Done()) peerFailed(wait, from, peer.error());
    return;
  }
  // Whoever found us by the code came over the LAN, even if announcing failed to start.
  ConnType type = LocalDiscovery() ? kConnTypeLAN : kConnTypeDirect;
  wait->queue->Deliver(MakeUnifiedConn(*peer, type, from));
}

void UnifiedListener::relayTask(const std::shared_ptr<Wait>& wait, const std::string& addr) {
  const ContextPtr& ctx = wait->race;
  const char* a = addr.c_str();
  // A peer that fails in the room does not end this way: the room is joined again.
  while (!ctx->Done()) {
    if (onStatus) {
      ConnectionStatus s;
      s.Phase = kPhaseRelay;
      s.Address = addr;
      onStatus(s);
    }
    std::string room = RoomName(Code());
    log("[中继 %s] 加入房间 %s...", a, HeadOf(room, kRoomShown).c_str());
    auto paired = Connect(ctx, addr, room, "");
    if (!paired.ok()) {
      if (ctx->Done()) return;
      log("[中继 %s] 连接失败: %s", a, paired.error().message().c_str());
      // Failing to reach or pair on the relay ends this way for good, whereas a peer that fails
      // its handshake only leads to another join.
      wait->queue->Deliver(Wrapf(paired.error(), "relay %s", a));
      return;
    }
    log("[中继 %s] 已配对", a);
    log("[中继 %s] ✅ 中继连接已建立，开始 TLS 握手...", a);
    size_t leaf = cert.chain.empty() ? 0 : cert.chain.front().size();
    log("[中继] 证书: %zu 字节, 私钥类型: %s", leaf, KeyTypeName(cert).c_str());
    auto tls = HandshakeOverRelay(*paired, cert, TlsConn::Role::kServer, ctx, wait->policy);
    if (tls.ok()) {
      log("[中继 %s] ✅ TLS 加密已建立", a);
      wait->queue->Deliver(MakeUnifiedConn(*tls, RelayConnType(addr), addr));
      return;
    }
    // A handshake cut short because another way already won is nobody's failure.
    if (ctx->Done()) return;
    const Error& err = tls.error();
    // Failures of the code proof get their log line from peerFailed, so the TLS wording is kept
    // for the rest.
    if (!IsCodeProofRefusal(err) && !HasPrefix(err.message(), "code proof")) {
      log("[中继 %s] TLS 握手失败 (sender as server): %s", a, err.message().c_str());
    }
    peerFailed(wait, Sprintf("relay %s", a), err);
    // The pause keeps a peer that fails again and again from making this loop rejoin without rest.
    ctx->WaitFor(kRelayRejoinPause);
  }
}

Error UnifiedListener::SendInvite(const DiscoveredDevice& device) {
  auto ld = LocalDiscovery();
  if (!ld) return Errorf("local discovery not started");
  // The device must announce itself again during the pause, which blocks the caller. If LastSeen
  // is the same afterwards, the device counts as gone and no invite is sent.
  const TimePoint seen = device.LastSeen;
  std::this_thread::sleep_for(kInviteRecheckPause);
  DevicePtr fresh = ld->GetDevice(device.Fingerprint);
  if (!fresh || fresh->LastSeen <= seen) {
    return Errorf("device not found: %s", device.Fingerprint.c_str());
  }
  MulticastMessage msg = ld->BuildMulticastMessage(false);
  Error udpErr, httpErr;
  // UDP is tried first and HTTP only if UDP failed or has no address and socket. When both fail,
  // the UDP error is the one returned.
  if (fresh->RemoteAddr && fresh->RemoteSocket) {
    udpErr = ld->SendInviteTo(fresh->RemoteAddr, fresh->RemoteSocket, msg);
    if (!udpErr) return {};
  }
  if (!fresh->RemoteIP.empty()) {
    httpErr = ld->SendInviteHTTP(fresh->RemoteIP, msg);
    if (!httpErr) return {};
  }
  if (udpErr) return udpErr;
  if (httpErr) return httpErr;
  return Errorf("device has no address info");
}

std::vector<std::string> UnifiedListener::GetDirectAddresses() const {
  return GetLocalAddresses(Port());
}

DevicePtr UnifiedListener::GetDevice(const std::string& fingerprint) const {
  auto ld = LocalDiscovery();
  // Null means either that discovery was not started or that the device is unknown.
  return ld ? ld->GetDevice(fingerprint) : nullptr;
}

void UnifiedListener::SetDeviceFoundCallback(::drovelin::LocalDiscovery::DeviceCallback fn) {
  // Before StartLocalDiscovery there is nothing to attach to and the callback is dropped, so set
  // it afterwards.
  if (auto ld = LocalDiscovery()) ld->SetDeviceFoundCallback(std::move(fn));
}

void UnifiedListener::SetDeviceLostCallback(::drovelin::LocalDiscovery::DeviceCallback fn) {
  if (auto ld = LocalDiscovery()) ld->SetDeviceLostCallback(std::move(fn));
}

Error UnifiedListener::Close() {
  // Discovery stops first, so the port is no longer being announced when it closes.
  if (auto ld = LocalDiscovery()) ld->Stop();
  return directListener->Close();
}

}  // namespace drovelin
