/*
 * Starts and cancels file transfers for a user interface and reports on them through named events
 * to a Shell. StartSend and StartReceiveWithOptions claim a slot under mu_, then run a flow object
 * on its own thread; endSend and endReceive give the slot back. Cancel frees both slots at once,
 * while an old flow may still be winding down, so each session carries a generation number that
 * tells a late flow whether the slot is still its own.
 */
#include "app/app.h"

#include "app/debuglog.h"
#include "app/desktop.h"
#include "app/network_check.h"
#include "app/receive_flow.h"
#include "app/send_flow.h"
#include "core/strings.h"
#include "core/sys.h"
#include "discovery/local_discovery.h"
#include "transfer/receiver.h"
#include "transfer/sender.h"

namespace drovelin {

App::App(Config config, std::shared_ptr<Shell> shell)
    : config_(std::move(config)),
      shell_(std::move(shell)),
      ctx_(Background()),
      picker_([this](const std::string& name, const nlohmann::json& arg) { emit(name, arg); }) {
  // Delivers what emitAsync queued, in a thread of its own, so the caller does not wait for the
  // shell. The loop ends when Recv yields nothing more.
  event_thread_ = std::jthread([this] {
    while (auto ev = events_.Recv()) emit(ev->name, ev->arg);
  });
}

// The order matters: Cancel tells running flows to stop, WaitIdle joins their threads, and only
// then is the event queue closed, so flows can still queue events while they end.
App::~App() {
  IgnoreError(Cancel(), "teardown: nobody is left to tell");
  StopDiscovery();
  WaitIdle();
  events_.Close();
}

void App::emitAsync(const std::string& name, nlohmann::json arg) {
  events_.Send({name, std::move(arg)});
}

void App::startup(ContextPtr ctx) {
  ctx_ = ctx ? ctx : Background();
  IgnoreError(debuglog::Start(GetLocalHostname(), config_.DebugCollector),
              "starting only queues records for a background sender; it cannot fail");
  debuglog::Log("GUI 启动");
}

void App::shutdown() {
  debuglog::Stop();
  StopDiscovery();
  IgnoreError(Cancel(), "shutting down: the flows report their own end");
  picker_.Kill();
}

// Without a shell, events are dropped.
void App::emit(const std::string& name, const nlohmann::json& arg) {
  if (shell_) shell_->Emit(name, arg);
}

void App::emitText(const std::string& name, const std::string& json) {
  if (shell_) shell_->EmitText(name, json);
}

void App::logLine(const std::string& message, int level) {
  emit("log", {{"level", level}, {"message", message}});
}

void App::startTask(std::function<void()> fn) {
  std::lock_guard lock(tasks_mu_);
  tasks_.emplace_back(std::move(fn));
}

void App::WaitIdle() {
  while (true) {
    std::vector<std::jthread> tasks;
    {
      // The list is swapped out under the lock and joined outside it, because a running task may
      // call startTask, which needs the same lock. The outer loop then picks up tasks added in the
      // meantime.
      std::lock_guard lock(tasks_mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    for (auto& t : tasks) {
      // A thread cannot join itself, so the caller's own task is passed over.
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
  }
  picker_.WaitForAsync();
}

Error App::StartSend(const std::vector<std::string>& paths) {
  auto [ctx, cancel] = WithCancel(Background());
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    // Checks and claim happen under one lock, so two calls at the same moment cannot both start a
    // send.
    if (sending_) return Errorf("send session already in progress");
    if (paths.empty()) return Errorf("no files selected");
    sending_ = true;
    generation = ++send_generation_;
    cancel_ = cancel;
    // Owner and generation record whose cancel function is stored, so that a flow which ends
    // clears only its own.
    cancel_owner_ = Direction::kSend;
    cancel_generation_ = generation;
  }
  // Everything is captured by value since the task outlives this call.
  startTask(
      [this, generation, ctx = ctx, paths] { SendFlow(*this, generation, ctx, paths).Run(); });
  return {};
}

Error App::StartSendMultiple(const std::string& json_paths) {
  // With exceptions turned off, bad input comes back as a discarded value.
  nlohmann::json parsed = nlohmann::json::parse(json_paths, nullptr, false);
  if (parsed.is_discarded()) return Errorf("invalid JSON: cannot decode the list of paths");
  if (!parsed.is_array()) return Errorf("invalid JSON: expected a list of paths");
  std::vector<std::string> paths;
  for (const auto& item : parsed) {
    if (!item.is_string()) return Errorf("invalid JSON: expected a list of paths");
    std::string path = item.get<std::string>();
    // Blank entries are dropped but others keep their spaces: ["/a ", " "] becomes ["/a "]. If
    // nothing is left, StartSend rejects the empty list.
    if (!TrimSpace(path).empty()) paths.push_back(path);
  }
  return StartSend(paths);
}

Error App::StartReceive(const std::string& code, const std::string& save_dir) {
  return StartReceiveWithOptions(code, save_dir, "");
}

Error App::StartReceiveWithOptions(const std::string& code, const std::string& save_dir,
                                   const std::string& direct_addr) {
  auto [ctx, cancel] = WithCancel(Background());
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    if (receiving_) return Errorf("receive session already in progress");
    if (code.empty()) return Errorf("pairing code is required");
    receiving_ = true;
    generation = ++receive_generation_;
    cancel_ = cancel;
    cancel_owner_ = Direction::kReceive;
    cancel_generation_ = generation;
  }
  std::string dir = save_dir.empty() ? GetDownloadsDir() : save_dir;
  startTask([this, generation, ctx = ctx, code, dir, direct_addr] {
    ReceiveFlow(*this, generation, ctx, code, dir, direct_addr).Run();
  });
  return {};
}

// Safe to repeat: with nothing running it only sets the flags to false again. Both directions are
// stopped, whichever owns the stored cancel function.
Error App::Cancel() {
  std::lock_guard lock(mu_);
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
    cancel_owner_ = Direction::kNone;
  }
  if (sender_) {
    IgnoreError(sender_->Close(), "a cancelled send reports its end through its own flow");
    sender_.reset();
  }
  if (receiver_) {
    IgnoreError(receiver_->Close(), "a cancelled receive reports its end through its own flow");
    receiver_.reset();
  }
  sending_ = false;
  receiving_ = false;
  return {};
}

void App::reportFailure(const Context& ctx, const Error& err, const std::string& text,
                        bool reached_peer, const char* cancelled_line, const char* failed_prefix) {
  // Once the context is done, the error is taken as a result of the cancellation: the shell gets
  // the state "cancelled" and no transferResult.
  if (ctx.Done()) {
    debuglog::Log(cancelled_line);
    emit("state", "cancelled");
    return;
  }
  debuglog::Log(failed_prefix + err.message());
  emit("transferResult", {{"success", false},
                          // Only a peer that had connected and told us it cancelled.
                          {"peerCancelled", reached_peer && err.Is(ErrKind::kPeerCancelled)},
                          {"reachedPeer", reached_peer},
                          {"error", text},
                          {"details", err.message()}});
}

// Say send 1 is cancelled and send 2 starts: a late endSend(1) finds send_generation_ at 2 and
// returns. Otherwise it would clear sending_ and drop the sender of send 2.
void App::endSend(uint64_t generation) {
  std::lock_guard lock(mu_);
  // After a Cancel a newer send may already own these fields.
  if (generation != send_generation_) return;
  sending_ = false;
  sender_.reset();
  // A receive may have stored its own cancel function since, and that one must stay.
  if (cancel_owner_ == Direction::kSend && cancel_generation_ == generation) {
    cancel_ = nullptr;
    cancel_owner_ = Direction::kNone;
  }
}

// Mirrors endSend for the receiving side, with its own generation counter.
void App::endReceive(uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation != receive_generation_) return;
  receiving_ = false;
  receiver_.reset();
  if (cancel_owner_ == Direction::kReceive && cancel_generation_ == generation) {
    cancel_ = nullptr;
    cancel_owner_ = Direction::kNone;
  }
}

}  // namespace drovelin
