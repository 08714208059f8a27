// Idle-time LAN discovery: lists nearby senders and reports their invitations to the page,
// which asks the user before anything is received.
#include "app/app.h"
#include "app/debuglog.h"
#include "connect/unified_listener.h"
#include "core/strings.h"
#include "core/sys.h"
#include "crypto/certificate.h"
#include "discovery/local_discovery.h"
#include "transfer/sender.h"

namespace drovelin {

// Any discovery already running is stopped first, and the new one is stored in localDiscovery_
// only after Start succeeds. After a failure at any step the member is therefore null, and
// DeclineInvite answers that discovery is not running.
Error App::StartDiscovery() {
  std::lock_guard lock(mu_);
  if (localDiscovery_) {
    localDiscovery_->Stop();
    localDiscovery_.reset();
  }
  auto cert = LoadOrCreateCertificate();
  if (!cert.ok()) return Wrap("load certificate", cert.error());
  auto id = DeviceIDFromCert(*cert);
  if (!id.ok()) return Wrap("get device ID", id.error());

  std::shared_ptr<LocalDiscovery> discovery = std::make_shared<LocalDiscovery>(*id, 0);
  discovery->SetLocalCode("");
  discovery->SetAlias(GetLocalHostname());
  discovery->SetLogCallback([](const std::string& line) { debuglog::Log(line); });
  discovery->SetDeviceFoundCallback([this](const DevicePtr& d) {
    if (d->LocalCode.empty()) return;  // only senders waiting for a receiver
    nlohmann::ordered_json j = {{"addresses", d->Addresses},     {"alias", d->Alias},
                                {"fingerprint", d->Fingerprint}, {"localCode", d->LocalCode},
                                {"totalFiles", d->TotalFiles},   {"totalSize", d->TotalSize}};
    emit("deviceFound", j.dump());
  });
  discovery->SetInviteReceivedCallback([this](const MulticastMessage& msg) {
    // The page gets one address to try, the first in the message; an empty list gives an empty
    // string, because front() on an empty container is undefined.
    std::string direct = msg.Addresses.empty() ? "" : msg.Addresses.front();
    // Encoded, not pasted together: the alias and code come from the network.
    nlohmann::ordered_json note = {
        {"from", msg.Alias}, {"code", msg.LocalCode}, {"directAddr", direct}};
    debuglog::Event("invite_received", note.dump());
    nlohmann::ordered_json j = {{"alias", msg.Alias},
                                {"code", msg.LocalCode},
                                {"directAddr", direct},
                                {"totalFiles", msg.TotalFiles},
                                {"totalSize", msg.TotalSize}};
    emit("invite", j.dump());
  });
  debuglog::Log("启动被动发现...");
  if (Error err = discovery->Start()) {
    debuglog::Log("被动发现启动失败: " + err.message());
    return Wrap("start discovery", err);
  }
  debuglog::Log("被动发现已启动");
  localDiscovery_ = discovery;
  return {};
}

// Does nothing when no discovery is running, so it may be called repeatedly.
void App::StopDiscovery() {
  std::lock_guard lock(mu_);
  if (localDiscovery_) {
    localDiscovery_->Stop();
    localDiscovery_.reset();
  }
}

Error App::DeclineInvite(const std::string& code) {
  std::shared_ptr<LocalDiscovery> discovery;
  {
    std::lock_guard lock(mu_);
    // The pointer is copied under mu_ and used after the lock is released. The copy keeps the
    // object alive if StopDiscovery resets the member meanwhile, and the call itself does not hold
    // up other users of mu_.
    discovery = localDiscovery_;
  }
  if (!discovery) return Errorf("discovery is not running");
  return discovery->DeclineInvite(code);
}

// Goes through the listener of the current send, not through localDiscovery_, so it needs a sender
// whose listener and discovery are both up. Each missing piece has its own error, and the
// fingerprint must belong to a device the listener can still look up.
Error App::SendInvite(const std::string& fingerprint) {
  std::shared_ptr<SimpleSender> sender;
  {
    std::lock_guard lock(mu_);
    sender = sender_;
  }
  if (!sender) return Errorf("no active sender");
  auto listener = sender->UnifiedListener();
  if (!listener) return Errorf("unified listener not started");
  if (!listener->LocalDiscovery()) return Errorf("local discovery not started");
  DevicePtr device = listener->GetDevice(fingerprint);
  if (!device) return Errorf("device not found: %s", fingerprint.c_str());
  return listener->SendInvite(*device);
}

}  // namespace drovelin
