/*
 * Checks how the JSON settings file in a home folder is combined with built-in values. Load tests
 * mostly write a file into a fresh temporary home, run config::Load and compare the returned
 * Config field by field, while others call the parser, the comment stripper, the sample text and
 * the placeholder check directly. Load normally gets the home folder as an argument here, so just
 * the test of the overload without arguments has to change HOME.
 */
#include "app/config.h"

#include <gtest/gtest.h>
#include <filesystem>

#include "app/scoped_env.h"
#include "support/temp_dir.h"

namespace drovelin {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using Strings = std::vector<std::string>;

// The fields are the relay and then the debug collector. Load lists this relay although its host
// ends in .invalid: a relay handed in by the caller is taken as given, and it is DefaultBuiltins
// that turns a placeholder into an empty string.
const config::Builtins kBuiltins{"builtin.invalid:8080", "192.0.2.9"};
constexpr const char* kBuiltin = "builtin.invalid:8080";

// Spelled out here instead of taken from the code under test, so a change of the file's location
// makes these tests fail.
std::filesystem::path ConfigPath(const TempDir& home) {
  return home / ".drovelin" / "config.json";
}

TEST(Config, LoadsTheFileWithTheBuiltinRules) {
  struct Case {
    const char* name;
    std::string file;
    Strings relays, subnets;
    std::string collector;
  } cases[] = {
      {"builtin listed first keeps its place",
       R"({"relays": ["builtin.invalid:8080", "10.0.0.1:8080"]})",
       {kBuiltin, "10.0.0.1:8080"},
       {},
       "192.0.2.9"},
      {"builtin appended last",
       R"({"relays": ["10.0.0.1:8080"]})",
       {"10.0.0.1:8080", kBuiltin},
       {},
       "192.0.2.9"},
      {"empty and repeated relays removed",
       R"({"relays": ["a:1", "", "b:2", "a:1", null]})",
       {"a:1", "b:2", kBuiltin},
       {},
       "192.0.2.9"},
      {"no trimming or case folding in dedupe",
       R"({"relays": ["a:1", " a:1", "A:1"]})",
       {"a:1", " a:1", "A:1", kBuiltin},
       {},
       "192.0.2.9"},
      {"subnets deduped",
       R"({"extra_subnets": ["10.1.2", "", "10.1.3", "10.1.2"]})",
       {kBuiltin},
       {"10.1.2", "10.1.3"},
       "192.0.2.9"},
      {"indented comment line",
       "{\n   // remark\n\t// more\n  \"relays\": [\"a:1\"]\n}",
       {"a:1", kBuiltin},
       {},
       "192.0.2.9"},
      {"trailing remark ignores the file",
       "{\n  \"relays\": [\"a:1\"] // remark\n}",
       {kBuiltin},
       {},
       "192.0.2.9"},
      {"only comments and an empty object", "// a\n//\n{}\n// end", {kBuiltin}, {}, "192.0.2.9"},
      {"empty collector keeps the builtin",
       R"({"debug_collector": ""})",
       {kBuiltin},
       {},
       "192.0.2.9"},
      {"collector replaces the builtin",
       R"({"debug_collector": "127.0.0.1"})",
       {kBuiltin},
       {},
       "127.0.0.1"},
      {"keys ignore case",
       R"({"RELAYS": ["a:1"], "Extra_Subnets": ["10.9.9"]})",
       {"a:1", kBuiltin},
       {"10.9.9"},
       "192.0.2.9"},
      {"other keys ignored",
       R"({"theme": "dark", "relays": ["a:1"]})",
       {"a:1", kBuiltin},
       {},
       "192.0.2.9"},
      {"wrong type ignores the file",
       R"({"relays": "a:1", "debug_collector": "127.0.0.1"})",
       {kBuiltin},
       {},
       "192.0.2.9"},
      {"number in list ignores the file", R"({"relays": ["a:1", 5]})", {kBuiltin}, {}, "192.0.2.9"},
      {"bad syntax ignores the file", R"({"relays": ["a:1",]})", {kBuiltin}, {}, "192.0.2.9"},
      {"array at the top ignores the file", R"(["a:1"])", {kBuiltin}, {}, "192.0.2.9"},
      {"null lists", R"({"relays": null, "extra_subnets": null})", {kBuiltin}, {}, "192.0.2.9"},
      {"carriage returns",
       "// c\r\n{\r\n  \"relays\": [\"a:1\"]\r\n}\r\n",
       {"a:1", kBuiltin},
       {},
       "192.0.2.9"},
  };
  for (const auto& c : cases) {
    // A new home for every row, because Load leaves an existing file alone and a leftover one
    // would decide the next result.
    TempDir home;
    WriteFile(ConfigPath(home), c.file);
    Config cfg = config::Load(home.str(), kBuiltins);
    EXPECT_EQ(cfg.Relays, c.relays) << c.name;
    EXPECT_EQ(cfg.ExtraSubnets, c.subnets) << c.name;
    EXPECT_EQ(cfg.DebugCollector, c.collector) << c.name;
    // Compared byte for byte, also for rows that do not parse: a user's broken file must not be
    // replaced by the sample.
    EXPECT_EQ(ReadFile(ConfigPath(home)), c.file) << c.name << ": an existing file is kept";
  }
}

// The flag is off unless the file holds a literal true; a missing key, null and false all give
// false. Relays are compared as well, to tell a file that was read from one that was ignored,
// since both can leave the flag false.
TEST(Config, RequireCodeProof) {
  struct Case {
    const char* file;
    bool strict;
    Strings relays;
  };
  const Case cases[] = {
      {R"({"relays": ["a:1"]})", false, {"a:1", kBuiltin}},
      {R"({"require_code_proof": true, "relays": ["a:1"]})", true, {"a:1", kBuiltin}},
      {R"({"Require_Code_Proof": false})", false, {kBuiltin}},
      {R"({"require_code_proof": null})", false, {kBuiltin}},
      // Not a boolean: the whole file is ignored, as for any other wrong type.
      {R"({"require_code_proof": "yes", "relays": ["a:1"]})", false, {kBuiltin}},
  };
  for (const auto& c : cases) {
    TempDir home;
    WriteFile(ConfigPath(home), c.file);
    Config cfg = config::Load(home.str(), kBuiltins);
    EXPECT_EQ(cfg.RequireCodeProof, c.strict) << c.file;
    EXPECT_EQ(cfg.Relays, c.relays) << c.file;
  }
  // The sample does not set the key, so a newly created file leaves the check off.
  EXPECT_FALSE(config::parseConfig(config::SampleConfig("r:1"))->RequireCodeProof);
}

// An empty home string is a valid input: Load still returns a usable Config, made of the builtins.
TEST(Config, WithoutHomeOnlyTheBuiltins) {
  Config cfg = config::Load("", kBuiltins);
  EXPECT_EQ(cfg.Relays, Strings{kBuiltin});
  EXPECT_TRUE(cfg.ExtraSubnets.empty());
  EXPECT_EQ(cfg.DebugCollector, "192.0.2.9");
}

TEST(Config, SampleWrittenOnceAndNeverRewritten) {
  TempDir home;
  Config cfg = config::Load(home.str(), kBuiltins);
  EXPECT_EQ(cfg.Relays, Strings{kBuiltin});
  // The sample that Load writes names the relay from DefaultBuiltins, not the one in the kBuiltins
  // argument, so the expected text is built from the former.
  std::string sample = config::SampleConfig(config::DefaultBuiltins().relay);
  EXPECT_EQ(ReadFile(ConfigPath(home)), sample);
  // Looks at a single permission bit, so the other bits may vary with the umask.
  EXPECT_EQ(std::filesystem::status(ConfigPath(home)).permissions() &
                std::filesystem::perms::others_write,
            std::filesystem::perms::none);

  WriteFile(ConfigPath(home), R"({"relays": ["10.0.0.1:8080"]})");
  cfg = config::Load(home.str(), kBuiltins);
  EXPECT_EQ(cfg.Relays, (Strings{"10.0.0.1:8080", kBuiltin}));
  EXPECT_EQ(ReadFile(ConfigPath(home)), R"({"relays": ["10.0.0.1:8080"]})");

  // Whether the sample is written depends just on the file being absent; nothing remembers an
  // earlier run, so a deleted file comes back.
  std::filesystem::remove(ConfigPath(home));
  config::Load(home.str(), kBuiltins);
  EXPECT_EQ(ReadFile(ConfigPath(home)), sample);
}

TEST(Config, SampleText) {
  std::string sample = config::SampleConfig("relay.example.net:8080");
  // The example addresses stand inside comment lines, so an unedited sample parses to empty lists
  // and adds nothing to the builtins.
  auto cfg = config::parseConfig(sample);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_TRUE(cfg->Relays.empty());
  EXPECT_TRUE(cfg->DebugCollector.empty());
  EXPECT_EQ(config::stripComments(sample), "{\n  \"relays\": [],\n  \"extra_subnets\": []\n}\n");
  const char* expected_lines[] = {
      "//\n// Drovelin 配置文件\n//\n// 本文件支持 // 行注释\n// 修改后重新启动程序即可生效\n//\n",
      "\n// ── 中继服务器 (relays) ──\n//\n",
      "relay.example.net:8080",
      "\n//   多个中继会并行尝试，哪个先连上用哪个\n//\n// ── 额外扫描网段 (extra_subnets) ──\n//\n"
      "//   用于跨网段局域网发现（当发送端和接收端不在同一网段时）\n//   填写目标网段的前三段\n",
      "\"192.168.1\"",
      "\n// ── 调试日志收集器 (debug_collector) ──\n//\n",
      "\n//   留空或删除此字段则不推送\n",
  };
  // Each search starts where the previous part began, which enforces the order. It does not start
  // at that part's end because neighbours may share a newline: the first part ends with one and
  // the second begins with one.
  size_t at = 0;
  for (const char* part : expected_lines) {
    size_t found = sample.find(part, at);
    ASSERT_NE(found, std::string::npos) << part;
    at = found;
  }
}

// The unconfigured default names no real host: it is neither listed nor named in the sample.
TEST(Config, PlaceholderRelayIsNeitherListedNorNamed) {
  // The host's last label decides, with or without a port: "invalid:8080" matches,
  // "invalid.example.net:8080" does not. An empty relay counts as a placeholder too.
  struct Case {
    const char* relay;
    bool placeholder;
  } cases[] = {
      {"", true},
      {"relay.drovelin.invalid:8080", true},
      {"invalid:8080", true},
      {"relay.drovelin.invalid", true},
      {"relay.example.net:8080", false},
      {"invalid.example.net:8080", false},
      {"10.0.0.1:8080", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config::IsPlaceholderRelay(c.relay), c.placeholder) << c.relay;
    std::string sample = config::SampleConfig(c.relay);
    // The empty relay is left out because find("") succeeds at position 0 in every string.
    if (c.placeholder && *c.relay) {
      EXPECT_EQ(sample.find(c.relay), std::string::npos) << c.relay;
    }
    EXPECT_NE(sample.find("多个中继会并行尝试"), std::string::npos);
  }
  // An empty builtin relay is not appended, so the list can be empty and callers must cope with
  // that.
  Config cfg = config::Load("", {"", ""});
  EXPECT_TRUE(cfg.Relays.empty());
}

// A comment line goes together with its newline, while kept lines retain their spaces and carriage
// returns.
TEST(Config, StripCommentsKeepsOtherLinesUntouched) {
  EXPECT_EQ(config::stripComments("a\n  // x\n b \r\n//\n"), "a\n b \r\n");
  EXPECT_EQ(config::stripComments("x // y"), "x // y");
  EXPECT_EQ(config::stripComments("/* c */"), "/* c */");
}

TEST(Config, SampleFailureIsReportedOnStandardError) {
  TempDir home;
  // The folder exists beforehand, so the step that fails is opening the file.
  std::filesystem::create_directories(home / ".drovelin");
  // A dangling link: the lookup says "missing" but the file cannot be created.
  std::filesystem::create_symlink(home / "nowhere" / "x", ConfigPath(home));
  ::testing::internal::CaptureStderr();
  Config cfg = config::Load(home.str(), kBuiltins);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(cfg.Relays, Strings{kBuiltin});
  // The match stops after the path and colon, leaving the system's own error text open.
  EXPECT_NE(err.find(" 创建默认配置文件失败: open " + ConfigPath(home).string() + ": "),
            std::string::npos)
      << err;
  EXPECT_EQ(err.back(), '\n');
}

TEST(Config, LoadUsesTheHomeFolder) {
  TempDir home;
  testing::ScopedEnv env("HOME", home.str().c_str());
  Config cfg = config::Load();
  // The build supplies this relay. Both branches are needed because it may be a real address or a
  // placeholder, and the expected list differs.
  std::string built_in = DROVELIN_TEST_DEFAULT_RELAY;
  if (config::IsPlaceholderRelay(built_in)) {
    EXPECT_EQ(config::DefaultBuiltins().relay, "");
    EXPECT_TRUE(cfg.Relays.empty());
  } else {
    EXPECT_EQ(config::DefaultBuiltins().relay, built_in);
    EXPECT_EQ(cfg.Relays, Strings{built_in});
  }
  EXPECT_EQ(cfg.DebugCollector, "") << "no collector is built in";
  EXPECT_TRUE(std::filesystem::exists(ConfigPath(home)));
}

// The preferred relay moves to the front without being repeated: "b:2" gives b:2, a:1, c:3. The
// comparison is exact, so "B:2" is a new entry and b:2 stays in the list.
TEST(Config, RelayAddrs) {
  Config cfg{{"a:1", "b:2", "c:3"}, {}, ""};
  struct Case {
    std::string preferred;
    Strings want;
  } cases[] = {
      {"", {"a:1", "b:2", "c:3"}},
      {"b:2", {"b:2", "a:1", "c:3"}},
      {"d:4", {"d:4", "a:1", "b:2", "c:3"}},
      {"B:2", {"B:2", "a:1", "b:2", "c:3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(cfg.RelayAddrs(c.preferred), c.want) << c.preferred;
}

}  // namespace
}  // namespace drovelin
