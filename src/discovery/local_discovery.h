// One LAN discovery service: announces this device by UDP multicast, answers and tables the
// devices it hears, serves the HTTP discovery endpoints, finds a sender by pairing code and
// sends invitations. Each activity (send, receive, idle listing) owns one for its lifetime.
// Callbacks run on the service's own tasks and may call back into it (Stop included), but the
// service must not be destroyed from inside one of its callbacks.
#pragma once

#include <atomic>
#include <cstdarg>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/task_group.h"
#include "discovery/interfaces.h"
#include "discovery/invite_gate.h"
#include "discovery/message.h"
#include "discovery/udp_socket.h"
#include "protocol/device_id.h"

namespace httplib {
class Server;
}

namespace drovelin {

struct DiscoveredDevice {
  drovelin::DeviceID DeviceID;  // left empty: messages carry the text form only
  std::vector<std::string> Addresses;
  std::string LocalCode;
  TimePoint LastSeen{};
  std::string Alias;
  int64_t TotalFiles = 0;
  int64_t TotalSize = 0;
  std::string DeviceType;
  std::string Fingerprint;
  std::string RemoteIP;               // "" when unknown
  std::optional<UdpAddr> RemoteAddr;  // set for a device heard by UDP
  UdpSocketPtr RemoteSocket;          // the socket that datagram came in on
};

// Records are shared and never changed once tabled.
using DevicePtr = std::shared_ptr<const DiscoveredDevice>;

struct socketInfo {
  UdpSocketPtr conn;
  std::string ifaceName = "wlan";
  int ifaceIndex = 0;
  std::string localIP;
};
using SocketInfoPtr = std::shared_ptr<socketInfo>;

// Answer of one HTTP discovery endpoint.
struct HttpAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
};

// Periods and limits of the service.
inline constexpr auto kAnnounceBurstGap = std::chrono::milliseconds(100);
inline constexpr int kAnnounceBurst = 3;
inline constexpr auto kSenderAnnouncePeriod = std::chrono::milliseconds(200);
inline constexpr auto kCodeAnnouncePeriod = std::chrono::seconds(30);
inline constexpr auto kIdleAnnouncePeriod = std::chrono::milliseconds(300);
inline constexpr auto kNetworkCheckPeriod = std::chrono::seconds(3);
inline constexpr auto kCleanupPeriod = std::chrono::seconds(1);
inline constexpr auto kReceiveWait = std::chrono::milliseconds(500);
inline constexpr auto kHttpReplyTimeout = std::chrono::milliseconds(500);
inline constexpr auto kHttpInviteTimeout = std::chrono::seconds(5);
inline constexpr size_t kDatagramBuffer = 65536;
// A /register body larger than this is refused.
inline constexpr size_t kMaxRegisterBody = 64 * 1024;
// The table keeps at most this many devices (and codes); the oldest one makes room.
inline constexpr size_t kMaxDevices = 1024;
// Other devices remembered as claiming a code already taken, per code.
inline constexpr size_t kMaxRivalsPerCode = 16;
// Answers to announcements run on tasks of their own; a flood beyond this is not answered.
inline constexpr size_t kMaxAnswerTasks = 64;
inline constexpr const char* kInfoPath = "/api/localsend/v1/info";
inline constexpr const char* kRegisterPath = "/api/localsend/v1/register";

class LocalDiscovery {
 public:
  using DeviceCallback = std::function<void(const DevicePtr&)>;
  using InviteCallback = std::function<void(const MulticastMessage&)>;
  using LogCallback = std::function<void(const std::string&)>;

  LocalDiscovery(const DeviceID& id, int listenPort);
  ~LocalDiscovery();
  LocalDiscovery(const LocalDiscovery&) = delete;
  LocalDiscovery& operator=(const LocalDiscovery&) = delete;

  // Settings; owners adjust the code, mode and source before Start.
  void SetExtraSubnets(std::vector<std::string> subnets);
  std::string LocalCode() const { return localCode_; }
  void SetLocalCode(std::string code) { localCode_ = std::move(code); }
  void SetSenderMode(bool on);
  void SetAlias(std::string name);
  void SetFileInfo(int64_t totalFiles, int64_t totalSize);
  void SetDeviceFoundCallback(DeviceCallback fn);
  void SetDeviceLostCallback(DeviceCallback fn);
  void SetInviteReceivedCallback(InviteCallback fn);
  // Called with the decline of a device that this service invited.
  void SetInviteDeclinedCallback(InviteCallback fn);
  void SetLogCallback(LogCallback fn);
  // Where interfaces and the outgoing address come from (the system by default).
  void SetNetworkSource(NetworkSource source);
  // The clock of LastSeen and expiry (the steady clock by default).
  void SetClock(std::function<TimePoint()> now);

  std::string Fingerprint() const { return fingerprint_; }
  MulticastMessage BuildMulticastMessage(bool announce) const {
    return buildMulticastMessage(announce);
  }
  MulticastMessage buildMulticastMessage(bool announce) const;

  // The device table.
  bool processDiscoveredMessage(const MulticastMessage& msg, const std::string& sourceIP,
                                const std::optional<UdpAddr>& sourceAddr,
                                const UdpSocketPtr& socket);
  void cleanupExpiredDevices();
  std::vector<DevicePtr> GetDiscoveredDevices() const;
  DevicePtr GetDevice(const std::string& fingerprint) const;
  // Fingerprints of devices heard offering `code` after the one the table keeps for it.
  std::vector<std::string> CodeRivals(const std::string& code) const;

  // On and off the network.
  Error Start();
  void Stop();
  bool Running() const;
  std::vector<std::string> GetLocalAddresses(int port) const;
  std::string discoverLocalIP() const;
  void checkNetworkChange();
  void rebindSockets(const std::string& newIP);
  bool isSocketActive(const SocketInfoPtr& info) const;

  // The conversation.
  Error Announce();
  void sendHTTPReply(const std::string& ip);
  void sendReply(const UdpAddr& to);
  HttpAnswer handleInfo() const;
  HttpAnswer handleRegister(const std::string& method, const std::string& body,
                            const std::string& peerIP);
  // Sets msg.Type to "invite" (the caller's message changes).
  Error SendInviteTo(const std::optional<UdpAddr>& to, const UdpSocketPtr& socket,
                     MulticastMessage& msg);
  Error SendInviteHTTP(const std::string& ip, MulticastMessage& msg);
  // Tells the host that sent the pending invitation with `code` that the user said no.
  Error DeclineInvite(const std::string& code);

  // Finding a device.
  Result<DevicePtr> FindDeviceByCode(const ContextPtr& ctx, const std::string& code);
  Result<DevicePtr> httpScanForDevice(const ContextPtr& ctx, const std::string& code);
  Result<DevicePtr> FindDevice(const ContextPtr& ctx, const DeviceID& id);

  void log(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

 private:
  struct Evicted;
  void logNetworkInterfaces();
  void startHttpServer();
  void announceLoop();
  void receiveLoop(const SocketInfoPtr& info);
  void cleanupLoop();
  void handleDatagram(const SocketInfoPtr& info, const std::string& data, const UdpAddr& from);
  // The invitation callback when `msg` from `host` is to be shown, else null (logged if worth it).
  InviteCallback admitInvite(const MulticastMessage& msg, const std::string& host);
  // The declined callback when `msg` from `host` answers an invitation of ours, else null.
  InviteCallback admitDecline(const MulticastMessage& msg, const std::string& host);
  // Joins the group on every usable interface; returns the joins that worked.
  int joinGroupEverywhere(const UdpSocketPtr& sock, int* usable);
  bool stopped() const { return stopCh_->Done(); }
  // Waits `d` unless the service stops first; true when it stopped.
  bool sleepOrStop(Duration d) const { return stopCh_->WaitFor(d); }
  void evictOldestLocked(std::vector<DevicePtr>* evicted);
  DevicePtr indexCodeLocked(const DevicePtr& dev);
  void dropCodeLocked(const DiscoveredDevice& dev);
  void reportLost(const std::vector<DevicePtr>& lost);
  std::vector<std::string> scanSubnets() const;
  Result<DevicePtr> findDeviceByCode(const ContextPtr& ctx, const std::string& code);

  const DeviceID deviceID_;
  const std::string fingerprint_;
  const int listenPort_;
  std::string localCode_;

  mutable std::shared_mutex mu_;  // guards every field below up to the task groups
  std::vector<SocketInfoPtr> sockets_;
  std::map<std::string, DevicePtr> devices_;
  std::map<std::string, DevicePtr> codeIndex_;
  std::map<std::string, std::set<std::string>> codeRivals_;
  ContextPtr stopCh_;
  CancelFunc stop_;
  bool running_ = false;
  bool senderMode_ = false;
  std::shared_ptr<httplib::Server> httpServer_;
  std::vector<std::string> extraSubnets_;
  std::string lastIP_;
  std::string alias_;
  int64_t totalFiles_ = 0;
  int64_t totalSize_ = 0;
  DeviceCallback onDeviceFound_;
  DeviceCallback onDeviceLost_;
  InviteCallback onInviteReceived_;
  InviteCallback onInviteDeclined_;
  InviteGate invites_;
  std::set<std::string> invitedHosts_;  // hosts invited and not answered yet
  LogCallback onLog_;
  NetworkSource net_;
  std::function<TimePoint()> now_;

  // Long-lived tasks (receive, announce, cleanup, HTTP) and short answer tasks.
  TaskGroup tasks_;
  TaskGroup answers_;
};

// A service with a fresh pairing code, not running.
std::unique_ptr<LocalDiscovery> NewLocalDiscovery(const DeviceID& id, int listenPort);

// The name of this operating system as the discovery log shows it.
const char* PlatformName();

}  // namespace drovelin
