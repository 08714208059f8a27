// What the application needs from whichever front end runs it: events out, and the native
// dialogs and window sizing of DesktopShell. The window, the browser bridge and the terminal
// each implement it.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/desktop.h"
#include "core/error.h"

namespace drovelin {

class Shell : public DesktopShell {
 public:
  // Delivers one named event with its one argument. Called from any thread; must not block long.
  virtual void Emit(const std::string& name, const nlohmann::json& arg) = 0;
  // The same for an argument that is JSON text already (the many per-file events). Front ends
  // that only pass the text on override this and skip the decoding.
  virtual void EmitText(const std::string& name, const std::string& json) {
    Emit(name, nlohmann::json::parse(json, nullptr, false));
  }

  // Front ends without native dialogs say so; the page then offers its own file browser.
  Result<std::vector<std::string>> OpenMultipleFilesDialog(const std::string&) override {
    return Errorf("native dialogs are not available in this front end");
  }
  Result<std::string> OpenDirectoryDialog(const std::string&) override {
    return Errorf("native dialogs are not available in this front end");
  }
  void SetWindowSize(int, int) override {}
};

}  // namespace drovelin
