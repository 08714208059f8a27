// Announcing, hearing, answering and inviting.
#include <mutex>

#include "core/strings.h"
#include "discovery/http_client.h"
#include "discovery/local_discovery.h"

namespace drovelin {
namespace {

constexpr auto kInviteGap = std::chrono::milliseconds(100);
constexpr int kInviteSends = 3;

}  // namespace

Error LocalDiscovery::Announce() {
  std::string data = EncodeMulticastMessage(buildMulticastMessage(true));
  std::vector<SocketInfoPtr> sockets;
  {
    // The list is copied so that mu_ is not held while datagrams go out.
    std::shared_lock lock(mu_);
    sockets = sockets_;
  }
  for (const auto& s : sockets) {
    IgnoreError(s->conn->WriteTo(data.data(), data.size(), {kMulticastGroup, kDiscoveryPort}),
                "one interface failing must not stop the others");
  }
  return {};
}

// A burst comes first, to be heard quickly by devices already listening, then a steady period.
// Every pause goes through sleepOrStop, so a stop ends the thread from any of its waits.
void LocalDiscovery::announceLoop() {
  for (int i = 0; i < kAnnounceBurst; ++i) {
    IgnoreError(Announce(), "a lost announcement is repeated by the next one");
    if (sleepOrStop(kAnnounceBurstGap)) return;
  }
  Duration period;
  {
    // The period is chosen once, after the burst, and holds for the rest of the loop.
    std::shared_lock lock(mu_);
    if (senderMode_) {
      period = kSenderAnnouncePeriod;
    } else {
      period = localCode_.empty() ? Duration(kIdleAnnouncePeriod) : Duration(kCodeAnnouncePeriod);
    }
  }
  TimePoint nextAnnounce = Clock::now() + period;
  TimePoint nextCheck = Clock::now() + kNetworkCheckPeriod;
  while (true) {
    // One sleep serves both timers: it lasts until the earlier one, and if both are due on waking,
    // both are handled in the same pass.
    TimePoint wake = std::min(nextAnnounce, nextCheck);
    if (sleepOrStop(wake - Clock::now())) return;
    TimePoint now = Clock::now();
    if (now >= nextAnnounce) {
      IgnoreError(Announce(), "a lost announcement is repeated by the next one");
      nextAnnounce += period;
      if (nextAnnounce < now) nextAnnounce = now + period;  // a ticker drops missed ticks
    }
    if (now >= nextCheck) {
      checkNetworkChange();
      nextCheck += kNetworkCheckPeriod;
      if (nextCheck < now) nextCheck = now + kNetworkCheckPeriod;
    }
  }
}

// Each read waits no longer than kReceiveWait, so stopped() is looked at regularly even on a
// silent network. A failed read, a timeout included, ends the loop only if this socket is no
// longer active; otherwise reading goes on.
void LocalDiscovery::receiveLoop(const SocketInfoPtr& info) {
  std::string buf(kDatagramBuffer, '\0');
  while (!stopped()) {
    UdpAddr from;
    auto n = info->conn->ReadFrom(buf.data(), buf.size(), &from, After(kReceiveWait));
    if (!n.ok()) {
      if (!isSocketActive(info)) return;
      continue;
    }
    handleDatagram(info, buf.substr(0, *n), from);
  }
}

void LocalDiscovery::handleDatagram(const SocketInfoPtr& info, const std::string& data,
                                    const UdpAddr& from) {
  auto msg = DecodeMulticastMessage(data);
  // A multicast can come back to its own sender, so messages with this device's fingerprint are
  // dropped before anything else. Declines and invitations then return early: they neither enter
  // the device table nor get an answer.
  if (!msg.ok() || msg->Fingerprint == fingerprint_) return;
  if (msg->IsDecline()) {
    if (InviteCallback fn = admitDecline(*msg, from.ip)) {
      log("  [局域网] invitation declined by %s (%s)", msg->Alias.c_str(), from.ip.c_str());
      fn(*msg);
    }
    return;
  }
  if (msg->IsInvite()) {
    InviteCallback fn = admitInvite(*msg, from.ip);
    if (!fn) return;
    log("  [局域网] 收到邀请: %s (来自: %s)", msg->Alias.c_str(), from.String().c_str());
    fn(*msg);
    return;
  }
  if (processDiscoveredMessage(*msg, from.ip, from, info->conn)) {
    log("  [局域网] 发现设备: %s (配对码: %s, 来自: %s)", msg->Alias.c_str(),
        msg->LocalCode.c_str(), from.String().c_str());
  }
  if (msg->Announce) {
    std::string ip = from.ip;
    // The answer is an HTTP request that may block until its timeout, so it runs as a task and the
    // receive loop goes on reading. The address is captured by value because `from` is gone by
    // then.
    answers_.Spawn([this, ip] { sendHTTPReply(ip); }, kMaxAnswerTasks);
  }
}

// Returns the callback instead of calling it, so that the caller runs it after mu_ is released; a
// callback that calls DeclineInvite would otherwise block on the same mutex. Without a callback
// the gate is not asked at all.
LocalDiscovery::InviteCallback LocalDiscovery::admitInvite(const MulticastMessage& msg,
                                                           const std::string& host) {
  InviteCallback fn;
  InviteGate::Verdict verdict;
  {
    std::unique_lock lock(mu_);
    if (!onInviteReceived_) return nullptr;
    verdict = invites_.Admit(host, msg, now_());
    fn = onInviteReceived_;
  }
  if (verdict == InviteGate::Verdict::kDeliver) return fn;
  if (verdict == InviteGate::Verdict::kDrop) {
    log("  [局域网] dropped an invitation from %s (%s): one from that host is still pending",
        host.c_str(), msg.Alias.c_str());
  }
  return nullptr;
}

// Only a host this service invited, about this service's code, and once per invitation.
LocalDiscovery::InviteCallback LocalDiscovery::admitDecline(const MulticastMessage& msg,
                                                            const std::string& host) {
  std::unique_lock lock(mu_);
  // The code is compared before the host is erased, so a decline about some other code leaves the
  // invitation open for the real one. The empty test matters when localCode_ is empty too, as the
  // two would otherwise match.
  if (msg.LocalCode.empty() || msg.LocalCode != localCode_) return nullptr;
  // The decline is sent several times; the first copy erases the host, and the later ones find
  // nothing and are ignored.
  if (invitedHosts_.erase(host) == 0) return nullptr;
  return onInviteDeclined_;
}

Error LocalDiscovery::DeclineInvite(const std::string& code) {
  std::string host;
  std::vector<SocketInfoPtr> sockets;
  MulticastMessage msg = buildMulticastMessage(false);
  {
    std::unique_lock lock(mu_);
    // Answered changes the gate, hence the exclusive lock; an empty host means that no invitation
    // with this code is pending.
    host = invites_.Answered(code);
    sockets = sockets_;
  }
  if (host.empty()) return Errorf("no pending invitation with code %s", code.c_str());
  msg.Type = kDeclineType;
  // The message carries the inviter's code, not this device's own, because admitDecline on the
  // other end compares it with its own code.
  msg.LocalCode = code;
  std::string data = EncodeMulticastMessage(msg);
  // UDP may lose a datagram, so three copies go out with a pause after the first two: the caller
  // is blocked for about 200 ms. Every socket is used, as nothing here tells which interface
  // reaches the host.
  for (int n = 1; n <= kInviteSends; ++n) {
    for (const auto& s : sockets)
      (void)s->conn->WriteTo(data.data(), data.size(), {host, kDiscoveryPort});
    if (n < kInviteSends) std::this_thread::sleep_for(kInviteGap);
  }
  log("  [局域网] declined the invitation of %s", host.c_str());
  return {};
}

void LocalDiscovery::sendHTTPReply(const std::string& ip) {
  std::string body = EncodeMulticastMessage(buildMulticastMessage(false));
  // HTTP comes first because its response can carry the other device's own message, so one
  // exchange can make both sides known to each other. The UDP reply is only the fallback.
  auto reply = HttpPostJson(ip, kDiscoveryPort, kRegisterPath, body, kHttpReplyTimeout);
  if (!reply.ok()) {
    sendReply({ip, kDiscoveryPort});
    return;
  }
  auto msg = DecodeMulticastMessageStream(reply->body);
  if (!msg.ok() || msg->Fingerprint.empty() || msg->Fingerprint == fingerprint_) return;
  // There is no UDP source address or socket to record for a device learnt over HTTP.
  if (processDiscoveredMessage(*msg, ip, std::nullopt, nullptr)) {
    log("  [局域网] 发现设备(HTTP回复): %s (配对码: %s, 来自: %s)", msg->Alias.c_str(),
        msg->LocalCode.c_str(), ip.c_str());
  }
}

void LocalDiscovery::sendReply(const UdpAddr& to) {
  std::string data = EncodeMulticastMessage(buildMulticastMessage(false));
  std::vector<SocketInfoPtr> sockets;
  {
    std::shared_lock lock(mu_);
    sockets = sockets_;
  }
  for (const auto& s : sockets) {
    IgnoreError(s->conn->WriteTo(data.data(), data.size(), to),
                "one interface failing must not stop the others");
  }
}

void LocalDiscovery::cleanupLoop() {
  while (!sleepOrStop(kCleanupPeriod)) cleanupExpiredDevices();
}

Error LocalDiscovery::SendInviteTo(const std::optional<UdpAddr>& to, const UdpSocketPtr& socket,
                                   MulticastMessage& msg) {
  msg.Type = kInviteType;
  std::string data = EncodeMulticastMessage(msg);
  if (!to || !socket) return Errorf("no UDP address for device");
  {
    // The host is noted before the first send, since a decline may arrive between two copies and
    // admitDecline accepts only noted hosts.
    std::unique_lock lock(mu_);
    invitedHosts_.insert(to->ip);
  }
  for (int n = 1; n <= kInviteSends; ++n) {
    if (Error err = socket->WriteTo(data.data(), data.size(), *to))
      return Wrapf(err, "send invite (attempt %d)", n);
    if (n < kInviteSends) std::this_thread::sleep_for(kInviteGap);
  }
  log("  [局域网] 已发送邀请到 %s (UDP, 共3次)", to->ip.c_str());
  return {};
}

Error LocalDiscovery::SendInviteHTTP(const std::string& ip, MulticastMessage& msg) {
  msg.Type = kInviteType;
  std::string body = EncodeMulticastMessage(msg);
  {
    // Noted before the request for the same reason as in SendInviteTo: the decline comes as a
    // separate message and may overtake the HTTP response.
    std::unique_lock lock(mu_);
    invitedHosts_.insert(ip);
  }
  auto reply = HttpPostJson(ip, kDiscoveryPort, kRegisterPath, body, kHttpInviteTimeout);
  if (!reply.ok()) return Wrap("HTTP invite failed", reply.error());
  log("  [局域网] 已发送邀请到 %s (HTTP)", ip.c_str());
  return {};
}

}  // namespace drovelin
