// The per-file events written as text must read exactly like the JSON trees they replace, for
// every name a file system can hold.
#include "app/event_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace drovelin {
namespace {

using Json = nlohmann::json;

// The replace handler turns invalid UTF-8 into U+FFFD where the default one would throw, and the
// indent of -1 keeps the text on one line.
std::string Dumped(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

struct NameCase {
  const char* what;
  std::string name;
};

// The control-character name is built with an explicit length of 8 because it holds a NUL byte, at
// which a plain literal would be cut to "nul".
const NameCase kNames[] = {
    {"plain", "dir/file.txt"},
    {"empty", ""},
    {"quotes and backslashes", "a\"b\\c\\\"d"},
    {"short escapes", "tab\there\nnew\rline\bback\fform"},
    {"other control characters", std::string("nul\0x\x01\x1f\x7f", 8)},
    {"slash stays as is", "a/b/../c"},
    {"UTF-8", "目录/файл ✓ 😀.txt"},
    {"invalid UTF-8", "bad \xff\xfe byte"},
    {"cut off UTF-8 sequence", "cut \xe6\x96"},
    {"lone continuation byte", "x\x80y"},
    {"overlong encoding", "\xc0\xaf"},
    {"surrogate half", "\xed\xa0\x80z"},
};

TEST(EventText, StringsEscapeLikeTheJsonLibrary) {
  for (const auto& c : kNames) {
    // Starting from a non-empty string shows that AppendJsonString adds to the end and leaves
    // earlier text alone; the substr(6) below skips these six bytes.
    std::string out = "prefix";
    AppendJsonString(out, c.name);
    EXPECT_EQ(out, "prefix" + Dumped(Json(c.name))) << c.what;
    // Whatever the bytes, the text is valid JSON that reads back.
    EXPECT_FALSE(Json::parse(out.substr(6), nullptr, false).is_discarded()) << c.what;
  }
}

TEST(EventText, FileEventsMatchTheirTrees) {
  const std::string reason = "exists \"same\"\n";
  for (const auto& c : kNames) {
    // Json keeps object keys sorted, so the expected text runs index, relPath, size, total
    // whatever the order here. A size of 1 << 40 does not fit in 32 bits.
    Json start = {{"relPath", c.name}, {"size", int64_t{1} << 40}, {"index", 7}, {"total", 100000}};
    EXPECT_EQ(FileStartText(c.name, int64_t{1} << 40, 7, 100000), Dumped(start)) << c.what;

    Json done = {{"info", {{"name", c.name}, {"relPath", c.name}, {"size", 0}}},
                 {"skipped", false},
                 {"filesCompleted", 1},
                 {"totalFiles", 2}};
    EXPECT_EQ(FileCompleteText(c.name, 0, 1, 2, nullptr), Dumped(done)) << c.what;

    // With a reason, the text gains a "reason" key, sorted between "info" and "skipped", and
    // "skipped" turns true; a null reason leaves the key out.
    Json skipped = done;
    skipped["skipped"] = true;
    skipped["reason"] = reason;
    EXPECT_EQ(FileCompleteText(c.name, 0, 1, 2, &reason), Dumped(skipped)) << c.what;
  }
}

TEST(EventText, NumbersKeepTheirFullRange) {
  Json start = {{"relPath", "x"}, {"size", INT64_MAX}, {"index", -1}, {"total", INT32_MAX}};
  // INT64_MAX has more digits than a double can hold, so a detour through floating point would
  // show up here.
  EXPECT_EQ(FileStartText("x", INT64_MAX, -1, INT32_MAX), Dumped(start));
  Json done = {{"info", {{"name", "x"}, {"relPath", "x"}, {"size", INT64_MIN}}},
               {"skipped", false},
               {"filesCompleted", 0},
               {"totalFiles", 0}};
  EXPECT_EQ(FileCompleteText("x", INT64_MIN, 0, 0, nullptr), Dumped(done));
}

}  // namespace
}  // namespace drovelin
