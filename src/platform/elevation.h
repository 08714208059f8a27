// Running a system tool without a window, and asking the user to let one run as administrator.
// Only Windows has the elevation prompt; elsewhere StartElevated reports that it is not available.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace drovelin::platform {

// Runs argv[0] (looked up in the system's search path) hidden and waits for it, without a shell;
// what it writes to its standard output and error is appended to `output`. Returns its exit
// status.
Result<int> RunHidden(const std::vector<std::string>& argv, std::string* output);

// Asks the user, through the system's elevation prompt, to let `file` run with `parameters` as
// administrator. Returns once the program was started (or the user said no).
Error StartElevated(const std::string& file, const std::string& parameters);

}  // namespace drovelin::platform
