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

std::vector<std::string> SortedNames(const std::string& dir) {
  std::vector<std::string> names;
  platform::ListDir(toLongPath(dir), names);
  std::sort(names.begin(), names.end());
  return names;
}

void StatRange(const File& folder, const std::string& dir, const std::vector<std::string>& names,
               size_t from, size_t to, std::vector<platform::FileInfo>& infos) {
  for (size_t i = from; i < to; ++i) {
    const int rc = folder.valid() ? platform::StatAt(folder.fd(), names[i], infos[i])
                                  : platform::StatPath(toLongPath(dir + "/" + names[i]), infos[i]);
    if (rc != 0) infos[i] = {};
  }
}

// What each name in `dir` leads to, links followed; kNone for a name that cannot be looked at.
// The folder is held only while its entries are looked at, so a walk that goes down into a
// sub-folder holds no descriptor meanwhile. The entries of a large folder are looked at by
// several threads: in a folder of 10,000 files these calls are most of the scan's time.
std::vector<platform::FileInfo> StatAll(const std::string& dir,
                                        const std::vector<std::string>& names) {
  std::vector<platform::FileInfo> infos(names.size());
  const File folder(platform::OpenFolder(toLongPath(dir)));
  const size_t threads =
      names.size() < kParallelStatFrom
          ? 1
          : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kParallelStatThreads);
  const size_t slice = (names.size() + threads - 1) / threads;
  std::vector<std::jthread> others;
  for (size_t t = 1; t < threads; ++t) {
    others.emplace_back([&, t] {
      StatRange(folder, dir, names, t * slice, std::min(names.size(), (t + 1) * slice), infos);
    });
  }
  StatRange(folder, dir, names, 0, std::min(names.size(), slice), infos);
  others.clear();  // joins
  return infos;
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
    const std::vector<std::string> names = SortedNames(dir);
    const std::vector<platform::FileInfo> infos = StatAll(dir, names);
    for (size_t i = 0; i < names.size(); ++i) {
      const platform::FileInfo& st = infos[i];
      if (st.kind == platform::FileKind::kNone) continue;
      std::string child_rel = rel + "/" + names[i];
      if (st.kind == platform::FileKind::kDirectory) {
        if (OnChain(chain, st)) continue;
        std::string full = dir + "/" + names[i];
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
  std::string s = Utf8Of(abs.lexically_normal());
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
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
