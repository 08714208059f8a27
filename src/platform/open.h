// Opening a folder or file with the desktop's own handler (xdg-open; the shell's "open" verb).
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace drovelin::platform {

Error openFileWithDefaultApp(const std::string& path);
// Opens a folder and waits a few seconds for the opener, so that a missing file manager is
// reported instead of failing silently.
Error openFolderAndWait(const std::string& path);
// The command line that opens `path`: the opener program and the path as one argument.
std::vector<std::string> openCommandArgs(const std::string& path);

}  // namespace drovelin::platform
