#include "shell/cli/cli_main.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "app/app.h"
#include "app/desktop.h"
#include "core/channel.h"
#include "platform/console.h"
#include "platform/stop_signals.h"
#include "shell/cli/terminal_shell.h"

namespace drovelin {
namespace {

constexpr size_t kPendingInvites = 8;
constexpr int kStdinPollMs = 200;
constexpr size_t kAnswerMax = 256;

// One line of standard input, read a byte at a time straight from the descriptor so that no
// buffer holds back the next answer. Nothing at end of input, on a read error, or once `stop`
// says so (checked while nothing arrives).
std::optional<std::string> ReadAnswer(const std::function<bool()>& stop) {
  std::string line;
  while (true) {
    platform::InputWait ready = platform::WaitForInput(kStdinPollMs);
    if (ready == platform::InputWait::kFailed) return std::nullopt;
    if (ready == platform::InputWait::kNothingYet) {
      if (stop && stop()) return std::nullopt;
      continue;
    }
    char c;
    ssize_t n = platform::ReadInput(&c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    if (line.size() < kAnswerMax) line += c;
  }
}

bool IsYes(std::string answer) {
  while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' ')) answer.pop_back();
  for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return answer == "y" || answer == "yes";
}

// Ctrl-C and SIGTERM cancel the running flow instead of killing the process, so the other end
// learns that the transfer ended. A second signal while cancelling ends the process.
class SignalCanceller {
 public:
  explicit SignalCanceller(App& app) {
    thread_ = std::thread([this, &app] {
      if (signals_.Wait() == 0) return;
      std::fputs("\nCancelling...\n", stderr);
      interrupted_ = true;
      IgnoreError(app.Cancel(), "nothing running is nothing to cancel");
      app.StopDiscovery();
      if (signals_.Wait() != 0) std::_Exit(130);
    });
  }
  // Ctrl-C arrived; a flow that was running reports its own end.
  bool Interrupted() const { return interrupted_; }

  ~SignalCanceller() {
    signals_.Close();
    thread_.join();
  }

 private:
  platform::StopSignals signals_;
  std::atomic<bool> interrupted_{false};
  std::thread thread_;
};

// Offers the send to the first nearby receiver that waits with `receive --wait` (or only to the
// one with the given name). The receiving user still has to accept.
class Inviter {
 public:
  Inviter(App& app, std::string alias) : app_(app), alias_(std::move(alias)) {}
  ~Inviter() {
    if (thread_.joinable()) thread_.join();
  }

  void OnDeviceFound(const nlohmann::json& device) {
    std::string alias = device.value("alias", "");
    std::string fingerprint = device.value("fingerprint", "");
    if (fingerprint.empty() || (!alias_.empty() && alias != alias_)) return;
    if (invited_.exchange(true)) return;
    // Not on the discovery thread that reports the device: the invitation goes through it.
    thread_ = std::thread([this, alias, fingerprint] {
      std::fprintf(stderr, "Inviting %s...\n", alias.c_str());
      if (Error err = app_.SendInvite(fingerprint)) {
        std::fprintf(stderr, "Invitation failed: %s\n", err.message().c_str());
      }
    });
  }

 private:
  App& app_;
  std::string alias_;
  std::atomic<bool> invited_{false};
  std::thread thread_;
};

// With --verify: asks on the terminal whether the other device shows the same code and gives
// the answer to the waiting flow. Off the thread that emitted the request, so that a cancel
// still reaches the flow while the question is open.
class CodeConfirmer {
 public:
  explicit CodeConfirmer(App& app) : app_(app) {}
  ~CodeConfirmer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  void OnRequest(const std::string& code) {
    if (asking_.exchange(true)) return;  // one connection per flow, one question
    thread_ = std::thread([this, code] {
      std::fprintf(stderr, "Does the other device show the verification code %s? [y/N] ",
                   code.c_str());
      std::fflush(stderr);
      auto answer = ReadAnswer([this] { return stop_.load(); });
      if (stop_) return;
      // Typed answers end their own line; piped ones and the end of input do not.
      if (!answer || !platform::IsTerminal(platform::Stream::kInput)) std::fputs("\n", stderr);
      IgnoreError(app_.ConfirmVerificationCode(answer && IsYes(*answer)),
                  "an answer after the wait ended has nobody to go to");
    });
  }

 private:
  App& app_;
  std::atomic<bool> asking_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

OutputMode ModeFor(const CliArgs& args) {
  if (args.json) return OutputMode::kJson;
  return platform::IsTerminal(platform::Stream::kOutput) ? OutputMode::kTerminal
                                                         : OutputMode::kPlain;
}

int Report(const FlowOutcome& outcome, bool verbose) {
  if (outcome.success) return 0;
  std::fprintf(stderr, "%s\n", outcome.cancelled ? "Cancelled" : outcome.error.c_str());
  if (verbose && !outcome.details.empty() && outcome.details != outcome.error) {
    std::fprintf(stderr, "Details: %s\n", outcome.details.c_str());
  }
  return 1;
}

// The paths plus the text, stored in a temporary file the way the window does it.
Error StartSend(App& app, const CliArgs& args) {
  std::vector<std::string> paths = args.paths;
  if (!args.text.empty()) {
    auto saved = SaveTextToTemp(args.text);
    if (!saved.ok()) return saved.error();
    paths.push_back(*saved);
  }
  return app.StartSend(paths);
}

// Asks the user about one invitation on the terminal.
bool AskToAccept(const nlohmann::json& invite) {
  std::printf("\nInvitation from %s: %lld files, %s. Accept? [y/N] ",
              invite.value("alias", "Sender").c_str(),
              (long long)invite.value("totalFiles", int64_t{0}),
              FormatSize(invite.value("totalSize", int64_t{0})).c_str());
  std::fflush(stdout);
  auto answer = ReadAnswer(nullptr);
  return answer && IsYes(*answer);
}

// Waits for a nearby sender's invitation and asks before receiving. The discovery thread only
// hands invitations over: asking and stopping discovery happen here, off that thread.
int WaitForInvitation(App& app, TerminalShell& shell, const SignalCanceller& canceller,
                      const CliArgs& args) {
  Channel<nlohmann::json> invites(kPendingInvites);
  shell.SetInviteHandler([invites](const nlohmann::json& invite) mutable {
    invites.TrySend(invite);  // a sender repeats its invitation; extra copies may be dropped
  });
  if (Error err = app.StartDiscovery()) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  std::printf("Waiting for a nearby sender's invitation (Ctrl-C to stop)...\n");
  std::fflush(stdout);
  while (true) {
    if (auto outcome = shell.WaitForOutcomeFor(std::chrono::milliseconds(0))) {
      return Report(*outcome, args.verbose);
    }
    if (canceller.Interrupted()) {
      FlowOutcome stopped;
      stopped.cancelled = true;
      return Report(stopped, args.verbose);
    }
    auto invite = invites.RecvFor(std::chrono::milliseconds(200));
    if (!invite) continue;
    std::string code = invite->value("code", "");
    // Copies of one invitation are dropped by the discovery service.
    if (code.empty()) continue;
    if (!AskToAccept(*invite)) {
      // The sender learns of the "no"; a new invitation from it is asked about again.
      if (Error err = app.DeclineInvite(code)) {
        std::fprintf(stderr, "Could not tell the sender: %s\n", err.message().c_str());
      }
      continue;
    }
    app.StopDiscovery();
    if (Error err = app.StartReceiveWithOptions(code, args.dir, invite->value("directAddr", ""))) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      return 1;
    }
    return Report(shell.WaitForOutcome(), args.verbose);
  }
}

}  // namespace

int RunTransferCommand(const CliArgs& args, const Config& config) {
  auto shell = std::make_shared<TerminalShell>(ModeFor(args), stdout);
  Config effective = config;
  if (args.strict) effective.RequireCodeProof = true;
  App app(effective, shell);
  SignalCanceller canceller(app);
  app.startup(Background());
  app.SetVerifyBeforeTransfer(args.verify);
  CodeConfirmer confirmer(app);
  shell->SetVerificationHandler([&](const std::string& code) { confirmer.OnRequest(code); });

  std::optional<Inviter> inviter;
  if (args.invite) {
    inviter.emplace(app, args.invite_alias);
    shell->SetDeviceFoundHandler([&](const nlohmann::json& d) { inviter->OnDeviceFound(d); });
  }

  int status;
  if (args.command == CliCommand::kReceive && args.wait) {
    status = WaitForInvitation(app, *shell, canceller, args);
  } else {
    Error err = args.command == CliCommand::kSend
                    ? StartSend(app, args)
                    : app.StartReceiveWithOptions(args.code, args.dir, args.addr);
    if (err) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      status = 1;
    } else {
      status = Report(shell->WaitForOutcome(), args.verbose);
    }
  }
  app.shutdown();
  app.WaitIdle();
  return status;
}

}  // namespace drovelin
