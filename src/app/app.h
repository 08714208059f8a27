// The application object: one send and one receive at a time, each on a task of its own,
// everything reported to the front end as named events with one JSON argument. Front ends call
// its methods by name through Call.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/config.h"
#include "app/file_picker.h"
#include "app/shell.h"
#include "core/channel.h"
#include "core/context.h"

namespace drovelin {

class SimpleSender;
class SimpleReceiver;
class LocalDiscovery;
struct ConnectionStatus;
struct DiscoveredDevice;
struct MulticastMessage;

class App {
 public:
  App(Config config, std::shared_ptr<Shell> shell);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Hooks of the front end.
  void startup(ContextPtr ctx);
  void shutdown();

  Error StartSend(const std::vector<std::string>& paths);
  Error StartSendMultiple(const std::string& json_paths);
  Error StartReceive(const std::string& code, const std::string& save_dir);
  Error StartReceiveWithOptions(const std::string& code, const std::string& save_dir,
                                const std::string& direct_addr);
  Error Cancel();

  Error StartDiscovery();
  void StopDiscovery();
  Error SendInvite(const std::string& fingerprint);
  // The user said no to the invitation with `code`: its sender learns so and may invite again.
  Error DeclineInvite(const std::string& code);

  // On: every later send and receive stops after its handshake, announces the verification
  // code with "verificationRequest" and goes on only once ConfirmVerificationCode(true) came.
  void SetVerifyBeforeTransfer(bool on) { verify_before_transfer_ = on; }
  bool VerifyBeforeTransfer() const { return verify_before_transfer_; }
  // The user's answer: true when the other device shows the same code. False ends the flow.
  Error ConfirmVerificationCode(bool same);

  // Calls a bound method by name with its arguments as a JSON array (the shells' entry).
  Result<nlohmann::json> Call(const std::string& method, const nlohmann::json& args);

  // Waits until every flow task has ended (tests and an orderly exit).
  void WaitIdle();
  const Config& config() const { return config_; }

 private:
  friend class SendFlow;
  friend class ReceiveFlow;
  friend class ReceiveStatusView;
  // Which flow owns the shared `cancel` slot, so a late clean-up leaves a newer one alone.
  enum class Direction { kNone, kSend, kReceive };

  // The end of a flow that failed: "cancelled" when the user cancelled, else the result with
  // `text` for the user and the error's own words as its details.
  void reportFailure(const Context& ctx, const Error& err, const std::string& text,
                     bool reached_peer, const char* cancelled_line, const char* failed_prefix);
  void endSend(uint64_t generation);
  void endReceive(uint64_t generation);

  void emit(const std::string& name, const nlohmann::json& arg);
  // An event whose argument is JSON text already (the per-file events).
  void emitText(const std::string& name, const std::string& json);
  // Emits from the event thread, so the engine never waits for the front end.
  void emitAsync(const std::string& name, nlohmann::json arg);
  void logLine(const std::string& message, int level = 1);
  void startTask(std::function<void()> fn);
  // What a flow's engine asks when the user wants to compare codes; `ctx` ends the wait.
  std::function<Error(const std::string&)> verifier(const ContextPtr& ctx);

  Config config_;
  std::shared_ptr<Shell> shell_;
  ContextPtr ctx_;

  std::mutex mu_;  // guards the flow state below, up to picker_
  CancelFunc cancel_;
  Direction cancel_owner_ = Direction::kNone;
  uint64_t cancel_generation_ = 0;
  std::shared_ptr<SimpleSender> sender_;
  std::shared_ptr<SimpleReceiver> receiver_;
  bool sending_ = false;
  bool receiving_ = false;
  std::shared_ptr<LocalDiscovery> localDiscovery_;
  uint64_t send_generation_ = 0;
  uint64_t receive_generation_ = 0;
  std::atomic<bool> verify_before_transfer_{false};
  std::shared_ptr<Channel<bool>> pending_verification_;  // the answer a waiting flow expects

  FilePicker picker_;

  std::mutex tasks_mu_;  // guards tasks_
  std::vector<std::jthread> tasks_;

  struct QueuedEvent {
    std::string name;
    nlohmann::json arg;
  };
  static constexpr size_t kEventQueue = 8192;
  Channel<QueuedEvent> events_{kEventQueue};
  std::jthread event_thread_;
};

// {path, parent, entries: [{name, path, isDir, size}]} of a folder ("" = the home folder), for
// the page's own file browser. Only the home folder and what lies under it can be listed;
// "parent" is "" at the home folder.
Result<nlohmann::json> ListDirectory(const std::string& path);
// "dir", "file" or "missing" for each path, so the page shows what was really chosen.
std::vector<std::string> PathKinds(const std::vector<std::string>& paths);
// `path` with its links resolved when it lies in the home folder ("" = the home folder).
Result<std::string> FolderInHome(const std::string& path);

}  // namespace drovelin
