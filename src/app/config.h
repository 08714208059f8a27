// The user's configuration: relay servers, extra subnets for LAN discovery and the debug log
// collector, read once at start from ~/.drovelin/config.json (JSON with whole-line comments).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovelin {

struct Config {
  std::vector<std::string> Relays;        // "relays": "host:port", in order of preference
  std::vector<std::string> ExtraSubnets;  // "extra_subnets": "192.168.1" style prefixes
  std::string DebugCollector;             // "debug_collector": host without port, "" = none
  // "require_code_proof": refuse every peer that did not prove the pairing code, older
  // programs speaking only "bep/1.0" included. Off by default, so they keep working.
  bool RequireCodeProof = false;

  // `preferred` first, then every other relay in order; with "" the list itself.
  std::vector<std::string> RelayAddrs(const std::string& preferred) const;
};

namespace config {

// Values fixed when the program is built.
struct Builtins {
  std::string relay;      // always in the relay list
  std::string collector;  // used when the file names none; "" means no collector
};
const Builtins& DefaultBuiltins();
// True for "" and for a host under the reserved ".invalid" domain, which can never resolve:
// such a built-in relay stands for "none configured".
bool IsPlaceholderRelay(std::string_view relay);

inline constexpr const char* kConfigDirName = ".drovelin";
inline constexpr const char* kConfigFileName = "config.json";

// Reads the file under the user's home folder and writes the sample when it is missing.
// Never fails: any problem leaves the built-in values in force.
Config Load();
// The same with an explicit home folder ("" = unknown) and built-in values.
Config Load(const std::string& home, const Builtins& builtins);

// The decoded file, or nothing when it cannot be read or decoded.
std::optional<Config> loadFile(const std::string& path);
// Decodes the text of a configuration file (comments allowed).
std::optional<Config> parseConfig(std::string_view text);
// Drops lines whose first non-blank characters are "//"; other lines stay untouched.
std::string stripComments(std::string_view text);
// Writes the commented sample into `folder` unless a config.json is already there.
void ensureDefaultConfig(const std::string& folder);
// The sample file, naming `builtin_relay` as the fallback relay.
std::string SampleConfig(const std::string& builtin_relay);

}  // namespace config
}  // namespace drovelin
