// One send from the scan to its result, reported to the page step by step.
#include "app/send_flow.h"

#include "app/app.h"
#include "app/debuglog.h"
#include "app/desktop.h"
#include "app/event_text.h"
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

// Writes the items in brackets with single spaces between them: "a" and "b" give "[a b]", and an
// empty list gives "[]".
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

}  // namespace

SendFlow::SendFlow(App& app, uint64_t generation, ContextPtr ctx, std::vector<std::string> paths)
    : app_(app), generation_(generation), ctx_(std::move(ctx)), paths_(std::move(paths)) {}

// Nothing after createSender can work without sender_, so a failed creation goes straight to the
// clean-up. The pairing code is shown only after the attempt to listen, and the transfer hooks are
// installed before WaitForReceiver blocks on the receiver. Its error, or the lack of one, decides
// the result reported.
void SendFlow::Run() {
  app_.emit("state", "scanning");
  if (createSender()) {
    announceScan();
    // The addresses are read once, so that the log and the connectionInfo event show the same
    // list.
    std::vector<std::string> lan = GetLocalAddresses();
    std::string code = localcode::Generate();
    startListening(code, lan);
    showWaiting(code, lan);
    hookTransferReports();
    reportResult(sender_->WaitForReceiver(ctx_));
  }
  // The pointer is null when createSender failed; endSend is called either way, with this flow's
  // generation.
  if (sender_) IgnoreError(sender_->Close(), "the flow's result is already reported");
  app_.endSend(generation_);
}

// Scans the paths as part of building the sender, which is why the progress callback goes into
// NewSimpleSender. Failures are reported to the page here, so Run does not report them again.
bool SendFlow::createSender() {
  auto cert = LoadOrCreateCertificate();
  if (!cert.ok()) {
    app_.emit(
        "transferResult",
        {{"success", false}, {"error", "Failed to load certificate: " + cert.error().message()}});
    return false;
  }
  auto id = DeviceIDFromCert(*cert);
  // A failed lookup is not fatal: a default DeviceID is logged and the send goes on.
  app_.logLine("Device ID: " + (id.ok() ? id->Short() : DeviceID().Short()));

  auto created = NewSimpleSender(
      paths_,
      [app = &app_, ctx = ctx_](const ScanProgress& p) {
        // After a cancel the page gets no more scan progress. The return only silences the report;
        // it does not tell the scan to stop.
        if (ctx->Done()) return;
        app->emit("scanProgress", {{"phase", p.Phase},
                                   {"currentFile", p.CurrentFile},
                                   {"totalFiles", p.TotalFiles},
                                   {"scannedFiles", p.ScannedFiles},
                                   {"totalBytes", p.TotalBytes},
                                   {"currentSize", p.CurrentSize}});
      },
      *cert);
  if (!created.ok()) {
    app_.emit(
        "transferResult",
        {{"success", false}, {"error", "Failed to create sender: " + created.error().message()}});
    return false;
  }
  sender_ = *created;
  {
    std::lock_guard lock(app_.mu_);
    // App keeps the sender for Cancel and invitations, so it is stored only while this flow is the
    // current one; an older flow must not replace the sender of a newer one.
    if (generation_ == app_.send_generation_) app_.sender_ = sender_;
  }
  sender_->SetLogCallback([app = &app_](const std::string& line) {
    debuglog::Log(line);
    app->emit("log", {{"message", line}});
  });
  return true;
}

// Runs once the scan is complete, so the counts are final. It moves the page from "scanning" to
// "connecting" and sends the same kind of manifest event as a receive, with the folder count fixed
// at 0.
void SendFlow::announceScan() {
  int files = sender_->FileCount();
  std::string scanned =
      Sprintf("Scan complete: %d files, %s total", files, FormatSize(sender_->TotalSize()).c_str());
  debuglog::Log(scanned);
  app_.logLine(scanned);
  app_.emit("manifest",
            {{"totalFiles", files}, {"totalDirs", 0}, {"totalSize", sender_->TotalSize()}});
  app_.emit("state", "connecting");
}

void SendFlow::startListening(const std::string& code, const std::vector<std::string>& lan) {
  app_.logLine("━━━━━ Preparing to Send ━━━━━");
  app_.logLine("🔧 Configuring connection...");
  app_.logLine("");
  if (!lan.empty()) {
    app_.logLine("📍 LAN addresses:");
    for (const auto& addr : lan) app_.logLine("   - " + addr);
    app_.logLine("   💡 Devices on LAN can connect directly (fastest)");
  }
  app_.logLine("");

  const Config& config = app_.config_;
  // Both settings are applied before StartUnifiedListener, so they are in place before the first
  // receiver can connect.
  sender_->SetExtraSubnets(config.ExtraSubnets);
  sender_->SetRequireCodeProof(config.RequireCodeProof);
  if (config.RequireCodeProof)
    app_.logLine("🔒 Strict mode: only a receiver that proves the pairing code");
  auto port = sender_->StartUnifiedListener(config.Relays, code);
  // A failure is logged here and not returned, so Run carries on to show the code and wait. There
  // is no port to report in that case.
  if (!port.ok()) {
    debuglog::Log("无法启动监听: " + port.error().message());
    app_.logLine("Failed to start listener: " + port.error().message(), 2);
    return;
  }
  debuglog::Log(Sprintf("直连监听端口: %d, 配对码: %s, 地址: %s", *port, code.c_str(),
                        ListText(lan).c_str()));
  app_.logLine(Sprintf("📶 Direct listening port: %d", *port));
  app_.logLine(Sprintf("📡 LAN discovery started (UDP %d, code: %s)", kDiscoveryPort, code.c_str()));
}

// Nearby idle devices, offered to the user for an invitation.
void SendFlow::listReceivers() {
  auto listener = sender_->UnifiedListener();
  // Without a listener or its discovery there are no devices to offer, so no callbacks are set.
  if (!listener || !listener->LocalDiscovery()) return;
  listener->SetDeviceFoundCallback([app = &app_](const DevicePtr& d) {
    // A device that announces a code is a sender. StartDiscovery applies the opposite test, so
    // each side lists only possible partners.
    if (!d->LocalCode.empty()) return;  // another sender
    nlohmann::ordered_json j = {
        {"alias", d->Alias}, {"deviceType", d->DeviceType}, {"fingerprint", d->Fingerprint}};
    debuglog::Event("device_found", j.dump());
    app->emit("deviceFound", j.dump());
  });
  listener->SetDeviceLostCallback([app = &app_, connected = connected_](const DevicePtr& d) {
    // Once a receiver has connected, the disappearance of idle devices no longer matters to the
    // page. The flag is read at the time of each call, through a shared pointer that outlives the
    // flow if need be.
    if (!d->LocalCode.empty() || *connected) return;
    nlohmann::ordered_json j = {{"alias", d->Alias}, {"fingerprint", d->Fingerprint}};
    debuglog::Event("device_lost", j.dump());
    app->emit("deviceLost", j.dump());
  });
  // Declined invitations are reported by the discovery object itself, while found and lost devices
  // come through the listener.
  listener->LocalDiscovery()->SetInviteDeclinedCallback([app = &app_](const MulticastMessage& m) {
    nlohmann::ordered_json j = {{"alias", m.Alias}, {"fingerprint", m.Fingerprint}};
    debuglog::Event("invite_declined", j.dump());
    app->emit("inviteDeclined", j.dump());
  });
}

void SendFlow::showWaiting(const std::string& code, const std::vector<std::string>& lan) {
  const Config& config = app_.config_;
  app_.logLine("");
  app_.logLine(kBoxLine);
  app_.logLine("✨ Pairing Code: " + code);
  app_.logLine(kBoxLine);
  debuglog::Event("code", Sprintf("{\"code\":\"%s\"}", code.c_str()));
  app_.emit("pairingCode", code);
  app_.logLine("");
  app_.logLine("⏳ Waiting for receiver...");
  app_.logLine("   💡 LAN devices can connect using the pairing code");
  app_.logLine("");
  for (const auto& relay : config.Relays)
    app_.logLine("🌐 Relay server: " + relay + " (auto fallback)");

  // The three code fields carry the same value. With no LAN address lanAddrs is null, not an empty
  // array, and relayAddr is the first configured relay or an empty string, so a page reading this
  // event must accept both forms.
  app_.emit("connectionInfo",
            {{"code", code},
             {"localCode", code},
             {"shortCode", code},
             {"lanAddrs", lan.empty() ? nlohmann::json(nullptr) : nlohmann::json(lan)},
             {"relayAddr", config.Relays.empty() ? "" : config.Relays.front()},
             // The relay rooms are joined while waiting: none is connected yet.
             {"relayConnected", false}});
  app_.emit("state", "waiting");
  // After "waiting", which starts the page's list: the devices heard by now are reported again
  // as soon as the callback is set, so none is lost.
  listReceivers();
}

void SendFlow::hookTransferReports() {
  App* app = &app_;
  // One throttle serves the whole send, so its period runs on from file to file.
  auto throttle = std::make_shared<ProgressThrottle>();
  sender_->SetProgressCallback([app, throttle](int64_t file_done, int64_t file_size,
                                               int64_t session_done, int64_t session_total,
                                               int index, int total, const std::string& path) {
    // Admit takes file_done by reference and may lower it: 1050 of 1000 bytes is passed on as
    // 1000. If a report goes out at 0 ms, one at 40 ms is dropped and one at 120 ms goes out, but
    // a report that finishes its file is let through at any time.
    if (!throttle->Admit(file_done, file_size)) return;
    app->emitAsync("progress", ProgressJson(path, file_done, file_size, session_done, session_total,
                                            index, total));
  });
  sender_->SetFileStartCallback([app](const std::string& path, int64_t size, int index, int total) {
    app->emitText("fileStart", FileStartText(path, size, index, total));
  });
  sender_->SetFileCompleteCallback(
      [app](const std::string& path, int64_t size, int index, int total) {
        app->emitText("fileComplete", FileCompleteText(path, size, index, total, nullptr));
      });
  sender_->SetFileSkipCallback([app](const std::string& path, int64_t size, int index, int total,
                                     const std::string& reason) {
    // Skipped files share the fileComplete event; the non-null reason marks them.
    app->emitText("fileComplete", FileCompleteText(path, size, index, total, &reason));
  });
  sender_->SetConnectionStatusCallback([app, connected = connected_](const ConnectionStatus& s) {
    debuglog::Status(ConnectionStatusJson(s).dump());
    // Only a successful final report counts as reaching the receiver. Attempts and errors go to
    // the debug status log alone, and the flag stays set if the transfer fails later, which
    // reportResult relies on.
    if (s.Phase == kPhaseDone && s.Success) {
      *connected = true;
      app->emit("peerConnected", PeerConnectedJson(s));
    }
  });
  sender_->SetPeerHostnameCallback(
      [app](const std::string& host) { app->emit("peerHostname", host); });
  if (app_.verify_before_transfer_) sender_->SetVerifyCallback(app_.verifier(ctx_));
}

// An error is handed to App together with the context and whether a receiver was reached, so that
// a cancel and a failure can be told differently. The success branch reads the sender's counters,
// which is sound only because WaitForReceiver has already returned.
void SendFlow::reportResult(const Error& err) {
  if (err) {
    bool reached = *connected_;
    app_.reportFailure(*ctx_, err, FailureText(err, reached, !app_.config_.Relays.empty()), reached,
                       "发送取消", "发送失败: ");
    return;
  }
  // The speed shown covers the content's journey, not the scan or the wait for the receiver.
  int64_t ms = sender_->TransferMillis();
  debuglog::Event("complete",
                  Sprintf("{\"sent\":%lld,\"skipped\":%lld,\"bytes\":%lld,\"ms\":%lld}",
                          (long long)sender_->FilesSent, (long long)sender_->FilesSkipped,
                          (long long)sender_->BytesSent, (long long)ms));
  app_.emit("transferResult", {{"success", true},
                               {"filesTransferred", sender_->FilesSent},
                               {"filesSkipped", sender_->FilesSkipped},
                               {"bytesTransferred", sender_->BytesSent},
                               {"bytesSkipped", sender_->BytesSkipped},
                               {"durationMs", ms},
                               {"error", ""}});
}

}  // namespace drovelin
