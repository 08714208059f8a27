#include "transfer/write_fallbacks.h"

#include <cerrno>
#include <thread>
#include <vector>

#include "core/strings.h"
#include "core/sys.h"
#include "platform/file.h"

namespace drovelin {

namespace {

constexpr size_t kCopyBufferSize = 256 * 1024;

const char* const kLogTruncated = "  [传输] 创建失败, 截断重用 .partial";
const char* const kLogRenamedOld = "  [传输] 重命名旧 .partial 后创建成功";
const char* const kLogDirectFinal = "  [传输] 无法使用 .partial, 直接写入最终路径";

Result<File> CreateTruncated(const std::string& path) {
  return OpenFile(path, O_RDWR | O_CREAT | O_TRUNC, kPartialFileMode);
}

// Removes a file or an empty folder; callers ignore failures.
bool RemovePath(const std::string& path) {
  return platform::RemoveFile(path) == 0 || platform::RemoveDir(path) == 0;
}

bool Exists(const std::string& path) {
  platform::FileInfo st;
  return platform::LinkStatPath(path, st) == 0;
}

void SleepFor(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
}

Error CopyAll(int from, const std::string& fromPath, int to, const std::string& toPath) {
  std::vector<char> buf(kCopyBufferSize);
  for (;;) {
    ssize_t n = ReadUpTo(from, buf.data(), buf.size());
    if (n < 0) return PathError("read", fromPath, errno);
    if (n == 0) return {};
    if (Error err = WriteAll(to, buf.data(), static_cast<size_t>(n), toPath)) return err;
  }
}

// Reserves room for `from`'s size in `to` without changing `to`'s size or content; file
// systems without this call leave it to the writes.
Error ReserveRoom(int to, int from, const std::string& toPath) {
  platform::FileInfo st;
  if (platform::StatFile(from, st) != 0 || st.size == 0) return {};
  if (platform::ReserveSpace(to, st.size) != 0) return PathError("write", toPath, errno);
  return {};
}

void TruncateToStart(int fd) {
  (void)platform::TruncateFile(fd, 0);
  (void)platform::SeekFile(fd, 0);
}

}  // namespace

Result<File> createPartialFile(const std::string& partialPath) {
  RemovePath(partialPath);
  return CreateTruncated(partialPath);
}

Result<PartialFile> openPartialFileFallbacks(const std::string& finalPath,
                                             const std::string& partialPath,
                                             const std::function<void(const std::string&)>& log) {
  const std::string finalLong = toLongPath(finalPath);
  const std::string partialLong = toLongPath(partialPath);
  auto emit = [&](const char* line) {
    if (log) log(line);
  };

  // Reuse the old partial file in place.
  if (auto f = OpenFile(partialLong, O_WRONLY | O_TRUNC, kReopenFileMode); f.ok()) {
    emit(kLogTruncated);
    return PartialFile{std::move(*f), partialLong};
  }

  // Move whatever blocks the name aside and create it again; the ".old" stays behind.
  const std::string old = partialLong + ".old";
  RemovePath(old);
  if (platform::RenameReplacing(partialLong, old) == 0) {
    if (auto f = CreateTruncated(partialLong); f.ok()) {
      emit(kLogRenamedOld);
      return PartialFile{std::move(*f), partialLong};
    }
  }

  // No partial file is possible here: write the final file itself, but only where nothing
  // exists under that name yet, so no file is ever given up for data not yet verified.
  if (!Exists(finalLong)) {
    if (auto f = OpenFile(finalLong, O_RDWR | O_CREAT | O_EXCL, kPartialFileMode); f.ok()) {
      emit(kLogDirectFinal);
      return PartialFile{std::move(*f), finalLong};
    }
  }
  return Errorf("cannot create file %s (all strategies failed)", partialLong.c_str());
}

Error fuseRename(const std::string& source, const std::string& target) {
  return fuseRename(source, target, SleepFor);
}

Error fuseRename(const std::string& source, const std::string& target, const FallbackSleep& sleep) {
  if (platform::RenameReplacing(source, target) == 0) return {};
  // Without a source there is nothing to put in the target's place: keep the target.
  if (!Exists(source)) return fuseCopyReplace(source, target);
  if (!RemovePath(target)) return fuseCopyReplace(source, target);
  sleep(kFallbackRetryDelay);
  if (platform::RenameReplacing(source, target) == 0) return {};
  return fuseCopyReplace(source, target);
}

Error fuseCopyReplace(const std::string& source, const std::string& target) {
  auto src = OpenFile(source, O_RDONLY, 0);
  if (!src.ok()) return Wrap("copy-replace open src", src.error());

  auto dst = OpenFile(target, O_WRONLY, kReopenFileMode);
  if (dst.ok()) {
    // Claim the room first: a disk too full for the copy fails here, with the target intact.
    if (Error err = ReserveRoom(dst->fd(), src->fd(), target)) {
      return Wrap("copy-replace write", err);
    }
    TruncateToStart(dst->fd());
  } else {
    dst = OpenFile(target, O_WRONLY | O_CREAT | O_TRUNC, kReopenFileMode);
    if (!dst.ok()) return Wrap("copy-replace open dst", dst.error());
  }

  Error copyErr = CopyAll(src->fd(), source, dst->fd(), target);
  Error closeErr = dst->Close();
  if (copyErr) return Wrap("copy-replace write", copyErr);
  if (closeErr) return Wrap("copy-replace close", Wrap("close " + target, closeErr));
  IgnoreError(src->Close(), "only read from, and removed next");
  RemovePath(source);
  return {};
}

Error fuseWriteFile(const std::string& path, const void* data, size_t size, mode_t perm) {
  return fuseWriteFile(path, data, size, perm, SleepFor);
}

Error fuseWriteFile(const std::string& path, const void* data, size_t size, mode_t perm,
                    const FallbackSleep& sleep) {
  if (auto f = OpenFile(path, O_WRONLY, kReopenFileMode); f.ok()) {
    TruncateToStart(f->fd());
    Error err = size > 0 ? WriteAll(f->fd(), data, size, path) : Error();
    Error closeErr = f->Close();  // a delayed write error shows only here
    if (!err && closeErr) err = Wrap("close " + path, closeErr);
    if (!err)
      (void)platform::SetPermissions(path, perm);  // the data is in place; the mode is best effort
    return err;
  }

  auto f = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, perm);
  if (!f.ok()) {
    sleep(kFallbackRetryDelay);
    f = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, perm);
    if (!f.ok()) return f.error();
  }
  Error err = size > 0 ? WriteAll(f->fd(), data, size, path) : Error();
  Error closeErr = f->Close();
  if (!err && closeErr) err = Wrap("close " + path, closeErr);
  return err;
}

}  // namespace drovelin
