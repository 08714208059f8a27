// The terminal front end: `drovelin send` and `drovelin receive` on the same App and events
// as the window.
#pragma once

#include "app/config.h"
#include "shell/cli/cli_args.h"

namespace drovelin {

// Runs a send or a receive to its end; returns the process exit status.
int RunTransferCommand(const CliArgs& args, const Config& config);

}  // namespace drovelin
