#include "shell/cli/cli_main.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

#include "app/app.h"
#include "app/desktop.h"
#include "shell/cli/terminal_shell.h"

namespace drovelin {
namespace {

// Ctrl-C and SIGTERM cancel the running flow instead of killing the process, so the other end
// learns that the transfer ended. A second signal while cancelling ends the process.
class SignalCanceller {
 public:
  explicit SignalCanceller(App& app) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this, &app] {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0 || stopping_) return;
      std::fputs("\nCancelling...\n", stderr);
      app.Cancel();
      app.StopDiscovery();
      if (sigwait(&set_, &sig) == 0 && !stopping_) _exit(130);
    });
  }
  ~SignalCanceller() {
    stopping_ = true;
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

 private:
  sigset_t set_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

OutputMode ModeFor(const CliArgs& args) {
  if (args.json) return OutputMode::kJson;
  return isatty(STDOUT_FILENO) ? OutputMode::kTerminal : OutputMode::kPlain;
}

int Report(const FlowOutcome& outcome) {
  if (outcome.success) return 0;
  std::fprintf(stderr, "%s\n", outcome.cancelled ? "Cancelled" : outcome.error.c_str());
  return 1;
}

// Waits for a nearby sender's invitation and asks before receiving.
int WaitForInvitation(App& app, TerminalShell& shell, const CliArgs& args) {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  Error start_error;
  bool busy = false;
  shell.SetInviteHandler([&](const nlohmann::json& invite) {
    {
      std::lock_guard lock(mu);
      if (busy || started) return;
      busy = true;
    }
    std::string alias = invite.value("alias", "Sender");
    std::string code = invite.value("code", "");
    std::printf("\nInvitation from %s: %lld files, %s. Accept? [y/N] ", alias.c_str(),
                (long long)invite.value("totalFiles", int64_t{0}),
                FormatSize(invite.value("totalSize", int64_t{0})).c_str());
    std::fflush(stdout);
    std::string answer;
    std::getline(std::cin, answer);
    bool accept = !code.empty() && (answer == "y" || answer == "Y" || answer == "yes");
    std::lock_guard lock(mu);
    busy = false;
    if (!accept) return;
    app.StopDiscovery();
    start_error = app.StartReceiveWithOptions(code, args.dir, invite.value("directAddr", ""));
    started = true;
    cv.notify_all();
  });
  if (Error err = app.StartDiscovery()) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  std::printf("Waiting for a nearby sender's invitation (Ctrl-C to stop)...\n");
  std::fflush(stdout);
  while (true) {
    {
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return started; })) break;
    }
    if (auto outcome = shell.WaitForOutcomeFor(std::chrono::milliseconds(0)))
      return Report(*outcome);
  }
  if (start_error) {
    std::fprintf(stderr, "%s\n", start_error.message().c_str());
    return 1;
  }
  return Report(shell.WaitForOutcome());
}

}  // namespace

int RunTransferCommand(const CliArgs& args, const Config& config) {
  auto shell = std::make_shared<TerminalShell>(ModeFor(args), stdout, stderr);
  App app(config, shell);
  SignalCanceller canceller(app);
  app.startup(Background());

  int status;
  if (args.command == CliCommand::kReceive && args.wait) {
    status = WaitForInvitation(app, *shell, args);
  } else {
    Error err = args.command == CliCommand::kSend
                    ? app.StartSend(args.paths)
                    : app.StartReceiveWithOptions(args.code, args.dir, args.addr);
    if (err) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      status = 1;
    } else {
      status = Report(shell->WaitForOutcome());
    }
  }
  app.shutdown();
  app.WaitIdle();
  return status;
}

}  // namespace drovelin
