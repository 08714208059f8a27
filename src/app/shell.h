// What the application needs from whichever front end runs it: events out, dialogs and window
// sizing in. The window, the browser bridge and the terminal each implement it.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/error.h"

namespace drovelin {

class Shell {
 public:
  virtual ~Shell() = default;
  // Delivers one named event with its one argument. Called from any thread; must not block long.
  virtual void Emit(const std::string& name, const nlohmann::json& arg) = 0;

  // Native dialogs; a shell without them says so.
  virtual Result<std::vector<std::string>> OpenFilesDialog(const std::string& title) {
    (void)title;
    return Errorf("dialogs are not available in this front end");
  }
  virtual Result<std::string> OpenFolderDialog(const std::string& title) {
    (void)title;
    return Errorf("dialogs are not available in this front end");
  }
  virtual void ResizeWindow(int width, int height) {
    (void)width;
    (void)height;
  }
};

}  // namespace drovelin
