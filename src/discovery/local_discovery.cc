/*
 * Builds this device's own message and keeps the table of devices heard, with an index from
 * pairing code to the device that holds it. Each message heard becomes a new record that replaces
 * the device's earlier one and refreshes the code index; expiry and eviction take a device out of
 * both. One shared mutex guards this state. Callbacks and the log are called only after it is
 * released, since both may come back for the lock.
 */
#include "discovery/local_discovery.h"

#include <cstdio>
#include <mutex>

#include "core/strings.h"
#include "discovery/pairing_code.h"

namespace drovelin {
namespace {

constexpr const char* kVersion = "1.0";
constexpr const char* kDeviceModel = "PC";
constexpr const char* kDeviceType = "desktop";
constexpr const char* kProtocol = "https";

}  // namespace

const char* PlatformName() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

LocalDiscovery::LocalDiscovery(const DeviceID& id, int listenPort)
    : deviceID_(id),
      fingerprint_(id.String()),
      listenPort_(listenPort),
      localCode_(localcode::Generate()),
      net_(SystemNetwork()),
      now_([] { return Clock::now(); }) {
  // Made here rather than in Start, so stopped() has a context to ask from the beginning.
  std::tie(stopCh_, stop_) = WithCancel(Background());
}

LocalDiscovery::~LocalDiscovery() {
  Stop();
  // Tasks work on this object through a plain pointer, so both groups must finish before the
  // members are destroyed.
  tasks_.Wait();
  answers_.Wait();
}

std::unique_ptr<LocalDiscovery> NewLocalDiscovery(const DeviceID& id, int listenPort) {
  return std::make_unique<LocalDiscovery>(id, listenPort);
}

void LocalDiscovery::SetExtraSubnets(std::vector<std::string> subnets) {
  std::unique_lock lock(mu_);
  extraSubnets_ = std::move(subnets);
}

void LocalDiscovery::SetSenderMode(bool on) {
  std::unique_lock lock(mu_);
  senderMode_ = on;
}

void LocalDiscovery::SetAlias(std::string name) {
  std::unique_lock lock(mu_);
  alias_ = std::move(name);
}

void LocalDiscovery::SetFileInfo(int64_t totalFiles, int64_t totalSize) {
  std::unique_lock lock(mu_);
  totalFiles_ = totalFiles;
  totalSize_ = totalSize;
}

void LocalDiscovery::SetDeviceFoundCallback(DeviceCallback fn) {
  std::vector<DevicePtr> snapshot;
  {
    std::unique_lock lock(mu_);
    // The callback is stored and the table copied under one lock: a device tabled earlier is in
    // the snapshot, a later one is reported to the new callback, and none falls between. The
    // replay runs on the caller's thread.
    onDeviceFound_ = fn;
    if (fn) {
      for (const auto& [key, dev] : devices_) snapshot.push_back(dev);
    }
  }
  for (const auto& dev : snapshot) fn(dev);
}

void LocalDiscovery::SetDeviceLostCallback(DeviceCallback fn) {
  std::unique_lock lock(mu_);
  onDeviceLost_ = std::move(fn);
}

void LocalDiscovery::SetInviteReceivedCallback(InviteCallback fn) {
  std::unique_lock lock(mu_);
  onInviteReceived_ = std::move(fn);
}

void LocalDiscovery::SetInviteDeclinedCallback(InviteCallback fn) {
  std::unique_lock lock(mu_);
  onInviteDeclined_ = std::move(fn);
}

void LocalDiscovery::SetLogCallback(LogCallback fn) {
  std::unique_lock lock(mu_);
  onLog_ = std::move(fn);
}

void LocalDiscovery::SetNetworkSource(NetworkSource source) {
  std::unique_lock lock(mu_);
  net_ = std::move(source);
}

void LocalDiscovery::SetClock(std::function<TimePoint()> now) {
  std::unique_lock lock(mu_);
  // The clock is called while mu_ is held, so it must not call back into methods that take the
  // lock.
  now_ = std::move(now);
}

void LocalDiscovery::log(const char* fmt, ...) const {
  va_list ap;
  va_start(ap, fmt);
  std::string line = VSprintf(fmt, ap);
  va_end(ap);
  LogCallback fn;
  {
    // Takes mu_ itself, so it must not be called by code that holds the lock. The callback is
    // copied out and may then use the service freely.
    std::shared_lock lock(mu_);
    fn = onLog_;
  }
  if (fn) {
    fn(line);
  } else {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
}

MulticastMessage LocalDiscovery::buildMulticastMessage(bool announce) const {
  std::string alias, code;
  int64_t files, size;
  {
    std::shared_lock lock(mu_);
    alias = alias_;
    files = totalFiles_;
    size = totalSize_;
    code = localCode_;
  }
  MulticastMessage m;
  m.Alias = alias.empty() ? kDefaultAlias : alias;
  m.Version = kVersion;
  m.DeviceModel = kDeviceModel;
  m.DeviceType = kDeviceType;
  m.Protocol = kProtocol;
  m.Fingerprint = fingerprint_;
  m.Announce = announce;
  m.LocalCode = code;
  // Without a code the message carries no port, addresses or file totals. The address lookup takes
  // the lock itself, hence its place after the block above.
  if (!code.empty()) {
    m.Port = listenPort_;
    m.Addresses = GetLocalAddresses(listenPort_);
    m.TotalFiles = files;
    m.TotalSize = size;
  }
  return m;
}

std::vector<std::string> LocalDiscovery::GetLocalAddresses(int port) const {
  NetworkSource net;
  {
    std::shared_lock lock(mu_);
    net = net_;
  }
  // The source is copied so that the system calls behind it run without the lock.
  return GetLocalAddressesFrom(net.interfaces(), port, net.localIP);
}

std::string LocalDiscovery::discoverLocalIP() const {
  std::function<std::string()> probe;
  {
    std::shared_lock lock(mu_);
    probe = net_.localIP;
  }
  return probe();
}

// Tables the sender of a message and returns true only for a fingerprint not in the table. Our own
// message, which multicast can bring back, is ignored. A device that expired and was removed
// counts as new again.
bool LocalDiscovery::processDiscoveredMessage(const MulticastMessage& msg,
                                              const std::string& sourceIP,
                                              const std::optional<UdpAddr>& sourceAddr,
                                              const UdpSocketPtr& socket) {
  if (msg.Fingerprint == fingerprint_) return false;
  auto dev = std::make_shared<DiscoveredDevice>();
  if (!msg.Addresses.empty()) {
    dev->Addresses = msg.Addresses;
  } else {
    int64_t port = msg.Port != 0 ? msg.Port : kDiscoveryPort;
    dev->Addresses = {Sprintf("tcp://%s:%lld", sourceIP.c_str(), static_cast<long long>(port))};
  }
  dev->LocalCode = msg.LocalCode;
  dev->Alias = msg.Alias;
  dev->DeviceType = msg.DeviceType;
  dev->TotalFiles = msg.TotalFiles;
  dev->TotalSize = msg.TotalSize;
  dev->Fingerprint = msg.Fingerprint;
  dev->RemoteIP = sourceIP;
  dev->RemoteAddr = sourceAddr;
  dev->RemoteSocket = socket;

  DeviceCallback found;
  bool isNew;
  DevicePtr kept;  // the first claimant of the code, when this device is a second one
  std::vector<DevicePtr> evicted;
  {
    std::unique_lock lock(mu_);
    dev->LastSeen = now_();
    auto old = devices_.find(msg.Fingerprint);
    isNew = old == devices_.end();
    // A message that came by HTTP has no UDP address; keeping the earlier one leaves the device
    // reachable by datagram.
    if (!isNew && !sourceAddr && old->second->RemoteAddr) {
      dev->RemoteAddr = old->second->RemoteAddr;
      dev->RemoteSocket = old->second->RemoteSocket;
    }
    if (!isNew && old->second->LocalCode != msg.LocalCode) {
      dropCodeLocked(*old->second);  // it no longer offers that code
    }
    // Makes room before the insert, so the newcomer cannot be the one evicted. A known device
    // replaces its own entry and needs no room.
    if (isNew && devices_.size() >= kMaxDevices) evictOldestLocked(&evicted);
    devices_[msg.Fingerprint] = dev;
    if (!msg.LocalCode.empty()) kept = indexCodeLocked(dev);
    found = onDeviceFound_;
  }
  // Logged here and not where the clash is found, because log() takes the lock that is held there.
  if (kept) {
    log("  [局域网] warning: two devices on this network offer this code (%s): keeping %s (%s), "
        "ignoring %s (%s, from %s)",
        msg.LocalCode.c_str(), kept->Alias.c_str(), kept->Fingerprint.c_str(), msg.Alias.c_str(),
        msg.Fingerprint.c_str(), sourceIP.c_str());
  }
  reportLost(evicted);
  if (isNew && found) found(dev);
  return isNew;
}

// The first device heard offering a code keeps it while it is heard from; a later claimant
// would otherwise take the receiver's connection. Returns that first device when `dev` is a
// claimant not heard of before (only then is it worth a warning).
DevicePtr LocalDiscovery::indexCodeLocked(const DevicePtr& dev) {
  const std::string& code = dev->LocalCode;
  auto it = codeIndex_.find(code);
  if (it != codeIndex_.end() && it->second->Fingerprint != dev->Fingerprint &&
      now_() - it->second->LastSeen <= kDeviceExpiry) {
    auto& rivals = codeRivals_[code];
    // Null means no warning: the rival was already recorded, or 16 are and this one is not
    // remembered.
    if (rivals.size() >= kMaxRivalsPerCode || !rivals.insert(dev->Fingerprint).second) {
      return nullptr;
    }
    return it->second;
  }
  if (it != codeIndex_.end() && it->second->Fingerprint != dev->Fingerprint) {
    codeRivals_.erase(code);  // the first one went quiet: this one is now the first
  }
  // Only a code not yet indexed makes the map grow, so only then must the entry heard longest ago
  // go.
  if (it == codeIndex_.end() && codeIndex_.size() >= kMaxDevices) {
    auto oldest = codeIndex_.begin();
    for (auto i = codeIndex_.begin(); i != codeIndex_.end(); ++i) {
      if (i->second->LastSeen < oldest->second->LastSeen) oldest = i;
    }
    codeRivals_.erase(oldest->first);
    codeIndex_.erase(oldest);
  }
  // Also reached by the holder itself at each message, which keeps the LastSeen seen through the
  // index current.
  codeIndex_[code] = dev;
  return nullptr;
}

// `dev` no longer offers its code (gone quiet, evicted, or moved on to another code).
void LocalDiscovery::dropCodeLocked(const DiscoveredDevice& dev) {
  if (dev.LocalCode.empty()) return;
  auto it = codeIndex_.find(dev.LocalCode);
  if (it != codeIndex_.end() && it->second->Fingerprint == dev.Fingerprint) {
    // The rivals go with the holder; whichever of them is heard next takes the code.
    codeIndex_.erase(it);
    codeRivals_.erase(dev.LocalCode);
    return;
  }
  auto rivals = codeRivals_.find(dev.LocalCode);
  if (rivals == codeRivals_.end()) return;
  // A rival leaving gives up only its own claim; the holder keeps the code.
  rivals->second.erase(dev.Fingerprint);
  if (rivals->second.empty()) codeRivals_.erase(rivals);
}

std::vector<std::string> LocalDiscovery::CodeRivals(const std::string& code) const {
  std::shared_lock lock(mu_);
  auto it = codeRivals_.find(code);
  if (it == codeRivals_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

// Makes room in a full table: the device heard longest ago goes, as if it had expired.
void LocalDiscovery::evictOldestLocked(std::vector<DevicePtr>* evicted) {
  // Needs a table that is not empty, which the caller's size test ensures. The evicted record is
  // handed back so that its loss is reported after the lock is released.
  auto oldest = devices_.begin();
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    if (it->second->LastSeen < oldest->second->LastSeen) oldest = it;
  }
  DevicePtr dev = oldest->second;
  devices_.erase(oldest);
  dropCodeLocked(*dev);
  evicted->push_back(dev);
}

// Must be called without mu_ held, because it locks for the callback and again for each log line.
void LocalDiscovery::reportLost(const std::vector<DevicePtr>& lost) {
  if (lost.empty()) return;
  DeviceCallback fn;
  {
    std::shared_lock lock(mu_);
    fn = onDeviceLost_;
  }
  if (!fn) return;
  for (const auto& dev : lost) {
    log("  [局域网] 设备离线: %s (%s)", dev->Alias.c_str(), dev->Fingerprint.c_str());
    fn(dev);
  }
}

void LocalDiscovery::cleanupExpiredDevices() {
  std::vector<DevicePtr> expired;
  {
    std::unique_lock lock(mu_);
    TimePoint now = now_();
    for (auto it = devices_.begin(); it != devices_.end();) {
      if (now - it->second->LastSeen > kDeviceExpiry) {
        // The copied pointer keeps the record alive for the report once its entry is erased.
        expired.push_back(it->second);
        dropCodeLocked(*it->second);
        it = devices_.erase(it);
      } else {
        ++it;
      }
    }
  }
  reportLost(expired);
}

std::vector<DevicePtr> LocalDiscovery::GetDiscoveredDevices() const {
  std::shared_lock lock(mu_);
  std::vector<DevicePtr> list;
  // Not filtered by age: a silent device stays listed until the next cleanup.
  for (const auto& [key, dev] : devices_) list.push_back(dev);
  return list;
}

DevicePtr LocalDiscovery::GetDevice(const std::string& fingerprint) const {
  std::shared_lock lock(mu_);
  auto it = devices_.find(fingerprint);
  // Checks the age itself, so a device past its expiry is not returned even before cleanup removes
  // it.
  if (it == devices_.end() || now_() - it->second->LastSeen > kDeviceExpiry) return nullptr;
  return it->second;
}

}  // namespace drovelin
