/*
 * Builds the program's settings from a hand-edited JSON file and the values fixed at build time.
 * Load reads the file through loadFile, which passes the text to parseConfig, where comment lines
 * are stripped before decoding. Decoding is all or nothing: one known key with a value of the
 * wrong type discards the whole file. Load then writes the sample if no file exists, cleans up the
 * lists and fills in the built-in relay and collector.
 */
#include "app/config.h"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "app/paths.h"
#include "app/stdlog.h"
#include "core/error.h"
#include "core/file.h"
#include "core/strings.h"
#include "core/sys.h"
#include "platform/file.h"

#ifndef DROVELIN_DEFAULT_RELAY
#define DROVELIN_DEFAULT_RELAY ""
#endif

namespace drovelin {
namespace config {
namespace {

using Json = nlohmann::ordered_json;

// No collector is built in: log records leave the machine only when the user names one.
constexpr const char* kBuiltinCollector = "";
constexpr int kDirMode = 0755;
constexpr int kFileMode = 0644;

// Keys match without regard to case, as the hand-edited file may spell them either way.
// The two non-ASCII letters that fold onto ASCII ones ("ſ" to s, the Kelvin sign to k) count too.
std::string FoldKey(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    // substr stops at the end of the key, so looking two or three bytes ahead is fine on the last
    // character.
    if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      // The loop's own step adds one more, so both bytes of the letter are consumed; the
      // three-byte sign below needs two extra steps.
      ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      char c = key[i];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

// A list of strings; null leaves the list empty and a null item counts as "".
bool DecodeStrings(const Json& v, std::vector<std::string>& out) {
  // Starting empty matters when keys differ only in case: with "Relays" and then "relays" in one
  // file, the later list replaces the earlier one instead of extending it.
  out.clear();
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  for (const auto& item : v) {
    if (item.is_null()) {
      out.emplace_back();
    } else if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      return false;
    }
  }
  return true;
}

bool DecodeBool(const Json& v, bool& out) {
  // Null means "not set" and keeps the value already in `out`. The string "true" or the number 1
  // is refused.
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool DecodeString(const Json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// Keeps the first of equal entries, so the order of preference survives, and drops empty ones:
// ["a", "", "b", "a"] becomes ["a", "b"].
void Dedupe(std::vector<std::string>& list) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> kept;
  for (auto& s : list) {
    if (s.empty() || !seen.insert(s).second) continue;
    kept.push_back(std::move(s));
  }
  list = std::move(kept);
}

}  // namespace

// Only the part before the last colon is tested, or the whole text when there is no colon.
// "relay.invalid:8080" is a placeholder, "notinvalid:8080" is not.
bool IsPlaceholderRelay(std::string_view relay) {
  std::string_view host = relay.substr(0, relay.rfind(':'));
  return relay.empty() || host == "invalid" || host.ends_with(".invalid");
}

const Builtins& DefaultBuiltins() {
  // A build that names no real relay has none: a placeholder is never dialled nor shown.
  static const Builtins builtins = [] {
    std::string relay = DROVELIN_DEFAULT_RELAY;
    if (IsPlaceholderRelay(relay)) relay.clear();
    return Builtins{relay, kBuiltinCollector};
  }();
  return builtins;
}

// A "//" after a value on the same line is kept and makes the JSON parser reject the file.
// Newlines go between kept lines only, so "// a\n{\n}" becomes "{\n}".
std::string stripComments(std::string_view text) {
  std::string out;
  bool first = true;
  for (const auto& line : Split(text, '\n')) {
    if (HasPrefix(TrimSpace(line), "//")) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

std::optional<Config> parseConfig(std::string_view text) {
  Json doc = Json::parse(stripComments(text), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  Config cfg;
  // A file holding just null counts as valid and sets nothing.
  if (doc.is_null()) return cfg;
  if (!doc.is_object()) return std::nullopt;
  // Unknown keys are skipped, so they do not invalidate the file.
  for (const auto& [key, value] : doc.items()) {
    std::string name = FoldKey(key);
    bool ok = true;
    if (name == "relays") {
      ok = DecodeStrings(value, cfg.Relays);
    } else if (name == "extra_subnets") {
      ok = DecodeStrings(value, cfg.ExtraSubnets);
    } else if (name == "debug_collector") {
      ok = DecodeString(value, cfg.DebugCollector);
    } else if (name == "require_code_proof") {
      ok = DecodeBool(value, cfg.RequireCodeProof);
    }
    if (!ok) return std::nullopt;
  }
  return cfg;
}

std::optional<Config> loadFile(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text.ok()) return std::nullopt;
  return parseConfig(*text);
}

void ensureDefaultConfig(const std::string& folder) {
  IgnoreError(MakeDirs(folder, kDirMode), "a failure shows up when writing the file");
  std::string path = app::JoinPath(folder, kConfigFileName);
  platform::FileInfo info;
  // Only a definite "not found" leads to writing. After any other failure, such as denied access,
  // the file may exist and is left alone.
  if (platform::StatPath(path, info) == 0 || errno != ENOENT) return;
  // O_EXCL: a file that another instance wrote in the meantime is never replaced.
  std::string sample = SampleConfig(DefaultBuiltins().relay);
  auto file = OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, kFileMode);
  Error err = file.ok() ? WriteAll(file->fd(), sample.data(), sample.size(), path) : file.error();
  if (err) app::StdLog(Sprintf("创建默认配置文件失败: %s", err.message().c_str()));
}

Config Load() {
  return Load(HomeDir(), DefaultBuiltins());
}

Config Load(const std::string& home, const Builtins& builtins) {
  Config cfg;
  if (!home.empty()) {
    std::string folder = app::JoinPath(home, kConfigDirName);
    if (auto file = loadFile(app::JoinPath(folder, kConfigFileName))) {
      cfg.Relays = std::move(file->Relays);
      cfg.ExtraSubnets = std::move(file->ExtraSubnets);
      cfg.DebugCollector = std::move(file->DebugCollector);
      cfg.RequireCodeProof = file->RequireCodeProof;
    }
    // Runs after the read, so a freshly written sample takes effect at the next start. A file that
    // failed to decode still exists and is not overwritten.
    ensureDefaultConfig(folder);
  }
  Dedupe(cfg.Relays);
  Dedupe(cfg.ExtraSubnets);
  bool listed = false;
  for (const auto& r : cfg.Relays) listed = listed || r == builtins.relay;
  // The built-in relay goes last, as a fallback: ["a:1"] with built-in "b:2" gives ["a:1", "b:2"].
  // If the user listed it already, its place in the list stands.
  if (!listed && !builtins.relay.empty()) cfg.Relays.push_back(builtins.relay);
  if (cfg.DebugCollector.empty()) cfg.DebugCollector = builtins.collector;
  return cfg;
}

}  // namespace config

// `preferred` need not be configured. With Relays [a, b], preferring b gives [b, a] and preferring
// c gives [c, a, b].
std::vector<std::string> Config::RelayAddrs(const std::string& preferred) const {
  if (preferred.empty()) return Relays;
  std::vector<std::string> out{preferred};
  for (const auto& r : Relays) {
    if (r != preferred) out.push_back(r);
  }
  return out;
}

}  // namespace drovelin
