// One receive from the pairing code to its result, reported to the page step by step.
#include "app/receive_flow.h"

#include <atomic>

#include "app/app.h"
#include "app/debuglog.h"
#include "app/desktop.h"
#include "app/event_text.h"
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

  // Every report goes to the debug status log, but only the direct, relay and done phases produce
  // a line for the page. Within an attempt a non-empty Error wins over Success, and with neither
  // set the attempt is still in progress.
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
      // The closing line has level 0, while the lines for single attempts keep level 1.
      level = 0;
      // These three modes are shown by name with the address; any other final mode is shown as the
      // relay server.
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
  // Each relay error gets its own toast with the address. The notice about falling back to a relay
  // appears once per view: exchange returns the previous value, so only the first caller sees
  // false, even when reports arrive at the same time. With two relays being tried, the user sees
  // one notice.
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

ReceiveFlow::ReceiveFlow(App& app, uint64_t generation, ContextPtr ctx, std::string code,
                         std::string save_dir, std::string direct_addr)
    : app_(app),
      generation_(generation),
      ctx_(std::move(ctx)),
      code_(std::move(code)),
      save_dir_(std::move(save_dir)),
      direct_addr_(std::move(direct_addr)) {}

// Each step relies on the one before: createReceiver sets receiver_, the hooks are installed on
// it, and only then does connect start, so its reports find their callbacks in place. Whichever
// branch is taken, the flow ends by closing the receiver, if there is one, and calling endReceive
// with its own generation.
void ReceiveFlow::Run() {
  app_.emit("state", "connecting");
  debuglog::Log(Sprintf("开始接收: 配对码=%s, 保存=%s, 直连=%s", code_.c_str(), save_dir_.c_str(),
                        direct_addr_.c_str()));
  app_.logLine("Pairing code: " + code_);
  if (createReceiver()) {
    hookTransferReports();
    hookConnectionReports();
    // The code is checked after the receiver has been created, so a malformed code still passes
    // through the Close and endReceive calls below.
    if (!localcode::IsValid(code_)) {
      app_.emit("transferResult",
                {{"success", false}, {"error", "Please enter a 6-digit pairing code"}});
    } else if (Error err = connect()) {
      // Read only after connect has returned, this separates a sender that was never reached from
      // a transfer that broke off later. FailureText also takes into account whether any relay is
      // configured.
      bool reached = *connected_;
      app_.reportFailure(*ctx_, err, FailureText(err, reached, !app_.config_.Relays.empty()),
                         reached, "接收取消", "接收失败: ");
    } else {
      reportSuccess();
    }
  }
  // The pointer is null when createReceiver failed before storing it.
  if (receiver_) IgnoreError(receiver_->Close(), "the flow's result is already reported");
  app_.endReceive(generation_);
}

// Reports its own failure to the page, so on false Run has only the clean-up left to do.
bool ReceiveFlow::createReceiver() {
  auto cert = LoadOrCreateCertificate();
  if (!cert.ok()) {
    app_.emit(
        "transferResult",
        {{"success", false}, {"error", "Failed to load certificate: " + cert.error().message()}});
    return false;
  }
  auto id = DeviceIDFromCert(*cert);
  // A missing device ID does not stop the receive; a default DeviceID is logged in its place.
  app_.logLine("Device ID: " + (id.ok() ? id->Short() : DeviceID().Short()));

  auto created = NewSimpleReceiver(save_dir_, *cert);
  if (!created.ok()) {
    app_.emit(
        "transferResult",
        {{"success", false}, {"error", "Failed to create receiver: " + created.error().message()}});
    return false;
  }
  receiver_ = *created;
  app_.logLine("Save directory: " + save_dir_);
  {
    std::lock_guard lock(app_.mu_);
    // The receiver is handed to App only while this flow is still the current one. If a newer
    // receive has changed the generation, storing it here would replace that flow's receiver.
    if (generation_ == app_.receive_generation_) app_.receiver_ = receiver_;
  }
  return true;
}

void ReceiveFlow::hookTransferReports() {
  App* app = &app_;
  // The expected total: the manifest's size, raised when the session reports more.
  auto expected_total = std::make_shared<std::atomic<int64_t>>(0);
  // The mutex inside makes the throttle uncopyable, so the callback shares it through a pointer,
  // which also keeps it alive after this method returns.
  auto throttle = std::make_shared<ProgressThrottle>();
  receiver_->SetProgressCallback(
      [app, expected_total, throttle](int64_t file_done, int64_t file_size, int64_t session_done,
                                      int64_t session_total, int index, int total,
                                      const std::string& path) {
        int64_t expected = expected_total->load();
        // This loop can only raise the total. When another thread changes the value first,
        // compare_exchange_weak reloads expected and the test runs again. With a manifest of 1000
        // bytes, a session total of 1200 raises it to 1200, and a later 1100 leaves it there.
        while (session_total > expected &&
               !expected_total->compare_exchange_weak(expected, session_total)) {
        }
        // The throttle comes after the total is raised, so even a dropped report counts towards
        // the total shown by the next one.
        if (!throttle->Admit(file_done, file_size)) return;
        app->emitAsync("progress", ProgressJson(path, file_done, file_size, session_done,
                                                expected_total->load(), index, total));
      });
  receiver_->SetManifestCallback([app, expected_total](int files, int64_t size) {
    // A plain store, unlike the loop above: the manifest's size replaces whatever total was held
    // before.
    expected_total->store(size);
    debuglog::Event("manifest",
                    Sprintf("{\"totalFiles\":%d,\"totalSize\":%lld}", files, (long long)size));
    app->emit("manifest", {{"totalFiles", files}, {"totalDirs", 0}, {"totalSize", size}});
    app->logLine(
        Sprintf("File list received: %d files, %s total", files, FormatSize(size).c_str()));
  });
  receiver_->SetFileStartCallback(
      [app](const std::string& path, int64_t size, int index, int total) {
        app->emitText("fileStart", FileStartText(path, size, index, total));
      });
  receiver_->SetFileCompleteCallback(
      [app](const std::string& path, int64_t size, int index, int total) {
        app->emitText("fileComplete", FileCompleteText(path, size, index, total, nullptr));
      });
  receiver_->SetFileSkipCallback([app](const std::string& path, int64_t size, int index, int total,
                                       const std::string& reason) {
    // A skipped file uses the same event as a completed one; the reason pointer, null for a
    // completed file, tells them apart. Only the log line shortens the name.
    app->emitText("fileComplete", FileCompleteText(path, size, index, total, &reason));
    app->logLine(Sprintf("[%d/%d] %s [skipped-%s] %s", index, total,
                         truncateFileName(path, kSkippedNameMax).c_str(), reason.c_str(),
                         FormatSize(size).c_str()));
  });
}

void ReceiveFlow::hookConnectionReports() {
  App* app = &app_;
  receiver_->SetDiscoveryLogCallback([app](const std::string& line) {
    debuglog::Log(line);
    app->logLine(line);
  });
  // The view holds the once-only relay notice, so a single instance must serve all reports; the
  // callback's copy of the pointer keeps it alive after this method returns.
  auto status_view = std::make_shared<ReceiveStatusView>(app_, !direct_addr_.empty());
  receiver_->SetConnectionStatusCallback(
      [status_view, connected = connected_](const ConnectionStatus& s) {
        // The flag is captured as a shared_ptr instead of through this, so a late report still
        // writes to live memory. It is set before the view tells the page about the connection,
        // and later reports do not clear it.
        if (s.Phase == kPhaseDone && s.Success) *connected = true;
        status_view->Report(s);
      });
  receiver_->SetPeerHostnameCallback(
      [app](const std::string& host) { app->emit("peerHostname", host); });
  // Without this setting no verify callback is installed. The verifier is given the flow's
  // context.
  if (app_.verify_before_transfer_) receiver_->SetVerifyCallback(app_.verifier(ctx_));
}

// The settings must be in the receiver before ConnectWithOptions starts using it. That call covers
// the transfer as well as the connection: Run reports success as soon as it returns without an
// error.
Error ReceiveFlow::connect() {
  app_.logLine("━━━━━ Connecting ━━━━━");
  app_.logLine("📡 Searching for device with code " + code_ + "...");
  if (!direct_addr_.empty()) {
    app_.logLine("📍 Direct address: " + direct_addr_);
  } else {
    app_.logLine("💡 Trying LAN direct first, relay as fallback");
  }
  const Config& config = app_.config_;
  receiver_->SetExtraSubnets(config.ExtraSubnets);
  receiver_->SetRequireCodeProof(config.RequireCodeProof);
  if (config.RequireCodeProof)
    app_.logLine("🔒 Strict mode: only a sender that proves the pairing code");
  return receiver_->ConnectWithOptions(ctx_, code_, config.Relays, direct_addr_);
}

// Runs only after connect has returned without an error, so the counters read here are those of
// the finished transfer.
void ReceiveFlow::reportSuccess() {
  const SimpleReceiver& receiver = *receiver_;
  // From the first content byte: the search for the sender and the handshake stay out.
  int64_t ms = receiver.TransferMillis();
  debuglog::Event("complete",
                  Sprintf("{\"received\":%lld,\"skipped\":%lld,\"bytes\":%lld,\"ms\":%lld}",
                          (long long)receiver.FilesReceived, (long long)receiver.FilesSkipped,
                          (long long)receiver.BytesReceived, (long long)ms));
  app_.emit("transferResult", {{"success", true},
                               {"filesTransferred", receiver.FilesReceived},
                               {"filesSkipped", receiver.FilesSkipped},
                               {"bytesTransferred", receiver.BytesReceived},
                               {"durationMs", ms},
                               {"saveDir", save_dir_},
                               {"error", ""}});
}

}  // namespace drovelin
