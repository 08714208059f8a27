/*
 * Turns the argument list, without the program name, into one CliArgs value. The first word picks
 * the command; send and receive then walk the remaining words with their own parsers, sharing
 * TakeValue for options that have a value. The first mistake ends the parsing with an error
 * command that holds the message, so nothing is printed and the program is not ended here. Apart
 * from looking up whether the paths to send exist, the parsers work on the strings alone.
 */
#include "shell/cli/cli_args.h"

#include <cstdlib>
#include <cstring>

#include "core/strings.h"
#include "discovery/pairing_code.h"
#include "platform/file.h"

namespace drovelin {
namespace {

CliArgs Only(CliCommand command) {
  CliArgs a;
  a.command = command;
  return a;
}

CliArgs Fail(std::string message) {
  CliArgs a;
  a.command = CliCommand::kError;
  a.error = std::move(message);
  return a;
}

// Takes the value of an option that needs one: "--dir D" or "--dir=D".
bool TakeValue(const std::vector<std::string>& args, size_t& i, const std::string& name,
               std::string& out, std::string& error) {
  // True means the option was recognised, even when its value is missing, so callers must look at
  // error before using out. For {"send", "--text", "hi", "a.txt"} it stores "hi" and moves i from
  // 1 to 2, and the loop goes on at "a.txt". The next word is taken whatever it looks like, even
  // "--json".
  const std::string& arg = args[i];
  if (arg == name) {
    if (i + 1 >= args.size()) {
      error = name + " needs a value";
      return true;
    }
    out = args[++i];
    return true;
  }
  if (HasPrefix(arg, name + "=")) {
    out = arg.substr(name.size() + 1);
    return true;
  }
  return false;
}

// The "=" is part of the prefix because the name is optional: in "--invite laptop" the second word
// is a path to send.
constexpr const char* kInviteNamed = "--invite=";

CliArgs ParseSend(const std::vector<std::string>& args) {
  CliArgs a;
  a.command = CliCommand::kSend;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string error;
    if (args[i] == "--json") {
      a.json = true;
    } else if (args[i] == "--verbose") {
      a.verbose = true;
    } else if (args[i] == "--strict") {
      a.strict = true;
    } else if (TakeValue(args, i, "--text", a.text, error)) {
      if (!error.empty()) return Fail("send: " + error);
      // Catches "--text=" and an empty quoted word, which the test after the loop could not tell
      // from no text at all.
      if (a.text.empty()) return Fail("send: --text needs a text");
    } else if (args[i] == "--verify") {
      a.verify = true;
    } else if (args[i] == "--invite") {
      a.invite = true;
    } else if (HasPrefix(args[i], kInviteNamed)) {
      a.invite = true;
      a.invite_alias = args[i].substr(std::strlen(kInviteNamed));
      if (a.invite_alias.empty()) return Fail("send: --invite= needs a device name");
    } else if (HasPrefix(args[i], "--") && args[i] != "--") {
      return Fail("unknown option " + args[i]);
    } else {
      a.paths.push_back(args[i]);
    }
  }
  if (a.paths.empty() && a.text.empty()) return Fail("send: no files given");
  // The check happens while parsing, so one missing path refuses the whole command, including the
  // paths that exist.
  for (const auto& p : a.paths) {
    platform::FileInfo info;
    if (platform::StatPath(p, info) != 0) return Fail("send: " + p + ": no such file or directory");
  }
  return a;
}

CliArgs ParseReceive(const std::vector<std::string>& args) {
  CliArgs a;
  a.command = CliCommand::kReceive;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string error;
    if (args[i] == "--json") {
      a.json = true;
    } else if (args[i] == "--verbose") {
      a.verbose = true;
    } else if (args[i] == "--strict") {
      a.strict = true;
    } else if (args[i] == "--wait") {
      a.wait = true;
    } else if (args[i] == "--verify") {
      a.verify = true;
    } else if (TakeValue(args, i, "--dir", a.dir, error) ||
               TakeValue(args, i, "--addr", a.addr, error)) {
      // A missing value for --dir also returns true, so --addr is not tried and the error is
      // reported here instead of as an unknown option.
      if (!error.empty()) return Fail("receive: " + error);
    } else if (HasPrefix(args[i], "-")) {
      return Fail("unknown option " + args[i]);
    } else if (a.code.empty()) {
      a.code = args[i];
    } else {
      return Fail("receive: more than one pairing code given");
    }
  }
  if (a.wait && !a.code.empty()) return Fail("receive: give a pairing code or --wait, not both");
  // A code that was left out is tested here as an empty string; with --wait there is none to test.
  if (!a.wait && !localcode::IsValid(a.code)) {
    return Fail("receive: the pairing code must be six digits");
  }
  return a;
}

}  // namespace

CliArgs ParseArgs(const std::vector<std::string>& args) {
  // No words at all give the default CliArgs; the check also has to come before args[0] is read.
  if (args.empty()) return {};
  const std::string& first = args[0];
  if (first == "--version" || first == "version") return Only(CliCommand::kVersion);
  if (first == "--help" || first == "-h" || first == "help") return Only(CliCommand::kHelp);
  if (first == "id") {
    if (args.size() > 1) return Fail("id takes no arguments");
    return Only(CliCommand::kId);
  }
  if (first == "send") return ParseSend(args);
  if (first == "receive") return ParseReceive(args);
  if (first == "--browser") {
    CliArgs a;
    a.command = CliCommand::kBrowser;
    for (size_t i = 1; i < args.size(); ++i) {
      std::string port, error;
      if (TakeValue(args, i, "--port", port, error) && error.empty()) {
        a.port = std::atoi(port.c_str());
        // atoi gives 0 for text without leading digits, so "abc" is refused by the same test as 0.
        if (a.port <= 0 || a.port > 65535) return Fail("--port needs a number from 1 to 65535");
      } else {
        // Reached in two cases: a word other than --port leaves error empty and is called unknown,
        // while "--port" as the last word has set error to "--port needs a value".
        return Fail(error.empty() ? "unknown option " + args[i] : error);
      }
    }
    return a;
  }
  return Fail("unknown command " + first);
}

std::string UsageText() {
  return "usage:\n"
         "  drovelin                          open the window (the browser page without a "
         "display)\n"
         "  drovelin --browser [--port N]     serve the page on 127.0.0.1 and print its address\n"
         "  drovelin send [--json] [--verify] [--strict] [--verbose] [--invite[=NAME]]\n"
         "                [--text TEXT] PATH...\n"
         "                                    send files and folders (and a text as a .txt\n"
         "                                    file); shows the pairing code;\n"
         "                                    --invite offers them to a nearby receiver waiting\n"
         "                                    with `receive --wait` (NAME: only that device)\n"
         "  drovelin receive [--json] [--verify] [--strict] [--verbose] CODE [--dir DIR]\n"
         "                [--addr HOST[:PORT]]\n"
         "                                    receive the files of the sender with this code\n"
         "  drovelin receive --wait [--verify] [--strict] [--dir DIR]\n"
         "                                    wait for a nearby sender's invitation\n"
         "  Both ends print the same verification code once connected; a different code on\n"
         "  the other device means someone is in between. --verify waits, before any file\n"
         "  moves, until you answer y (the codes match) on standard input.\n"
         "  --strict refuses a peer that did not prove the pairing code (also an older\n"
         "  program); the config key \"require_code_proof\": true does the same.\n"
         "  A failure is told in one short line; --verbose adds the full error text.\n"
         "  drovelin id                       print this device's ID\n"
         "  drovelin --version | --help\n";
}

}  // namespace drovelin
