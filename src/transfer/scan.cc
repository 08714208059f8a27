#include "transfer/scan.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "core/channel.h"
#include "core/file.h"
#include "core/sys.h"
#include "platform/file.h"

namespace drovelin {
namespace {

namespace fs = std::filesystem;

// The folders from the picked one down to the folder being walked, so that a link leading
// back into one of them is not followed again.
struct Ancestor {
  uint64_t dev;
  uint64_t ino;
  std::shared_ptr<const Ancestor> parent;
};
using Chain = std::shared_ptr<const Ancestor>;

bool OnChain(const Chain& chain, const platform::FileInfo& st) {
  for (const Ancestor* a = chain.get(); a; a = a->parent.get()) {
    if (a->dev == st.device && a->ino == st.inode) return true;
  }
  return false;
}

FileEntry EntryOf(const std::string& rel, const platform::FileInfo& st, bool dir) {
  FileEntry e;
  e.Path = rel;
  e.Size = dir ? 0 : st.size;
  e.ModTime = st.mtime_sec;
  e.Permissions = st.mode & 0777;
  e.IsDir = dir;
  return e;
}

std::vector<platform::DirEntry> SortedEntries(const std::string& dir) {
  std::vector<platform::DirEntry> entries;
  platform::ListDirEntries(toLongPath(dir), entries);
  std::sort(
      entries.begin(), entries.end(),
      [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  return entries;
}

// Looks at the entries in `todo` (indexes into `entries`) that the listing did not describe.
void StatRange(const File& folder, const std::string& dir, const std::vector<size_t>& todo,
               size_t from, size_t to, std::vector<platform::DirEntry>& entries) {
  for (size_t i = from; i < to; ++i) {
    platform::DirEntry& e = entries[todo[i]];
    const int rc = folder.valid() ? platform::StatAt(folder.fd(), e.name, e.info)
                                  : platform::StatPath(toLongPath(dir + "/" + e.name), e.info);
    if (rc != 0) e.info = {};
  }
}

// Completes what each entry of `dir` leads to, links followed; kNone for a name that cannot be
// looked at. The folder is held only while its entries are looked at, so a walk that goes down
// into a sub-folder holds no descriptor meanwhile. The entries of a large folder are looked at
// by several threads: in a folder of 10,000 files these calls are most of the scan's time.
void StatAll(const std::string& dir, std::vector<platform::DirEntry>& entries) {
  std::vector<size_t> todo;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].info.kind == platform::FileKind::kNone) todo.push_back(i);
  }
  if (todo.empty()) return;
  const File folder(platform::OpenFolder(toLongPath(dir)));
  const size_t threads =
      todo.size() < kParallelStatFrom
          ? 1
          : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kParallelStatThreads);
  const size_t slice = (todo.size() + threads - 1) / threads;
  std::vector<std::jthread> others;
  for (size_t t = 1; t < threads; ++t) {
    others.emplace_back([&, t] {
      StatRange(folder, dir, todo, t * slice, std::min(todo.size(), (t + 1) * slice), entries);
    });
  }
  StatRange(folder, dir, todo, 0, std::min(todo.size(), slice), entries);
  others.clear();  // joins
}

// Relative path of `path` against `base`, "/"-separated; the base name when none exists.
std::string RelativeTo(const std::string& path, const std::string& base) {
  fs::path rel = PathFromUtf8(path).lexically_relative(PathFromUtf8(base));
  if (rel.empty()) return Utf8Of(PathFromUtf8(path).filename());
  return GenericUtf8Of(rel);
}

// One folder scan: walkers on this thread and up to kScanWalkerSlots helpers, one queue to a
// single collector, and a sampler that reports the shared counters.
class FolderScan {
 public:
  FolderScan(const ScanProgressCallback& progress) : progress_(progress) {}

  std::vector<FileEntry> Run(const std::string& path, const std::string& rel,
                             const platform::FileInfo& st) {
    std::jthread collector([this] {
      while (auto batch = queue_.Recv()) {
        for (FileEntry& e : *batch) result_.push_back(std::move(e));
      }
    });
    std::jthread sampler;
    if (progress_) sampler = std::jthread([this](std::stop_token stop) { Sample(stop); });
    for (int i = 0; i < kScanWalkerSlots; ++i) helpers_.emplace_back([this] { Help(); });

    entries_.fetch_add(1);
    queue_.Send(Batch{EntryOf(rel, st, true)});
    AddPending();
    Walk(path, rel, std::make_shared<const Ancestor>(Ancestor{st.device, st.inode, nullptr}));
    DonePending();
    WaitIdle();

    StopHelpers();
    queue_.Close();
    collector.join();
    if (sampler.joinable()) {
      sampler.request_stop();
      sampler.join();
    }
    if (progress_) progress_(Snapshot());
    return std::move(result_);
  }

 private:
  struct Job {
    std::string dir, rel;
    Chain chain;
  };

  // Entries travel to the collector in batches: a hand-over per entry cost two thread wake-ups.
  using Batch = std::vector<FileEntry>;

  void Flush(Batch& batch) {
    if (batch.empty()) return;
    queue_.Send(std::move(batch));
    batch = Batch();
  }

  void Walk(const std::string& dir, const std::string& rel, const Chain& chain) {
    Batch batch;
    std::vector<platform::DirEntry> entries = SortedEntries(dir);
    StatAll(dir, entries);
    for (const platform::DirEntry& entry : entries) {
      const platform::FileInfo& st = entry.info;
      if (st.kind == platform::FileKind::kNone) continue;
      std::string child_rel = rel + "/" + entry.name;
      if (st.kind == platform::FileKind::kDirectory) {
        if (OnChain(chain, st)) continue;
        std::string full = dir + "/" + entry.name;
        entries_.fetch_add(1);
        batch.push_back(EntryOf(child_rel, st, true));
        Flush(batch);  // a folder's entry goes before anything inside it
        AddPending();
        auto sub = std::make_shared<const Ancestor>(Ancestor{st.device, st.inode, chain});
        if (!Offer(Job{full, child_rel, sub})) {
          Walk(full, child_rel, sub);
          DonePending();
        }
      } else if (st.kind == platform::FileKind::kRegular) {
        entries_.fetch_add(1);
        bytes_.fetch_add(st.size);
        batch.push_back(EntryOf(child_rel, st, false));
        if (batch.size() >= kScanBatch) Flush(batch);
      }
    }
    Flush(batch);
  }

  // Hands a folder to an idle helper; false when every helper is busy.
  bool Offer(Job job) {
    std::lock_guard lock(mu_);
    if (jobs_.size() >= idle_) return false;
    jobs_.push_back(std::move(job));
    cv_.notify_all();
    return true;
  }

  void Help() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      Walk(job.dir, job.rel, job.chain);
      DonePending();
      lock.lock();
    }
  }

  void AddPending() {
    std::lock_guard lock(mu_);
    ++pending_;
  }
  void DonePending() {
    std::lock_guard lock(mu_);
    if (--pending_ == 0) cv_.notify_all();
  }
  void WaitIdle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_ == 0; });
  }
  void StopHelpers() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    helpers_.clear();  // joins
  }

  ScanProgress Snapshot() const {
    ScanProgress p;
    p.TotalFiles = p.ScannedFiles = entries_.load();
    p.TotalBytes = bytes_.load();
    p.Phase = "counting";
    return p;
  }

  void Sample(std::stop_token stop) {
    std::mutex m;  // guards nothing: the wait below only needs a lock to sleep on
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    while (!cv.wait_for(lock, stop, kScanProgressPeriod, [] { return false; })) {
      if (stop.stop_requested()) return;
      progress_(Snapshot());
    }
  }

  const ScanProgressCallback& progress_;
  std::atomic<int64_t> entries_{0};
  std::atomic<int64_t> bytes_{0};
  Channel<Batch> queue_{kScanQueueSize};
  std::vector<FileEntry> result_;

  std::mutex mu_;  // guards jobs_, idle_, pending_ and stopping_
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  size_t idle_ = 0;
  int64_t pending_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> helpers_;
};

}  // namespace

Result<std::string> AbsPath(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(PathFromUtf8(path), ec);
  if (ec) return Error::FromErrno(ec.value());
  abs = abs.lexically_normal();
  // "photos/" ("photos\" on Windows) names the folder itself; a root keeps its separator.
  if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
  return Utf8Of(abs);
}

Result<std::vector<FileEntry>> scanPathSimple(const std::string& path, const std::string& base,
                                              const ScanProgressCallback& progress) {
  platform::FileInfo st;
  if (platform::StatPath(toLongPath(path), st) != 0) {
    return Errorf("stat %s: %s", path.c_str(), Error::FromErrno(errno).message().c_str());
  }
  std::string rel = RelativeTo(path, base);
  if (st.kind != platform::FileKind::kDirectory)
    return std::vector<FileEntry>{EntryOf(rel, st, false)};
  FolderScan scan(progress);
  return scan.Run(path, rel, st);
}

}  // namespace drovelin
