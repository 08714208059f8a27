// The desktop window: a GTK 3 window with a WebKitGTK view showing the embedded page. The page
// reaches the program through `window.drovelin` (see frontend/README.md): calls run on worker
// threads so the window stays responsive (a call may open a native dialog), events from any
// thread are delivered on the window's thread.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/shell.h"

namespace drovelin {

// Runs one bound method by name; the same shape the browser shell takes.
using CallHandler =
    std::function<Result<nlohmann::json>(const std::string& method, const nlohmann::json& args)>;

// Environment variable naming a PNG file: the window saves a screenshot there once the page has
// loaded and one call has been answered, then closes. Used by smoke tests of the program.
inline constexpr const char* kSmokeEnv = "DROVELIN_GTK_SMOKE";

class GtkShell : public Shell {
 public:
  GtkShell();
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Whether a display can be opened (GTK is initialised on the way); without one the program
  // should offer the browser shell instead.
  static bool CanOpenWindow();

  // Opens the window and blocks in the GTK main loop until it is closed. `on_startup` runs
  // once the window exists, before the page loads; `on_shutdown` after the window has closed,
  // before the calls still running are waited for. Returns the process exit status:
  // 0 normally, 1 without a display or when the smoke screenshot failed.
  int Run(CallHandler handler, std::function<void()> on_startup, std::function<void()> on_shutdown);

  // Smoke mode without the environment variable (takes precedence over it).
  void SetSmokeScreenshot(std::string png_path);

  // Closes the window from any thread; Run then returns.
  void Close();
  // Runs `fn` on the window's thread (dropped once the window has closed).
  void Invoke(std::function<void()> fn);
  // Runs a script in the page, in order with events and call results, once the page is ready.
  void ExecuteScript(const std::string& script);

  void Emit(const std::string& name, const nlohmann::json& arg) override;
  void EmitText(const std::string& name, const std::string& json) override;
  // Several files; an empty list when the user cancels. Blocks the calling thread, so it must
  // not be called on the window's thread.
  Result<std::vector<std::string>> OpenMultipleFilesDialog(const std::string& title) override;
  // One folder; "" when the user cancels.
  Result<std::string> OpenDirectoryDialog(const std::string& title) override;
  void SetWindowSize(int width, int height) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace drovelin
