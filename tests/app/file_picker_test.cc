/*
 * Runs FilePicker against small shell scripts that stand in for the real picker program, and
 * checks how exit statuses and result files become return values or events. The fixture points
 * TMPDIR at its own folder, so a test can tell that no result file stays behind. Each script first
 * checks its command line, then runs the body the test gave it. Emitted collects the events, which
 * come from the asynchronous call or from the fallback used when no picker is found. The last test
 * covers FilePickerLookup, which remembers its first answer.
 */
#include "app/file_picker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/scoped_env.h"
#include "support/temp_dir.h"

namespace drovelin {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;
using Paths = std::vector<std::string>;

// The function from Func() keeps a pointer to this object, so an Emitted must outlive the picker
// that uses it; the tests declare it first. They read events without the lock, which is sound only
// once the picker has finished.
struct Emitted {
  std::mutex mu;  // guards events
  std::vector<std::pair<std::string, nlohmann::json>> events;
  EmitFunc Func() {
    return [this](const std::string& name, const nlohmann::json& arg) {
      std::lock_guard lock(mu);
      events.emplace_back(name, arg);
    };
  }
};

// Fake pickers: shell scripts that check their command line and then do one thing.
class FilePickerTest : public ::testing::Test {
 protected:
  // This relies on the member order below: tmp_ is built before tmp_env_ and destroyed after it,
  // so TMPDIR is restored before the folder goes.
  FilePickerTest() : tmp_env_("TMPDIR", tmp_.str().c_str()) {}

  // Writes an executable script and returns its path. Exit status 9 means the arguments were not
  // exactly --output and a path, 8 that the path is not a filepicker_result_*.json inside tmp_, so
  // a wrong call shows up as an unexpected status. The counter gives each script its own file.
  std::string Picker(const std::string& body) {
    fs::path path = bin_ / ("picker" + std::to_string(++count_));
    WriteFile(path,
              "#!/bin/sh\n"
              "[ \"$#\" = 2 ] && [ \"$1\" = --output ] || exit 9\n"
              "case \"$2\" in " +
                  tmp_.str() + "/filepicker_result_*.json) ;; *) exit 8 ;; esac\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  FilePicker::Locator At(const std::string& path) {
    return [path]() -> Result<std::string> { return path; };
  }
  bool TempIsEmpty() { return fs::is_empty(tmp_.path()); }

  TempDir bin_;
  TempDir tmp_;
  ScopedEnv tmp_env_;
  int count_ = 0;
};

TEST_F(FilePickerTest, ResultFileAnswers) {
  // has_list tells "no answer" from "an empty list": '[]' gives a list with no paths, while no
  // output, null, bad JSON or elements that are not strings give an empty optional without an
  // error.
  struct Case {
    const char* name;
    std::string body;
    bool has_list;
    Paths want;
  } cases[] = {
      {"two paths", "printf '[\"/a\", \"/b c/d\"]' > \"$2\"", true, {"/a", "/b c/d"}},
      {"empty array", "printf '[]' > \"$2\"", true, {}},
      {"nothing written", "true", false, {}},
      {"null", "printf 'null' > \"$2\"", false, {}},
      {"not json", "printf 'oops' > \"$2\"", false, {}},
      {"not strings", "printf '[1, 2]' > \"$2\"", false, {}},
  };
  for (const auto& c : cases) {
    Emitted out;
    FilePicker picker(out.Func(), At(Picker(c.body)));
    auto got = picker.OpenFilePicker();
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->has_value(), c.has_list) << c.name;
    if (c.has_list && got->has_value()) {
      EXPECT_EQ(**got, c.want) << c.name;
    }
    EXPECT_TRUE(out.events.empty()) << c.name;
    EXPECT_TRUE(TempIsEmpty()) << c.name << ": the result file is removed";
  }
}

TEST_F(FilePickerTest, FailuresAreErrors) {
  Emitted out;
  FilePicker failing(out.Func(), At(Picker("exit 1")));
  auto got = failing.OpenFilePicker();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "exit status 1");

  // The locator succeeds here, so the error comes from starting a program that does not exist, not
  // from looking it up.
  FilePicker missing(out.Func(), At((bin_ / "gone").string()));
  got = missing.OpenFilePicker();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "fork/exec " + (bin_ / "gone").string() + ": no such file or directory");
  EXPECT_TRUE(TempIsEmpty());
}

TEST_F(FilePickerTest, KillEndsARunningPicker) {
  Emitted out;
  // With exec, sleep takes over the shell's process, so the kill hits sleep itself and leaves no
  // child running for 30 seconds.
  FilePicker picker(out.Func(), At(Picker("exec sleep 30")));
  std::thread killer([&] {
    // The pause lets the script start, so that Kill has a process to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    picker.Kill();
  });
  auto got = picker.OpenFilePicker();
  killer.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "signal: killed");
  picker.Kill();  // nothing runs: harmless
}

TEST_F(FilePickerTest, NoPickerOpensTheBrowserModal) {
  Emitted out;
  FilePicker picker(out.Func(), [] { return Result<std::string>(Errorf("file does not exist")); });
  auto got = picker.OpenFilePicker();
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0].first, "openFileBrowserModal");
  EXPECT_EQ(out.events[0].second, true);
  EXPECT_TRUE(TempIsEmpty());
}

TEST_F(FilePickerTest, AsyncAnswersWithEvents) {
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, nlohmann::json>> want;
  } cases[] = {
      {"exit 1", {{"filePickerError", "exit status 1"}}},
      {"printf '[]' > \"$2\"", {{"filePickerResult", nlohmann::json::array()}}},
      {"printf '[\"/x\"]' > \"$2\"", {{"filePickerResult", {"/x"}}}},
      {"true", {}},
  };
  for (const auto& c : cases) {
    Emitted out;
    FilePicker picker(out.Func(), At(Picker(c.body)));
    picker.OpenFilePickerAsync();
    // Waiting first makes it sound to compare the events without the lock, and makes the empty
    // list expected for "true" mean that no event came.
    picker.WaitForAsync();
    EXPECT_EQ(out.events, c.want) << c.body;
  }
}

TEST(FilePickerLookup, FoundNextToTheExecutableOrNeverAgain) {
  TempDir exe_dir;
  WriteFile(exe_dir / kFilePickerName, "");
  FilePickerLookup found(exe_dir.str());
  EXPECT_EQ(*found.Get(), (exe_dir / kFilePickerName).string());
  fs::remove(exe_dir / kFilePickerName);
  EXPECT_EQ(*found.Get(), (exe_dir / kFilePickerName).string()) << "remembered";

  // A failed lookup is remembered as well: the error is reported on the first call, and the file
  // created afterwards is not picked up.
  FilePickerLookup missing(exe_dir.str());
  auto first = missing.Get();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "file does not exist");
  WriteFile(exe_dir / kFilePickerName, "");
  auto later = missing.Get();
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(*later, "");
}

}  // namespace
}  // namespace drovelin
