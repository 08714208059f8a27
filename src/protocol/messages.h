// The session codec: every message a sender and a receiver exchange, byte for byte. There is no
// outer frame: a type byte, then a body whose layout the type fixes. Integers are big-endian.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/aligned_bytes.h"
#include "core/io.h"

namespace drovelin {

// Type codes (the first byte of every message).
enum MsgType : uint8_t {
  kMsgManifest = 1,
  kMsgManifestAck = 2,
  kMsgFileStart = 3,
  kMsgFileData = 4,
  kMsgFileEnd = 5,
  kMsgTransferComplete = 6,
  kMsgTransferAck = 7,
  kMsgFileAck = 8,
  kMsgError = 10,
  kMsgChunkAck = 25,
  kMsgSmallFileBatch = 30,
  kMsgSmallFileQuery = 31,
  kMsgSmallFileQueryAck = 32,
};

inline constexpr uint8_t kProtocolVersion = 8;

// What one message may claim of our memory; the peer's counts are never trusted. A manifest
// body inflates to at most kMaxManifestBody bytes and parses to at most kMaxManifestEntries
// entries (all lists of an acknowledgement together), which keeps a parsed manifest well
// under 100 MiB.
inline constexpr uint32_t kMaxCompressedManifest = 64u << 20;
inline constexpr size_t kMaxManifestBody = 32u << 20;
inline constexpr size_t kMaxManifestEntries = 500000;
inline constexpr uint32_t kMaxFileData = 16u << 20;
inline constexpr uint32_t kMaxBatchPayload = 16u << 20;
inline constexpr size_t kMaxStringBytes = 65535;

// Content bytes between two ChunkAcks: 16 MiB on fast paths, 1 MiB on anything else.
inline constexpr int64_t kChunkAckIntervalFast = 16 << 20;
inline constexpr int64_t kChunkAckIntervalSlow = 1 << 20;
int64_t chunkAckInterval(const std::string& conn_type);
// How many ChunkAcks a sender may be owed before it waits for one. An older peer ("bep/1.0")
// is owed one at a time: the sender reads each before it sends anything else. Between two
// ends that proved the pairing code the sender runs this many intervals ahead, so the link
// never drains at an acknowledgement, and the receiver sends each one once the writer thread
// stored its block, with at most one waiting for the writer, and at once while nothing more
// has arrived.
inline constexpr int kAckWindowOlderPeer = 1;
inline constexpr int kAckWindowProven = 4;

enum FileAction : uint8_t { kActionAccept = 0, kActionSkip = 1, kActionResume = 2 };
// Codes of the Error message: the peer's user cancelled, or the peer failed and says why.
// Older peers read only the text.
inline constexpr uint8_t kErrorCodeCancelled = 1;
inline constexpr uint8_t kErrorCodeFailed = 2;

struct FileEntry {
  std::string Path;  // relative, "/" separators
  int64_t Size = 0;
  int64_t ModTime = 0;  // Unix seconds
  uint32_t Permissions = 0;
  bool IsDir = false;
  bool operator==(const FileEntry&) const = default;
};

struct Manifest {
  uint8_t Version = kProtocolVersion;
  int32_t TotalFiles = 0;
  int64_t TotalSize = 0;
  std::string Hostname;
  std::vector<FileEntry> Files;
  bool operator==(const Manifest&) const = default;
};

struct ResumeInfo {
  std::string Path;
  int64_t Offset = 0;
  bool operator==(const ResumeInfo&) const = default;
};

struct ManifestAck {
  std::vector<std::string> NeedFiles;
  std::vector<std::string> SkippedFiles;
  int64_t SkippedSize = 0;
  std::vector<ResumeInfo> ResumeFiles;
  std::string Hostname;
  bool operator==(const ManifestAck&) const = default;
};

struct FileStart {
  std::string Path;
  int64_t Size = 0;
  int64_t ModTime = 0;
  uint32_t Permissions = 0;
  int32_t Index = 0;
  int32_t Total = 0;
  bool operator==(const FileStart&) const = default;
};

struct FileEnd {
  uint32_t Checksum = 0;
};

struct TransferComplete {
  int32_t FilesTransferred = 0;
  int64_t BytesTransferred = 0;
  int64_t Duration = 0;  // milliseconds
  bool operator==(const TransferComplete&) const = default;
};

struct TransferAck {
  int32_t FilesReceived = 0;
  int64_t BytesReceived = 0;
  bool operator==(const TransferAck&) const = default;
};

struct FileAck {
  uint8_t Action = kActionAccept;
  int64_t Offset = 0;
  bool operator==(const FileAck&) const = default;
};

struct ChunkAck {
  int64_t BytesReceived = 0;
};

struct ErrorMsg {
  uint8_t Code = 0;
  std::string Message;
};

struct ManifestSizes {
  size_t uncompressed = 0;
  size_t compressed = 0;
};

// Writers: each writes the type byte and the whole message.
Result<ManifestSizes> WriteManifest(Writer& w, const Manifest& m);
// The same with `files` as the entries (m.Files is not read): a long list is not copied.
Result<ManifestSizes> WriteManifest(Writer& w, const Manifest& m,
                                    const std::vector<FileEntry>& files);
Error WriteManifestAck(Writer& w, const ManifestAck& ack);
Error WriteFileStart(Writer& w, const FileStart& start);
// Header (type and length) in one write, the content in a second, without copying it.
Error WriteFileData(Writer& w, const void* data, size_t len);
Error WriteFileEnd(Writer& w, const FileEnd& end);
Error WriteTransferComplete(Writer& w, const TransferComplete& c);
Error WriteTransferAck(Writer& w, const TransferAck& ack);
Error WriteFileAck(Writer& w, const FileAck& ack);
Error WriteChunkAck(Writer& w, const ChunkAck& ack);
Error WriteError(Writer& w, const ErrorMsg& msg);

// Readers that read the type byte themselves and expect one type; any other type goes to
// checkPeerError.
Result<Manifest> ReadManifest(Reader& r);
Result<ManifestAck> ReadManifestAck(Reader& r);
Result<TransferAck> ReadTransferAck(Reader& r);
Result<FileAck> ReadFileAck(Reader& r);
Result<ChunkAck> ReadChunkAck(Reader& r);

// Reads the type byte; for type 4 also the content into `data` (resized). For any other type
// it returns that type at once and leaves the rest of the message unread. `Bytes` is
// std::vector<uint8_t> or AlignedBytes.
template <class Bytes>
Result<uint8_t> ReadFileData(Reader& r, Bytes& data);

// Body readers: the caller has consumed the type byte.
Result<FileEnd> ReadFileEnd(Reader& r);
Result<TransferComplete> ReadTransferComplete(Reader& r);
Result<ErrorMsg> ReadError(Reader& r);
// The error a received Error message stands for: its text (after `prefix`), of kind
// kPeerCancelled for the cancel code and kPeerError for any other.
Error PeerError(const ErrorMsg& msg, const std::string& prefix = "");
Result<FileStart> readFileStartBody(Reader& r);

// Type 10: the peer's own message text (or "peer disconnected (failed to read details)"), of
// kind kPeerCancelled when the peer's code says it cancelled, else kPeerError; anything else:
// "expected %s, got type %d".
Error checkPeerError(uint8_t type, Reader& r, const char* expected);

// Field helpers, shared with the small-file messages.
Error writeString(Writer& w, const std::string& s);
Result<std::string> readString(Reader& r);
Error writeFileEntry(Writer& w, const FileEntry& e);
Result<FileEntry> readFileEntry(Reader& r);
// ReadU8 reports a stream that ends before it as "EOF" (it reads type bytes); the wider fields
// always sit inside a message, so for them any end of stream is "unexpected EOF".
Result<uint8_t> ReadU8(Reader& r);
Result<uint16_t> ReadU16(Reader& r);
Result<uint32_t> ReadU32(Reader& r);
Result<uint64_t> ReadU64(Reader& r);
Result<int32_t> ReadI32(Reader& r);
Result<int64_t> ReadI64(Reader& r);

}  // namespace drovelin
