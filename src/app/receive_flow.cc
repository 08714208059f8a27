// One receive from the pairing code to its result, reported to the page step by step.
#include <atomic>

#include "app/app.h"
#include "app/debuglog.h"
#include "app/desktop.h"
#include "app/flow_events.h"
#include "app/progress_throttle.h"
#include "connect/diagnostics.h"
#include "core/strings.h"
#include "crypto/certificate.h"
#include "discovery/pairing_code.h"
#include "transfer/receiver.h"

namespace drovelin {

namespace {

constexpr int kSkippedNameMax = 40;

}  // namespace

// The connector's reports as log lines, toasts and, once connected, the connection events.
class ReceiveStatusView {
 public:
  ReceiveStatusView(App& app, bool has_direct_addr) : app_(app), has_direct_(has_direct_addr) {}

  void Report(const ConnectionStatus& s) {
    debuglog::Status(ConnectionStatusJson(s).dump());
    std::string line;
    int level = 1;
    if (s.Phase == kPhaseDirect) {
      if (!s.Error.empty()) {
        line = Sprintf("   [Direct %d/%d] %s ❌ %s", s.Index, s.Total, s.Address.c_str(),
                       s.Error.c_str());
      } else if (s.Success) {
        line = Sprintf("   [Direct %d/%d] %s ✅ OK", s.Index, s.Total, s.Address.c_str());
      } else {
        line = Sprintf("   [Direct %d/%d] %s trying...", s.Index, s.Total, s.Address.c_str());
      }
    } else if (s.Phase == kPhaseRelay) {
      if (!s.Error.empty()) {
        line = Sprintf("   [Relay] %s ❌ %s", s.Address.c_str(), s.Error.c_str());
      } else if (s.Success) {
        line = Sprintf("   [Relay] %s ✅ OK", s.Address.c_str());
      } else {
        line = Sprintf("   [Relay] %s trying...", s.Address.c_str());
      }
    } else if (s.Phase == kPhaseDone) {
      level = 0;
      if (s.FinalMode == kConnTypeDirect || s.FinalMode == kConnTypeLAN ||
          s.FinalMode == kConnTypeLANRelay) {
        line = Sprintf("━━━━━ ✅ Mode: %s (%s) ━━━━━", s.FinalMode.c_str(), s.Address.c_str());
      } else {
        line = "━━━━━ ✅ Mode: Relay Server ━━━━━";
      }
    }
    if (!line.empty()) {
      debuglog::Log(line);
      app_.emit("log", {{"level", level}, {"message", line}});
    }
    if (s.Phase == kPhaseRelay) RelayToasts(s);
    if (s.Phase == kPhaseDone && s.Success) {
      app_.emit("connectionMode", {{"mode", s.FinalMode}, {"address", s.Address}});
      app_.emit("peerConnected", PeerConnectedJson(s));
    }
  }

 private:
  void RelayToasts(const ConnectionStatus& s) {
    if (!s.Error.empty()) {
      app_.emit("toast", {{"message", "Relay " + s.Address + " unavailable"}, {"type", "warning"}});
    } else if (!s.Success && !relay_warned_.exchange(true)) {
      app_.emit("toast", {{"message", has_direct_ ? "Direct connection failed, trying relay..."
                                                  : "No LAN device found, trying relay..."},
                          {"type", "warning"}});
    }
  }

  App& app_;
  bool has_direct_;
  std::atomic<bool> relay_warned_{false};
};

void App::doReceive(uint64_t generation, ContextPtr ctx, std::string code, std::string save_dir,
                    std::string direct_addr) {
  std::shared_ptr<SimpleReceiver> receiver;
  auto finish = [&] {
    if (receiver) IgnoreError(receiver->Close(), "the receive's result is already reported");
    endReceive(generation);
  };
  emit("state", "connecting");
  debuglog::Log(Sprintf("开始接收: 配对码=%s, 保存=%s, 直连=%s", code.c_str(), save_dir.c_str(),
                        direct_addr.c_str()));
  logLine("Pairing code: " + code);

  auto cert = LoadOrCreateCertificate();
  if (!cert.ok()) {
    emit("transferResult",
         {{"success", false}, {"error", "Failed to load certificate: " + cert.error().message()}});
    return finish();
  }
  auto id = DeviceIDFromCert(*cert);
  logLine("Device ID: " + (id.ok() ? id->Short() : DeviceID().Short()));

  auto created = NewSimpleReceiver(save_dir, *cert);
  if (!created.ok()) {
    emit("transferResult", {{"success", false},
                            {"error", "Failed to create receiver: " + created.error().message()}});
    return finish();
  }
  receiver = *created;
  logLine("Save directory: " + save_dir);
  {
    std::lock_guard lock(mu_);
    if (generation == receive_generation_) receiver_ = receiver;
  }

  // The expected total: the manifest's size, raised when the session reports more.
  auto expected_total = std::make_shared<std::atomic<int64_t>>(0);
  auto throttle = std::make_shared<ProgressThrottle>();
  auto status_view = std::make_shared<ReceiveStatusView>(*this, !direct_addr.empty());
  receiver->SetProgressCallback(
      [this, expected_total, throttle](int64_t file_done, int64_t file_size, int64_t session_done,
                                       int64_t session_total, int index, int total,
                                       const std::string& path) {
        int64_t expected = expected_total->load();
        while (session_total > expected &&
               !expected_total->compare_exchange_weak(expected, session_total)) {
        }
        if (!throttle->Admit(file_done, file_size)) return;
        emitAsync("progress", ProgressJson(path, file_done, file_size, session_done,
                                           expected_total->load(), index, total));
      });
  receiver->SetManifestCallback([this, expected_total](int files, int64_t size) {
    expected_total->store(size);
    debuglog::Event("manifest",
                    Sprintf("{\"totalFiles\":%d,\"totalSize\":%lld}", files, (long long)size));
    emit("manifest", {{"totalFiles", files}, {"totalDirs", 0}, {"totalSize", size}});
    logLine(Sprintf("File list received: %d files, %s total", files, FormatSize(size).c_str()));
  });
  receiver->SetFileStartCallback(
      [this](const std::string& path, int64_t size, int index, int total) {
        emit("fileStart", FileStartJson(path, size, index, total));
      });
  receiver->SetFileCompleteCallback(
      [this](const std::string& path, int64_t size, int index, int total) {
        emit("fileComplete", FileCompleteJson(path, size, index, total, nullptr));
      });
  receiver->SetFileSkipCallback([this](const std::string& path, int64_t size, int index, int total,
                                       const std::string& reason) {
    emit("fileComplete", FileCompleteJson(path, size, index, total, &reason));
    logLine(Sprintf("[%d/%d] %s [skipped-%s] %s", index, total,
                    truncateFileName(path, kSkippedNameMax).c_str(), reason.c_str(),
                    FormatSize(size).c_str()));
  });
  receiver->SetDiscoveryLogCallback([this](const std::string& line) {
    debuglog::Log(line);
    logLine(line);
  });
  receiver->SetConnectionStatusCallback(
      [status_view](const ConnectionStatus& s) { status_view->Report(s); });
  receiver->SetPeerHostnameCallback(
      [this](const std::string& host) { emit("peerHostname", host); });
  if (verify_before_transfer_) receiver->SetVerifyCallback(verifier(ctx));

  if (!localcode::IsValid(code)) {
    emit("transferResult", {{"success", false}, {"error", "Please enter a 6-digit pairing code"}});
    return finish();
  }

  logLine("━━━━━ Connecting ━━━━━");
  logLine("📡 Searching for device with code " + code + "...");
  if (!direct_addr.empty()) {
    logLine("📍 Direct address: " + direct_addr);
  } else {
    logLine("💡 Trying LAN direct first, relay as fallback");
  }

  receiver->SetExtraSubnets(config_.ExtraSubnets);
  receiver->SetRequireCodeProof(config_.RequireCodeProof);
  if (config_.RequireCodeProof)
    logLine("🔒 Strict mode: only a sender that proves the pairing code");
  Error err = receiver->ConnectWithOptions(ctx, code, config_.Relays, direct_addr);
  if (err) {
    reportFlowError(*ctx, err, "接收取消", "接收失败: ");
  } else {
    finishReceive(*receiver, save_dir);
  }
  finish();
}

void App::finishReceive(const SimpleReceiver& receiver, const std::string& save_dir) {
  // From the first content byte: the search for the sender and the handshake stay out.
  int64_t ms = receiver.TransferMillis();
  debuglog::Event("complete",
                  Sprintf("{\"received\":%lld,\"skipped\":%lld,\"bytes\":%lld,\"ms\":%lld}",
                          (long long)receiver.FilesReceived, (long long)receiver.FilesSkipped,
                          (long long)receiver.BytesReceived, (long long)ms));
  emit("transferResult", {{"success", true},
                          {"filesTransferred", receiver.FilesReceived},
                          {"filesSkipped", receiver.FilesSkipped},
                          {"bytesTransferred", receiver.BytesReceived},
                          {"durationMs", ms},
                          {"saveDir", save_dir},
                          {"error", ""}});
}

}  // namespace drovelin
