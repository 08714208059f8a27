// Program entry: the window by default (the browser page without a display), or one of the
// terminal subcommands.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/entry.h"
#include "app/singleton.h"
#include "core/sys.h"
#include "main/id_command.h"
#include "platform/console.h"
#include "platform/open.h"
#include "platform/paths.h"
#include "platform/stop_signals.h"
#include "shell/browser/browser_shell.h"
#include "shell/cli/cli_args.h"
#include "shell/cli/cli_main.h"
#ifdef DROVELIN_HAVE_GTK
#include "shell/gtk/gtk_shell.h"
#endif

namespace drovelin {
namespace {

CallHandler HandlerFor(App& app) {
  return [&app](const std::string& method, const nlohmann::json& args) {
    return app.Call(method, args);
  };
}

// Windows has no window shell: there the page opens in the user's default browser.
constexpr bool kPageInUsersBrowser = platform::kIsWindows;

// Serves the page on 127.0.0.1 until Ctrl-C or SIGTERM; with `open_page` the default browser
// shows it.
int RunBrowser(const Config& config, int port, bool open_page) {
  platform::StopSignals signals;
  auto shell = std::make_shared<BrowserShell>();
  App app(config, shell);
  if (Error err = shell->Start(HandlerFor(app), port)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  app.startup(Background());
  std::printf("Drovelin is ready: open %s\n", shell->Url().c_str());
  std::fflush(stdout);
  if (open_page) {
    if (Error err = platform::openFileWithDefaultApp(shell->Url())) {
      std::fprintf(stderr, "The browser could not be opened (%s); open the address above.\n",
                   err.message().c_str());
    }
  }
  signals.Wait();
  app.shutdown();
  shell->Stop();
  app.WaitIdle();
  return 0;
}

[[maybe_unused]] bool HasDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wayland && *wayland);
}

#ifdef DROVELIN_WINDOW_PROGRAM
// Hands the window over to the program built with the window shell, installed next to this one.
// Returns only when it cannot be started.
void ExecWindowProgram(char** argv) {
  std::string self = SelfExecutablePath();
  if (self.empty()) return;
  std::string window = self.substr(0, self.rfind('/') + 1) + DROVELIN_WINDOW_PROGRAM;
  if (access(window.c_str(), X_OK) != 0) return;
  argv[0] = window.data();
  execv(window.c_str(), argv);
}
#endif

int RunWindowOrBrowser(const Config& config, const CliArgs& args) {
  singleton::LockOrExit();
  int status = 0;
#ifdef DROVELIN_HAVE_GTK
  if (args.command == CliCommand::kWindow && HasDisplay() && GtkShell::CanOpenWindow()) {
    auto shell = std::make_shared<GtkShell>();
    App app(config, shell);
    status = shell->Run(
        HandlerFor(app), [&app] { app.startup(Background()); }, [&app] { app.shutdown(); });
    app.WaitIdle();
    singleton::Unlock();
    return status;
  }
#endif
  status =
      RunBrowser(config, args.port, kPageInUsersBrowser && args.command == CliCommand::kWindow);
  singleton::Unlock();
  return status;
}

}  // namespace
}  // namespace drovelin

int main(int argc, char** argv) {
  using namespace drovelin;
  platform::PrepareProcess();
  CliArgs args = ParseArgs(platform::ProgramArguments(argc, argv));
  switch (args.command) {
    case CliCommand::kVersion:
      std::printf("drovelin %s\n", DROVELIN_VERSION);
      return 0;
    case CliCommand::kHelp:
      std::fputs(UsageText().c_str(), stdout);
      return 0;
    case CliCommand::kError:
      std::fprintf(stderr, "drovelin: %s\n%s", args.error.c_str(), UsageText().c_str());
      return 1;
    case CliCommand::kId:
      return RunIdCommand();
    default:
      break;
  }
#ifdef DROVELIN_WINDOW_PROGRAM
  if (args.command == CliCommand::kWindow && HasDisplay()) ExecWindowProgram(argv);
#endif
  Config config = InitProgram();
  if (args.command == CliCommand::kSend || args.command == CliCommand::kReceive) {
    return RunTransferCommand(args, config);
  }
  return RunWindowOrBrowser(config, args);
}
