// One send from the scan to its result, reported to the page step by step.
#include "app/app.h"
#include "app/debuglog.h"
#include "app/desktop.h"
#include "app/flow_events.h"
#include "app/progress_throttle.h"
#include "connect/conn_info.h"
#include "connect/diagnostics.h"
#include "connect/unified_listener.h"
#include "core/strings.h"
#include "crypto/certificate.h"
#include "discovery/local_discovery.h"
#include "discovery/message.h"
#include "discovery/pairing_code.h"
#include "transfer/sender.h"

namespace drovelin {
namespace {

constexpr const char* kBoxLine = "━━━━━━━━━━━━━━━━━━━━━━━━━━━";

std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

}  // namespace

void App::reportFlowError(const Context& ctx, const Error& err, const char* cancelled_line,
                          const char* failed_prefix) {
  if (ctx.Done()) {
    debuglog::Log(cancelled_line);
    emit("state", "cancelled");
    return;
  }
  // Only a peer that told us it cancelled counts as a cancel; a lost connection or a silent
  // peer is a failure.
  const bool peer_cancelled = err.Is(ErrKind::kPeerCancelled);
  std::string text = FriendlyError(err);
  if (peer_cancelled) text = "the peer cancelled (" + text + ")";
  debuglog::Log(failed_prefix + text);
  emit("transferResult", {{"success", false},
                          {"peerCancelled", peer_cancelled},
                          {"error", "Transfer interrupted: " + text}});
}

void App::doSend(uint64_t generation, ContextPtr ctx, std::vector<std::string> paths) {
  std::shared_ptr<SimpleSender> sender;
  auto finish = [&] {
    if (sender) IgnoreError(sender->Close(), "the send's result is already reported");
    endSend(generation);
  };
  emit("state", "scanning");

  auto cert = LoadOrCreateCertificate();
  if (!cert.ok()) {
    emit("transferResult",
         {{"success", false}, {"error", "Failed to load certificate: " + cert.error().message()}});
    return finish();
  }
  auto id = DeviceIDFromCert(*cert);
  logLine("Device ID: " + (id.ok() ? id->Short() : DeviceID().Short()));

  auto created = NewSimpleSender(
      paths,
      [this, ctx](const ScanProgress& p) {
        if (ctx->Done()) return;
        emit("scanProgress", {{"phase", p.Phase},
                              {"currentFile", p.CurrentFile},
                              {"totalFiles", p.TotalFiles},
                              {"scannedFiles", p.ScannedFiles},
                              {"totalBytes", p.TotalBytes},
                              {"currentSize", p.CurrentSize}});
      },
      *cert);
  if (!created.ok()) {
    emit("transferResult",
         {{"success", false}, {"error", "Failed to create sender: " + created.error().message()}});
    return finish();
  }
  sender = *created;
  {
    std::lock_guard lock(mu_);
    if (generation == send_generation_) sender_ = sender;
  }
  sender->SetLogCallback([this](const std::string& line) {
    debuglog::Log(line);
    emit("log", {{"message", line}});
  });

  int files = sender->FileCount();
  std::string scanned =
      Sprintf("Scan complete: %d files, %s total", files, FormatSize(sender->TotalSize()).c_str());
  debuglog::Log(scanned);
  logLine(scanned);
  emit("manifest", {{"totalFiles", files}, {"totalDirs", 0}, {"totalSize", sender->TotalSize()}});
  emit("state", "connecting");

  logLine("━━━━━ Preparing to Send ━━━━━");
  logLine("🔧 Configuring connection...");
  logLine("");
  std::vector<std::string> lan = GetLocalAddresses();
  if (!lan.empty()) {
    logLine("📍 LAN addresses:");
    for (const auto& addr : lan) logLine("   - " + addr);
    logLine("   💡 Devices on LAN can connect directly (fastest)");
  }
  logLine("");

  std::string code = localcode::Generate();
  sender->SetExtraSubnets(config_.ExtraSubnets);
  sender->SetRequireCodeProof(config_.RequireCodeProof);
  if (config_.RequireCodeProof)
    logLine("🔒 Strict mode: only a receiver that proves the pairing code");
  auto port = sender->StartUnifiedListener(config_.Relays, code);
  if (!port.ok()) {
    debuglog::Log("无法启动监听: " + port.error().message());
    logLine("Failed to start listener: " + port.error().message(), 2);
  } else {
    debuglog::Log(Sprintf("直连监听端口: %d, 配对码: %s, 地址: %s", *port, code.c_str(),
                          ListText(lan).c_str()));
    logLine(Sprintf("📶 Direct listening port: %d", *port));
    logLine(Sprintf("📡 LAN discovery started (UDP %d, code: %s)", kDiscoveryPort, code.c_str()));
    if (auto listener = sender->UnifiedListener(); listener && listener->LocalDiscovery()) {
      listener->SetDeviceFoundCallback([this](const DevicePtr& d) {
        if (!d->LocalCode.empty()) return;  // another sender
        nlohmann::ordered_json j = {
            {"alias", d->Alias}, {"deviceType", d->DeviceType}, {"fingerprint", d->Fingerprint}};
        debuglog::Event("device_found", j.dump());
        emit("deviceFound", j.dump());
      });
      listener->SetDeviceLostCallback([this](const DevicePtr& d) {
        if (!d->LocalCode.empty()) return;
        {
          std::lock_guard lock(mu_);
          if (connected_) return;
        }
        nlohmann::ordered_json j = {{"alias", d->Alias}, {"fingerprint", d->Fingerprint}};
        debuglog::Event("device_lost", j.dump());
        emit("deviceLost", j.dump());
      });
    }
  }

  logLine("");
  logLine(kBoxLine);
  logLine("✨ Pairing Code: " + code);
  logLine(kBoxLine);
  debuglog::Event("code", Sprintf("{\"code\":\"%s\"}", code.c_str()));
  emit("pairingCode", code);
  logLine("");
  logLine("⏳ Waiting for receiver...");
  logLine("   💡 LAN devices can connect using the pairing code");
  logLine("");
  for (const auto& relay : config_.Relays) logLine("🌐 Relay server: " + relay + " (auto fallback)");

  emit("connectionInfo", {{"code", code},
                          {"localCode", code},
                          {"shortCode", code},
                          {"lanAddrs", lan.empty() ? nlohmann::json(nullptr) : nlohmann::json(lan)},
                          {"relayAddr", config_.Relays.empty() ? "" : config_.Relays.front()},
                          // The relay rooms are joined while waiting: none is connected yet.
                          {"relayConnected", false}});
  emit("state", "waiting");

  auto throttle = std::make_shared<ProgressThrottle>();
  sender->SetProgressCallback([this, throttle](int64_t file_done, int64_t file_size,
                                               int64_t session_done, int64_t session_total,
                                               int index, int total, const std::string& path) {
    if (!throttle->Admit(file_done, file_size)) return;
    emitAsync("progress",
              ProgressJson(path, file_done, file_size, session_done, session_total, index, total));
  });
  sender->SetFileStartCallback([this](const std::string& path, int64_t size, int index, int total) {
    emit("fileStart", FileStartJson(path, size, index, total));
  });
  sender->SetFileCompleteCallback(
      [this](const std::string& path, int64_t size, int index, int total) {
        emit("fileComplete", FileCompleteJson(path, size, index, total, nullptr));
      });
  sender->SetFileSkipCallback([this](const std::string& path, int64_t size, int index, int total,
                                     const std::string& reason) {
    emit("fileComplete", FileCompleteJson(path, size, index, total, &reason));
  });
  sender->SetConnectionStatusCallback([this](const ConnectionStatus& s) {
    debuglog::Status(ConnectionStatusJson(s).dump());
    if (s.Phase == kPhaseDone && s.Success) {
      {
        std::lock_guard lock(mu_);
        connected_ = true;
      }
      emit("peerConnected", PeerConnectedJson(s));
    }
  });
  sender->SetPeerHostnameCallback([this](const std::string& host) { emit("peerHostname", host); });
  if (verify_before_transfer_) sender->SetVerifyCallback(verifier(ctx));

  Error err = sender->WaitForReceiver(ctx);
  if (err) {
    reportFlowError(*ctx, err, "发送取消", "发送失败: ");
  } else {
    // The speed shown covers the content's journey, not the scan or the wait for the receiver.
    int64_t ms = sender->TransferMillis();
    debuglog::Event("complete",
                    Sprintf("{\"sent\":%lld,\"skipped\":%lld,\"bytes\":%lld,\"ms\":%lld}",
                            (long long)sender->FilesSent, (long long)sender->FilesSkipped,
                            (long long)sender->BytesSent, (long long)ms));
    emit("transferResult", {{"success", true},
                            {"filesTransferred", sender->FilesSent},
                            {"filesSkipped", sender->FilesSkipped},
                            {"bytesTransferred", sender->BytesSent},
                            {"bytesSkipped", sender->BytesSkipped},
                            {"durationMs", ms},
                            {"error", ""}});
  }
  finish();
}

}  // namespace drovelin
