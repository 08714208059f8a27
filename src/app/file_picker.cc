/*
 * Runs an external program that writes its choice to a temporary file, then returns the decoded
 * list or emits it as an event. OpenFilePicker creates the file, asks locate_ for the program,
 * spawns it, waits, reaps it and reads the file; OpenFilePickerAsync does the same on a thread
 * kept in tasks_. Kill and the run share running_ under mu_, while tasks_mu_ guards the thread
 * list separately. The destructor sets closing_, kills, then joins, because the threads use this
 * object's members.
 */
#include "app/file_picker.h"

#include <cerrno>
#include <random>

#include "app/desktop.h"
#include "app/paths.h"
#include "core/file.h"
#include "core/strings.h"
#include "platform/file.h"
#include "platform/process.h"

namespace drovelin {
namespace {

constexpr int kCreateAttempts = 10000;

// An empty file named filepicker_result_<digits>.json in the temporary folder, removed when
// this object goes.
class ResultFile {
 public:
  Error Create() {
    std::random_device rd;
    std::mt19937_64 rng((uint64_t{rd()} << 32) ^ rd());
    std::string dir = app::TempFolder();
    for (int i = 0; i < kCreateAttempts; ++i) {
      std::string name = Sprintf("filepicker_result_%u.json", static_cast<unsigned>(rng()));
      std::string path = app::JoinPath(dir, name);
      // O_EXCL makes the open fail when the name exists, so two runs cannot share a file; mode
      // 0600 keeps it to its owner.
      int fd = platform::OpenFile(path, O_RDWR | O_CREAT | O_EXCL, 0600);
      if (fd >= 0) {
        platform::CloseFile(fd);
        // Set only once the file is ours, so the destructor removes nothing after a failed Create.
        path_ = path;
        return {};
      }
      if (errno != EEXIST) return Wrap("open " + path, Error::FromErrno(errno));
    }
    return Errorf("pattern filepicker_result_*.json: no free name in %s", dir.c_str());
  }
  ~ResultFile() {
    if (!path_.empty()) platform::RemoveFile(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A JSON array of strings (null items count as ""); anything else gives no list.
FilePicker::Paths DecodePaths(const std::string& text) {
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  std::vector<std::string> paths;
  for (const auto& item : doc) {
    if (item.is_string()) {
      paths.push_back(item.get<std::string>());
    } else if (item.is_null()) {
      paths.emplace_back();
    } else {
      // One item of another type, such as a number, discards the whole list.
      return std::nullopt;
    }
  }
  return paths;
}

}  // namespace

Result<std::string> FilePickerLookup::Get() {
  std::lock_guard lock(mu_);
  if (!first_call_) return path_;
  first_call_ = false;
  std::string candidate = app::JoinPath(exe_dir_, kFilePickerName);
  platform::FileInfo info;
  if (!exe_dir_.empty() && platform::StatPath(candidate, info) == 0) {
    path_ = candidate;
    return path_;
  }
  // No picker is held inside this build, so there is nothing to unpack.
  return Errorf("file does not exist");
}

Result<std::string> getFilePickerPath() {
  static FilePickerLookup lookup(GetCurrentDir());
  return lookup.Get();
}

FilePicker::FilePicker(EmitFunc emit, Locator locate)
    : emit_(std::move(emit)), locate_(std::move(locate)) {}

FilePicker::~FilePicker() {
  {
    // The inner scope releases mu_ before Kill locks it again; std::mutex is not recursive.
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  Kill();
  std::lock_guard lock(tasks_mu_);
  tasks_.clear();  // joins
}

void FilePicker::Kill() {
  std::lock_guard lock(mu_);
  if (running_ > 0) platform::KillProcess(running_);
  running_ = 0;
}

Result<FilePicker::Paths> FilePicker::OpenFilePicker() {
  ResultFile result;
  if (Error err = result.Create()) return err;
  auto picker = locate_();
  if (!picker.ok() || picker->empty()) {
    if (emit_) emit_("openFileBrowserModal", true);
    return Paths{};
  }
  auto pid = platform::SpawnProcess({*picker, "--output", result.path()}, /*search_path=*/false);
  if (!pid.ok()) return pid.error();
  {
    std::lock_guard lock(mu_);
    running_ = *pid;
    // Kill may have run between the spawn and this lock, when running_ was still 0; closing_
    // catches that case during destruction.
    if (closing_) platform::KillProcess(running_);
  }
  // Wait without reaping, so Kill can never signal a reused process id.
  platform::WaitUntilExited(*pid);
  {
    std::lock_guard lock(mu_);
    // Has to come before ReapProcess, after which the system may give the id to another process.
    running_ = 0;
  }
  if (Error err = platform::ReapProcess(*pid)) return err;
  auto text = ReadWholeFile(result.path());
  if (!text.ok()) return text.error();
  if (text->empty()) return Paths{};
  return DecodePaths(*text);
}

void FilePicker::WaitForAsync() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    // Joining happens on the local list with tasks_mu_ free, so OpenFilePickerAsync is not blocked
    // meanwhile.
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

void FilePicker::OpenFilePickerAsync() {
  std::lock_guard lock(tasks_mu_);
  // Forget tasks that have finished.
  tasks_.remove_if([](const Task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({done, std::jthread([this, done] {
                      auto paths = OpenFilePicker();
                      if (!paths.ok()) {
                        if (emit_) emit_("filePickerError", paths.error().message());
                      } else if (paths->has_value()) {
                        if (emit_) emit_("filePickerResult", **paths);
                      }
                      // Set last, so when remove_if drops the task, the jthread join has almost
                      // nothing left to wait for.
                      done->store(true);
                    })});
}

}  // namespace drovelin
