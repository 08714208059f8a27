/*
 * Streams a folder tree over one connection as a run of records and rebuilds it on the other side.
 * Each record is a 12-byte header (4 bytes of name length, 8 of file size), then the name, then
 * the contents. An all-zero header ends the run, and the receiver answers it with one byte, so
 * ReferenceSend returns success only after the other side has written the last file. Both
 * functions must agree on this layout.
 */
#include "bench_reference.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "core/io.h"
#include "core/strings.h"

namespace drovelin::bench {
namespace {

namespace fs = std::filesystem;
constexpr size_t kBuf = 1 << 20;
constexpr int64_t kSyncThreshold = 4 << 20;

Error Sys(const char* what) {
  return Errorf("%s: %s", what, Error::FromErrno(errno).message().c_str());
}

}  // namespace

Error ReferenceSend(Conn& conn, const std::string& root) {
  BufWriter out(conn, kBuf);
  auto buf = std::make_unique<uint8_t[]>(kBuf);
  // With root "/tmp/big" the base is "/tmp", so "/tmp/big/a.bin" travels as "big/a.bin" and the
  // receiver recreates the "big" folder.
  fs::path base = fs::path(root).parent_path();
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string rel = e.path().lexically_relative(base).string();
    int fd = open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Sys("open");
    struct stat st {};
    fstat(fd, &st);
    uint8_t head[12];
    PutU32(head, static_cast<uint32_t>(rel.size()));
    PutU64(head + 4, static_cast<uint64_t>(st.st_size));
    if (Error err = out.Write(head, sizeof head)) return err;
    if (Error err = out.Write(rel.data(), rel.size())) return err;
    // Sends exactly the size announced in the header, even if the file has grown since; one byte
    // more would be read as the next header.
    int64_t left = st.st_size;
    while (left > 0) {
      ssize_t n = read(fd, buf.get(), std::min<int64_t>(left, kBuf));
      if (n <= 0) return Sys("read");
      if (Error err = out.Write(buf.get(), static_cast<size_t>(n))) return err;
      left -= n;
    }
    close(fd);
  }
  uint8_t end[12] = {};
  if (Error err = out.Write(end, sizeof end)) return err;
  // Must come before the wait for the answer: bytes still buffered here would leave both sides
  // waiting for each other.
  if (Error err = out.Flush()) return err;
  uint8_t ack;
  return ReadFull(conn, &ack, 1);
}

Error ReferenceReceive(Conn& conn, const std::string& out) {
  BufReader in(conn, kBuf);
  auto buf = std::make_unique<uint8_t[]>(kBuf);
  std::string last_dir;
  while (true) {
    uint8_t head[12];
    if (Error err = ReadFull(in, head, sizeof head)) return err;
    uint32_t len = GetU32(head);
    int64_t size = static_cast<int64_t>(GetU64(head + 4));
    if (len == 0) break;
    std::string rel(len, '\0');
    if (Error err = ReadFull(in, rel.data(), len)) return err;
    fs::path path = fs::path(out) / rel;
    // Files of one folder usually arrive in a row, so the folder is created only when the parent
    // path changes.
    if (path.parent_path().string() != last_dir) {
      fs::create_directories(path.parent_path());
      last_dir = path.parent_path().string();
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Sys("create");
    for (int64_t left = size; left > 0;) {
      // Capped at what is left of this file, so the next header stays in the reader.
      size_t want = static_cast<size_t>(std::min<int64_t>(left, kBuf));
      auto n = in.Read(buf.get(), want);
      if (!n.ok()) return n.error();
      if (write(fd, buf.get(), *n) != static_cast<ssize_t>(*n)) return Sys("write");
      left -= static_cast<int64_t>(*n);
    }
    if (size >= kSyncThreshold) fdatasync(fd);
    close(fd);
  }
  uint8_t ack = 1;
  return conn.Write(&ack, 1);
}

}  // namespace drovelin::bench
