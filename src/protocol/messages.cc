#include "protocol/messages.h"

#include <memory>

#include "protocol/gzip.h"
#include "protocol/wire.h"

namespace drovelin {
namespace {

// The fewest bytes one list item can take on the wire; a count that the remaining bytes
// cannot hold is refused before anything is reserved for it.
constexpr size_t kMinStringBytes = 2;
// An empty path's 2-byte length, Size, ModTime, Permissions and IsDir make 23 bytes, the layout
// PutFileEntry writes. If a field is removed there, this has to shrink too, or ReadCount may
// refuse valid counts.
constexpr size_t kMinFileEntryBytes = 2 + 8 + 8 + 4 + 1;
constexpr size_t kMinResumeInfoBytes = 2 + 8;

constexpr size_t kFileDataHeaderBytes = 5;

Error WriteBuf(Writer& w, wire::Buf& b) {
  return w.Write(b.bytes().data(), b.size());
}

// A field inside a message: an end of stream there is unexpected.
Error ReadField(Reader& r, void* buf, size_t len) {
  return NoEof(ReadFull(r, buf, len));
}

Result<bool> ReadBool(Reader& r) {
  uint8_t b = 0;
  if (Error err = ReadField(r, &b, 1)) return err;
  // Only 1 is true; a byte from 2 to 255 reads as false, without an error.
  return b == 1;
}

Result<uint8_t> ReadFieldU8(Reader& r) {
  uint8_t b = 0;
  if (Error err = ReadField(r, &b, 1)) return err;
  return b;
}

// A list count of a gzip-wrapped body: refused when negative, when the bytes the cap still
// allows could not hold that many items, or when it would pass the entry cap. Nothing is
// reserved for it; the lists grow only as items arrive.
Result<int32_t> ReadCount(GzipReader& r, size_t min_item_bytes, size_t& entries_left,
                          const char* list, const char* what) {
  auto n = ReadI32(r);
  if (!n.ok()) return n.error();
  // The sign is tested first, because a negative count cast to size_t would turn huge. With 230
  // bytes of budget and 23-byte entries, a count of 10 passes and 11 is refused.
  if (*n < 0 || static_cast<size_t>(*n) > r.Budget() / min_item_bytes) {
    return Errorf("invalid %s count: %d", list, *n);
  }
  if (static_cast<size_t>(*n) > entries_left) {
    return Errorf("%s too large: more than %zu entries", what, kMaxManifestEntries);
  }
  // Taken off the caller's allowance, so that several lists share one cap: 300,000 needed files
  // leave 200,000 for the lists that follow.
  entries_left -= static_cast<size_t>(*n);
  return *n;
}

Result<std::vector<std::string>> ReadStringList(GzipReader& r, size_t& entries_left,
                                                const char* list) {
  auto n = ReadCount(r, kMinStringBytes, entries_left, list, "manifest ack");
  if (!n.ok()) return n.error();
  std::vector<std::string> out;
  for (int32_t i = 0; i < *n; ++i) {
    auto s = readString(r);
    if (!s.ok()) return s.error();
    out.push_back(std::move(*s));
  }
  return out;
}

Error PutFileEntry(wire::Buf& b, const FileEntry& e) {
  if (Error err = b.String(e.Path)) return err;
  b.I64(e.Size);
  b.I64(e.ModTime);
  b.U32(e.Permissions);
  b.Bool(e.IsDir);
  return {};
}

Error PutStringList(wire::Buf& b, const std::vector<std::string>& list) {
  b.I32(static_cast<int32_t>(list.size()));
  for (const auto& s : list) {
    if (Error err = b.String(s)) return err;
  }
  return {};
}

// The count on the wire is that of `files`; TotalFiles goes out as `m` has it and is not compared
// with it.
Result<wire::Buf> ManifestBody(const Manifest& m, const std::vector<FileEntry>& files) {
  wire::Buf b(64 + files.size() * 64);
  b.U8(m.Version);
  b.I32(m.TotalFiles);
  b.I64(m.TotalSize);
  if (Error err = b.String(m.Hostname)) return err;
  b.I32(static_cast<int32_t>(files.size()));
  for (const auto& f : files) {
    if (Error err = PutFileEntry(b, f)) return err;
  }
  return b;
}

// ParseManifestAck reads the same sequence: both path lists, the skipped size, the resume list,
// then the hostname last.
Result<wire::Buf> ManifestAckBody(const ManifestAck& a) {
  wire::Buf b(64);
  if (Error err = PutStringList(b, a.NeedFiles)) return err;
  if (Error err = PutStringList(b, a.SkippedFiles)) return err;
  b.I64(a.SkippedSize);
  b.I32(static_cast<int32_t>(a.ResumeFiles.size()));
  for (const auto& ri : a.ResumeFiles) {
    if (Error err = b.String(ri.Path)) return err;
    b.I64(ri.Offset);
  }
  if (Error err = b.String(a.Hostname)) return err;
  return b;
}

// Type byte, compressed length, compressed body; nothing reaches the stream before the body
// is built and compressed.
Result<ManifestSizes> WriteGzipped(Writer& w, uint8_t type, std::vector<uint8_t>& body,
                                   const char* what) {
  // The reader inflates under the same kMaxManifestBody, so a larger body would be refused there
  // after the work of sending it.
  if (body.size() > kMaxManifestBody) {
    return Errorf("%s too large: %zu bytes", what, body.size());
  }
  std::vector<uint8_t> packed = GzipCompress(body);
  if (packed.size() > kMaxCompressedManifest) {
    return Errorf("%s too large: %zu compressed bytes", what, packed.size());
  }
  wire::Buf head;
  head.U8(type);
  head.U32(static_cast<uint32_t>(packed.size()));
  head.Bytes(packed.data(), packed.size());
  if (Error err = WriteBuf(w, head)) return err;
  return ManifestSizes{body.size(), packed.size()};
}

// Reads the type byte and the length, and opens the compressed body that follows for
// inflating under the body cap.
Error OpenGzipped(Reader& r, uint8_t want, const char* name, const char* what,
                  std::unique_ptr<GzipReader>& out) {
  // ReadU8 keeps a plain EOF here, so a connection closed between messages differs from one cut
  // inside a message.
  auto type = ReadU8(r);
  if (!type.ok()) return type.error();
  if (*type != want) return checkPeerError(*type, r, name);
  auto len = ReadU32(r);
  if (!len.ok()) return len.error();
  if (*len > kMaxCompressedManifest) {
    return Errorf("compressed %s too large: %u bytes", what, *len);
  }
  // GzipReader cannot be copied or moved, and its inflated_ member refers back to it, so it lives
  // on the heap and is handed out by pointer.
  out = std::make_unique<GzipReader>(r, *len, kMaxManifestBody);
  if (Error err = out->Open()) {
    // Failed() here means the bytes could not be read from the connection, and that error goes up
    // unwrapped; a bad gzip header gets the prefix.
    return out->Failed() ? err : Wrapf(err, "gzip decompress %s", what);
  }
  return {};
}

// Parses a gzip-wrapped body with `parse`, then reads off what is left of it. Errors of the
// inflating are "read decompressed %s: %w"; a body over the cap says the message is too large.
template <class T, class Parse>
Result<T> ReadGzipped(Reader& r, uint8_t want, const char* name, const char* what, Parse parse) {
  std::unique_ptr<GzipReader> gz;
  if (Error err = OpenGzipped(r, want, name, what, gz)) return err;
  auto inflate_error = [&](const Error& err) {
    if (gz->OverCap()) {
      return Errorf("read decompressed %s: %s too large: more than %zu bytes", what, what,
                    kMaxManifestBody);
    }
    return Wrapf(err, "read decompressed %s", what);
  };
  auto parsed = parse(*gz);
  // Failed() separates the two sources of error: a broken or oversized stream gets the inflate
  // wording, while a refused count or a body that ends too early keeps the parser's own.
  if (!parsed.ok()) return gz->Failed() ? inflate_error(parsed.error()) : parsed.error();
  // Compressed bytes left unread would be taken for the next message's type byte. Output behind
  // the last known field is discarded, not refused.
  if (Error err = gz->Drain()) return inflate_error(err);
  return parsed;
}

Result<Manifest> ParseManifest(GzipReader& r) {
  Manifest m;
  // ReadFieldU8 rather than ReadU8, so that an empty body is an unexpected end and not a plain
  // EOF.
  auto version = ReadFieldU8(r);
  if (!version.ok()) return version.error();
  m.Version = *version;
  auto total_files = ReadI32(r);
  if (!total_files.ok()) return total_files.error();
  m.TotalFiles = *total_files;
  auto total_size = ReadI64(r);
  if (!total_size.ok()) return total_size.error();
  m.TotalSize = *total_size;
  auto host = readString(r);
  if (!host.ok()) return host.error();
  m.Hostname = std::move(*host);
  size_t entries_left = kMaxManifestEntries;
  // A nearly full 32 MiB budget has room for about 1.46 million entries of 23 bytes, so there the
  // limit of 500,000 entries is the tighter one.
  auto n = ReadCount(r, kMinFileEntryBytes, entries_left, "file", "manifest");
  if (!n.ok()) return n.error();
  m.Files.reserve(static_cast<size_t>(*n));  // the count is bounded by the body cap above
  for (int32_t i = 0; i < *n; ++i) {
    auto e = readFileEntry(r);
    if (!e.ok()) return e.error();
    m.Files.push_back(std::move(*e));
  }
  return m;
}

Result<ManifestAck> ParseManifestAck(GzipReader& r) {
  ManifestAck a;
  // One allowance for all three lists, passed by reference and reduced by each count.
  size_t entries_left = kMaxManifestEntries;
  auto need = ReadStringList(r, entries_left, "need files");
  if (!need.ok()) return need.error();
  a.NeedFiles = std::move(*need);
  auto skipped = ReadStringList(r, entries_left, "skipped files");
  if (!skipped.ok()) return skipped.error();
  a.SkippedFiles = std::move(*skipped);
  auto skipped_size = ReadI64(r);
  if (!skipped_size.ok()) return skipped_size.error();
  a.SkippedSize = *skipped_size;
  auto n = ReadCount(r, kMinResumeInfoBytes, entries_left, "resume files", "manifest ack");
  if (!n.ok()) return n.error();
  for (int32_t i = 0; i < *n; ++i) {
    ResumeInfo ri;
    auto path = readString(r);
    if (!path.ok()) return path.error();
    ri.Path = std::move(*path);
    auto offset = ReadI64(r);
    if (!offset.ok()) return offset.error();
    ri.Offset = *offset;
    a.ResumeFiles.push_back(std::move(ri));
  }
  auto host = readString(r);
  if (!host.ok()) return host.error();
  a.Hostname = std::move(*host);
  return a;
}

// Reads a type byte and, when it is `want`, nothing more; otherwise the peer's error.
Error ExpectType(Reader& r, uint8_t want, const char* name) {
  auto type = ReadU8(r);
  if (!type.ok()) return type.error();
  if (*type != want) return checkPeerError(*type, r, name);
  return {};
}

}  // namespace

// The match is exact and case-sensitive: an empty string, or a name not listed such as "lan", gets
// the 1 MiB interval.
int64_t chunkAckInterval(const std::string& conn_type) {
  if (conn_type == "LAN" || conn_type == "direct" || conn_type == "LAN-relay") {
    return kChunkAckIntervalFast;
  }
  return kChunkAckIntervalSlow;
}

// ---- field helpers ----

Result<uint8_t> ReadU8(Reader& r) {
  uint8_t b = 0;
  if (Error err = ReadFull(r, &b, 1)) return err;
  return b;
}

Result<uint16_t> ReadU16(Reader& r) {
  uint8_t b[2];
  if (Error err = ReadField(r, b, sizeof b)) return err;
  return GetU16(b);
}

Result<uint32_t> ReadU32(Reader& r) {
  uint8_t b[4];
  if (Error err = ReadField(r, b, sizeof b)) return err;
  return GetU32(b);
}

Result<uint64_t> ReadU64(Reader& r) {
  uint8_t b[8];
  if (Error err = ReadField(r, b, sizeof b)) return err;
  return GetU64(b);
}

Result<int32_t> ReadI32(Reader& r) {
  auto v = ReadU32(r);
  if (!v.ok()) return v.error();
  // Same bits, read as two's complement: 0xFFFFFFFF becomes -1, which is why callers that use the
  // value as a count or length test for negatives.
  return static_cast<int32_t>(*v);
}

Result<int64_t> ReadI64(Reader& r) {
  auto v = ReadU64(r);
  if (!v.ok()) return v.error();
  return static_cast<int64_t>(*v);
}

Error writeString(Writer& w, const std::string& s) {
  wire::Buf b;
  if (Error err = b.String(s)) return err;
  return WriteBuf(w, b);
}

Result<std::string> readString(Reader& r) {
  auto n = ReadU16(r);
  if (!n.ok()) return n.error();
  // The 16-bit length holds this allocation to 65,535 bytes, so no separate cap is needed.
  std::string s(*n, '\0');
  if (Error err = ReadField(r, s.data(), s.size())) return err;
  return s;
}

Error writeFileEntry(Writer& w, const FileEntry& e) {
  wire::Buf b;
  if (Error err = PutFileEntry(b, e)) return err;
  return WriteBuf(w, b);
}

// The mirror of PutFileEntry; a change in one without the other shifts the fields that come after
// it.
Result<FileEntry> readFileEntry(Reader& r) {
  FileEntry e;
  auto path = readString(r);
  if (!path.ok()) return path.error();
  e.Path = std::move(*path);
  auto size = ReadI64(r);
  if (!size.ok()) return size.error();
  e.Size = *size;
  auto mtime = ReadI64(r);
  if (!mtime.ok()) return mtime.error();
  e.ModTime = *mtime;
  auto perms = ReadU32(r);
  if (!perms.ok()) return perms.error();
  e.Permissions = *perms;
  auto dir = ReadBool(r);
  if (!dir.ok()) return dir.error();
  e.IsDir = *dir;
  return e;
}

// ---- writers ----

Result<ManifestSizes> WriteManifest(Writer& w, const Manifest& m) {
  return WriteManifest(w, m, m.Files);
}

Result<ManifestSizes> WriteManifest(Writer& w, const Manifest& m,
                                    const std::vector<FileEntry>& files) {
  // Tested before the body is built; ReadCount applies the same cap on the other side.
  if (files.size() > kMaxManifestEntries) {
    return Errorf("manifest too large: %zu entries (at most %zu)", files.size(),
                  kMaxManifestEntries);
  }
  auto body = ManifestBody(m, files);
  if (!body.ok()) return body.error();
  return WriteGzipped(w, kMsgManifest, body->bytes(), "manifest");
}

Error WriteManifestAck(Writer& w, const ManifestAck& ack) {
  auto body = ManifestAckBody(ack);
  if (!body.ok()) return body.error();
  auto sizes = WriteGzipped(w, kMsgManifestAck, body->bytes(), "manifest ack");
  return sizes.ok() ? Error() : sizes.error();
}

Error WriteFileStart(Writer& w, const FileStart& s) {
  // The fixed fields take 31 bytes (1 + 2 + 8 + 8 + 4 + 4 + 4), so 32 plus the path holds the
  // whole message.
  wire::Buf b(32 + s.Path.size());
  b.U8(kMsgFileStart);
  if (Error err = b.String(s.Path)) return err;
  b.I64(s.Size);
  b.I64(s.ModTime);
  b.U32(s.Permissions);
  b.I32(s.Index);
  b.I32(s.Total);
  return WriteBuf(w, b);
}

Error WriteFileData(Writer& w, const void* data, size_t len) {
  if (len > kMaxFileData) return Errorf("file data too large: %zu bytes", len);
  uint8_t head[kFileDataHeaderBytes];
  head[0] = kMsgFileData;
  PutU32(head + 1, static_cast<uint32_t>(len));
  // Once this header is out, the reader expects exactly `len` bytes: another message between the
  // two writes, or a failed second write, leaves the stream unusable.
  if (Error err = w.Write(head, sizeof head)) return err;
  // An empty chunk is the 5-byte header alone, and `data` may then be null.
  if (len == 0) return {};
  return w.Write(data, len);
}

Error WriteFileEnd(Writer& w, const FileEnd& end) {
  wire::Buf b;
  b.U8(kMsgFileEnd);
  b.U32(end.Checksum);
  return WriteBuf(w, b);
}

Error WriteTransferComplete(Writer& w, const TransferComplete& c) {
  wire::Buf b;
  b.U8(kMsgTransferComplete);
  b.I32(c.FilesTransferred);
  b.I64(c.BytesTransferred);
  b.I64(c.Duration);
  return WriteBuf(w, b);
}

Error WriteTransferAck(Writer& w, const TransferAck& ack) {
  wire::Buf b;
  b.U8(kMsgTransferAck);
  b.I32(ack.FilesReceived);
  b.I64(ack.BytesReceived);
  return WriteBuf(w, b);
}

Error WriteFileAck(Writer& w, const FileAck& ack) {
  wire::Buf b;
  b.U8(kMsgFileAck);
  b.U8(ack.Action);
  b.I64(ack.Offset);
  return WriteBuf(w, b);
}

Error WriteChunkAck(Writer& w, const ChunkAck& ack) {
  wire::Buf b;
  b.U8(kMsgChunkAck);
  b.I64(ack.BytesReceived);
  return WriteBuf(w, b);
}

Error WriteError(Writer& w, const ErrorMsg& msg) {
  wire::Buf b;
  b.U8(kMsgError);
  b.U8(msg.Code);
  if (Error err = b.String(msg.Message)) return err;
  return WriteBuf(w, b);
}

// ---- readers ----

Error checkPeerError(uint8_t type, Reader& r, const char* expected) {
  if (type == kMsgError) {
    auto msg = ReadError(r);
    // A connection that breaks off inside the Error message gets a fixed text of its own, since
    // the peer's reason is lost.
    if (!msg.ok()) return Errorf("peer disconnected (failed to read details)");
    return PeerError(*msg);
  }
  // The body of the unexpected message stays unread, so the stream cannot be used for further
  // messages.
  return Errorf("expected %s, got type %d", expected, type);
}

Error PeerError(const ErrorMsg& msg, const std::string& prefix) {
  std::string text = prefix + msg.Message;
  // With a prefix the text is never empty, so the fallback serves only an empty message without
  // one.
  if (text.empty()) text = "peer error";
  return {msg.Code == kErrorCodeCancelled ? ErrKind::kPeerCancelled : ErrKind::kPeerError, text};
}

Result<Manifest> ReadManifest(Reader& r) {
  return ReadGzipped<Manifest>(r, kMsgManifest, "Manifest", "manifest", ParseManifest);
}

Result<ManifestAck> ReadManifestAck(Reader& r) {
  return ReadGzipped<ManifestAck>(r, kMsgManifestAck, "ManifestAck", "manifest ack",
                                  ParseManifestAck);
}

Result<TransferAck> ReadTransferAck(Reader& r) {
  if (Error err = ExpectType(r, kMsgTransferAck, "TransferAck")) return err;
  TransferAck ack;
  auto files = ReadI32(r);
  if (!files.ok()) return files.error();
  ack.FilesReceived = *files;
  auto bytes = ReadI64(r);
  if (!bytes.ok()) return bytes.error();
  ack.BytesReceived = *bytes;
  return ack;
}

Result<FileAck> ReadFileAck(Reader& r) {
  if (Error err = ExpectType(r, kMsgFileAck, "FileAck")) return err;
  FileAck ack;
  auto action = ReadFieldU8(r);
  if (!action.ok()) return action.error();
  // Passed on as sent: a value outside FileAction is not refused here.
  ack.Action = *action;
  auto offset = ReadI64(r);
  if (!offset.ok()) return offset.error();
  ack.Offset = *offset;
  return ack;
}

Result<ChunkAck> ReadChunkAck(Reader& r) {
  if (Error err = ExpectType(r, kMsgChunkAck, "ChunkAck")) return err;
  auto bytes = ReadI64(r);
  if (!bytes.ok()) return bytes.error();
  return ChunkAck{*bytes};
}

template <class Bytes>
Result<uint8_t> ReadFileData(Reader& r, Bytes& data) {
  auto type = ReadU8(r);
  if (!type.ok()) return type.error();
  if (*type != kMsgFileData) return *type;
  auto len = ReadI32(r);
  if (!len.ok()) return len.error();
  if (*len < 0) return Errorf("invalid file data length: %d", *len);
  if (static_cast<uint32_t>(*len) > kMaxFileData) {
    return Errorf("file data too large: %d bytes", *len);
  }
  data.resize(*len);
  if (Error err = ReadField(r, data.data(), data.size())) return err;
  return *type;
}
template Result<uint8_t> ReadFileData(Reader& r, std::vector<uint8_t>& data);
template Result<uint8_t> ReadFileData(Reader& r, AlignedBytes& data);

Result<FileEnd> ReadFileEnd(Reader& r) {
  // Follows a type byte that the caller has already read, for instance through ReadFileData.
  auto sum = ReadU32(r);
  if (!sum.ok()) return sum.error();
  return FileEnd{*sum};
}

Result<TransferComplete> ReadTransferComplete(Reader& r) {
  TransferComplete c;
  auto files = ReadI32(r);
  if (!files.ok()) return files.error();
  c.FilesTransferred = *files;
  auto bytes = ReadI64(r);
  if (!bytes.ok()) return bytes.error();
  c.BytesTransferred = *bytes;
  auto ms = ReadI64(r);
  if (!ms.ok()) return ms.error();
  c.Duration = *ms;
  return c;
}

Result<ErrorMsg> ReadError(Reader& r) {
  ErrorMsg m;
  auto code = ReadFieldU8(r);
  if (!code.ok()) return code.error();
  m.Code = *code;
  auto text = readString(r);
  if (!text.ok()) return text.error();
  m.Message = std::move(*text);
  return m;
}

Result<FileStart> readFileStartBody(Reader& r) {
  FileStart s;
  auto path = readString(r);
  if (!path.ok()) return path.error();
  s.Path = std::move(*path);
  auto size = ReadI64(r);
  if (!size.ok()) return size.error();
  s.Size = *size;
  auto mtime = ReadI64(r);
  if (!mtime.ok()) return mtime.error();
  s.ModTime = *mtime;
  auto perms = ReadU32(r);
  if (!perms.ok()) return perms.error();
  s.Permissions = *perms;
  // Index and Total are taken as sent, with no test of one against the other.
  auto index = ReadI32(r);
  if (!index.ok()) return index.error();
  s.Index = *index;
  auto total = ReadI32(r);
  if (!total.ok()) return total.error();
  s.Total = *total;
  return s;
}

}  // namespace drovelin
