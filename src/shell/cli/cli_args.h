// The command line of `drovelin`.
#pragma once

#include <string>
#include <vector>

namespace drovelin {

enum class CliCommand { kWindow, kBrowser, kSend, kReceive, kId, kVersion, kHelp, kError };

struct CliArgs {
  CliCommand command = CliCommand::kWindow;
  std::vector<std::string> paths;  // send
  std::string text;                // send --text: sent as a text file
  std::string code;                // receive
  std::string dir;                 // receive --dir
  std::string addr;                // receive --addr
  bool wait = false;               // receive --wait: accept an invitation instead of a code
  bool invite = false;             // send --invite[=NAME]: invite a nearby waiting receiver
  std::string invite_alias;        // "" = the first receiver found
  bool json = false;               // one JSON object per event on standard output
  bool verify = false;             // --verify: wait until the user confirms the code
  bool strict = false;             // --strict: only a peer that proved the pairing code
  bool verbose = false;            // --verbose: a failure's full error text after its summary
  int port = 0;                    // --browser --port
  std::string error;               // kError: one line for the user
};

CliArgs ParseArgs(const std::vector<std::string>& args);
std::string UsageText();

}  // namespace drovelin
