// The external multi-select file picker: found next to the executable, started with
// "--output FILE", and read back as a JSON array of paths once it exits.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace drovelin {

// How the application hands a named event with one argument to the page.
using EmitFunc = std::function<void(const std::string& name, const nlohmann::json& arg)>;

#ifdef _WIN32
inline constexpr const char* kFilePickerName = "_filepicker.exe";
#else
inline constexpr const char* kFilePickerName = "drovelin-filepicker";
#endif

// Finds the picker once; later calls return the remembered path with no error (an empty path
// when the first lookup failed, so the picker stays unavailable for the process).
class FilePickerLookup {
 public:
  // `exe_dir`: the executable's folder, "" when unknown.
  explicit FilePickerLookup(std::string exe_dir) : exe_dir_(std::move(exe_dir)) {}
  Result<std::string> Get();

 private:
  std::string exe_dir_;
  std::mutex mu_;  // guards first_call_ and path_; concurrent first calls wait for the one lookup
  bool first_call_ = true;
  std::string path_;
};

// The process-wide lookup next to the running executable.
Result<std::string> getFilePickerPath();

class FilePicker {
 public:
  using Locator = std::function<Result<std::string>()>;
  // The list of a run; absent when nothing came back (no picker, empty file, JSON null).
  using Paths = std::optional<std::vector<std::string>>;

  explicit FilePicker(EmitFunc emit, Locator locate = getFilePickerPath);
  // Kills a running picker and waits for the tasks of OpenFilePickerAsync.
  ~FilePicker();
  FilePicker(const FilePicker&) = delete;
  FilePicker& operator=(const FilePicker&) = delete;

  // Runs the picker and waits. Without a picker: emits "openFileBrowserModal" and returns none.
  Result<Paths> OpenFilePicker();
  // OpenFilePicker on a task of its own, answered by "filePickerResult" / "filePickerError".
  void OpenFilePickerAsync();
  // Kills the running picker, if any (window shut-down).
  void Kill();
  // Waits until the tasks of OpenFilePickerAsync have answered.
  void WaitForAsync();

 private:
  EmitFunc emit_;
  Locator locate_;
  std::mutex mu_;         // guards running_ and closing_
  pid_t running_ = 0;     // the picker while it runs
  bool closing_ = false;  // set by the destructor: a picker started late is killed at once
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex tasks_mu_;  // guards tasks_
  std::list<Task> tasks_;
};

}  // namespace drovelin
