/*
 * Carries many small files in few messages: a query that lists path, size and time, an ack that
 * answers with 16-bit positions, and a batch with the contents. Writers build each message whole
 * and write it once. The batch has its own length and CRC-32: the reader takes the full payload
 * into memory, checks the sum, and only then parses entries from that buffer. ReadSmallFileQuery
 * and ReadSmallFileBatch expect the type byte to be consumed already, while ReadSmallFileQueryAck
 * reads its own.
 */
#include "protocol/small_files.h"

#include "protocol/crc32.h"
#include "protocol/messages.h"
#include "protocol/wire.h"

namespace drovelin {
namespace {

constexpr size_t kMaxEntries = 65535;  // counts are 16-bit
constexpr size_t kBatchReservePerEntry = 128;
constexpr size_t kBatchHeaderBytes = 5;
constexpr size_t kCrcBytes = 4;
// An empty batch: the 16-bit count and the CRC, 6 bytes.
constexpr uint32_t kMinBatchPayload = 2 + kCrcBytes;

Error CheckCount(size_t n) {
  // Without this the cast to uint16_t would wrap, and 65,536 entries would go out as a count of 0.
  if (n > kMaxEntries) return Errorf("too many entries: %zu", n);
  return {};
}

Error PutBatchEntry(wire::Buf& b, const SmallFileBatchEntry& e, size_t i) {
  if (Error err = b.String(e.Path)) return err;
  b.I64(e.Size);
  b.I64(e.ModTime);
  b.U32(e.Permissions);
  // No data follows a size of zero or less. ReadBatchEntry applies the same test, and the two have
  // to agree or the entries after it are misread.
  if (e.Size <= 0) return {};
  if (static_cast<uint64_t>(e.Size) > e.Data.size()) {
    return Errorf("batch file[%zu] has %zu bytes of data for size %lld", i, e.Data.size(),
                  static_cast<long long>(e.Size));
  }
  // Data may be longer than Size; only its first Size bytes are sent.
  b.Bytes(e.Data.data(), static_cast<size_t>(e.Size));
  return {};
}

Result<SmallFileBatchEntry> ReadBatchEntry(MemReader& r, int i) {
  SmallFileBatchEntry e;
  auto path = readString(r);
  if (!path.ok()) return Wrapf(path.error(), "read batch file[%d] path", i);
  e.Path = std::move(*path);
  auto size = ReadI64(r);
  if (!size.ok()) return Wrapf(size.error(), "read batch file[%d] size", i);
  e.Size = *size;
  auto mtime = ReadI64(r);
  if (!mtime.ok()) return Wrapf(mtime.error(), "read batch file[%d] modtime", i);
  e.ModTime = *mtime;
  auto perms = ReadU32(r);
  if (!perms.ok()) return Wrapf(perms.error(), "read batch file[%d] perms", i);
  e.Permissions = *perms;
  if (e.Size <= 0) return e;
  // Checked against what is left before any memory of that size is taken.
  if (static_cast<uint64_t>(e.Size) > r.Remaining()) {
    return Wrapf(Error::UnexpectedEof(), "read batch file[%d] data", i);
  }
  e.Data.resize(static_cast<size_t>(e.Size));
  if (Error err = NoEof(ReadFull(r, e.Data.data(), e.Data.size()))) {
    return Wrapf(err, "read batch file[%d] data", i);
  }
  return e;
}

}  // namespace

Error WriteSmallFileQuery(Writer& w, const std::vector<SmallFileQueryEntry>& entries) {
  if (Error err = CheckCount(entries.size())) return err;
  wire::Buf b(3 + entries.size() * 64);
  b.U8(kMsgSmallFileQuery);
  b.U16(static_cast<uint16_t>(entries.size()));
  for (const auto& e : entries) {
    if (Error err = b.String(e.Path)) return err;
    b.I64(e.Size);
    b.I64(e.ModTime);
  }
  return w.Write(b.bytes().data(), b.size());
}

Result<std::vector<SmallFileQueryEntry>> ReadSmallFileQuery(Reader& r) {
  auto n = ReadU16(r);
  if (!n.ok()) return n.error();
  // Not reserved up front: the peer must send each entry it counts.
  std::vector<SmallFileQueryEntry> out;
  for (int i = 0; i < *n; ++i) {
    SmallFileQueryEntry e;
    auto path = readString(r);
    if (!path.ok()) return Wrapf(path.error(), "read query entry[%d] path", i);
    e.Path = std::move(*path);
    auto size = ReadI64(r);
    if (!size.ok()) return Wrapf(size.error(), "read query entry[%d] size", i);
    e.Size = *size;
    auto mtime = ReadI64(r);
    if (!mtime.ok()) return Wrapf(mtime.error(), "read query entry[%d] modtime", i);
    e.ModTime = *mtime;
    out.push_back(std::move(e));
  }
  return out;
}

Error WriteSmallFileQueryAck(Writer& w, const std::vector<uint16_t>& positions) {
  if (Error err = CheckCount(positions.size())) return err;
  wire::Buf b(3 + positions.size() * 2);
  b.U8(kMsgSmallFileQueryAck);
  b.U16(static_cast<uint16_t>(positions.size()));
  // Sent in the given order, duplicates included; three positions make a message of 9 bytes.
  for (uint16_t p : positions) b.U16(p);
  return w.Write(b.bytes().data(), b.size());
}

Result<std::vector<uint16_t>> ReadSmallFileQueryAck(Reader& r) {
  auto type = ReadU8(r);
  if (!type.ok()) return type.error();
  if (*type != kMsgSmallFileQueryAck) return checkPeerError(*type, r, "SmallFileQueryAck");
  auto n = ReadU16(r);
  if (!n.ok()) return n.error();
  std::vector<uint16_t> out;
  for (int i = 0; i < *n; ++i) {
    auto p = ReadU16(r);
    if (!p.ok()) return p.error();
    out.push_back(*p);
  }
  return out;
}

Error WriteSmallFileBatch(Writer& w, const std::vector<SmallFileBatchEntry>& entries) {
  if (Error err = CheckCount(entries.size())) return err;
  // Header and payload leave in one write, so that no other message can come between them.
  wire::Buf b(kBatchHeaderBytes + entries.size() * kBatchReservePerEntry);
  b.U8(kMsgSmallFileBatch);
  b.U32(0);  // the payload length, filled in below
  b.U16(static_cast<uint16_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    if (Error err = PutBatchEntry(b, entries[i], i)) return err;
  }
  // Taken after the last entry, because appending can move the buffer. The sum covers the count
  // and the entries, not the type or length.
  uint8_t* payload = b.bytes().data() + kBatchHeaderBytes;
  b.U32(Crc32Update(0, payload, b.size() - kBatchHeaderBytes));
  // Includes the CRC just appended. One entry with path "a" and 3 bytes of data gives 2 + 26 + 4 =
  // 32, and 37 bytes on the wire.
  const size_t payload_len = b.size() - kBatchHeaderBytes;
  if (payload_len > kMaxBatchPayload) {
    return Errorf("batch payload too large: %zu bytes", payload_len);
  }
  // Appending the CRC may have moved the buffer again, so its address is asked for anew.
  PutU32(b.bytes().data() + 1, static_cast<uint32_t>(payload_len));
  return w.Write(b.bytes().data(), b.size());
}

Result<std::vector<SmallFileBatchEntry>> ReadSmallFileBatch(Reader& r) {
  auto len = ReadU32(r);
  if (!len.ok()) return Wrap("read batch payload length", len.error());
  // A minimum of 6 bytes keeps the subtraction of kCrcBytes below from wrapping and leaves room
  // for the count.
  if (*len < kMinBatchPayload) return Errorf("batch payload too small: %d", *len);
  if (*len > kMaxBatchPayload) return Errorf("batch payload too large: %u bytes", *len);
  std::vector<uint8_t> payload;
  // The whole payload leaves the stream here, so a bad sum or entry found later still leaves `r`
  // at the next message.
  if (Error err = wire::ReadExact(r, *len, payload)) return Wrap("read batch payload", err);

  size_t body_len = payload.size() - kCrcBytes;
  uint32_t expected = GetU32(payload.data() + body_len);
  uint32_t actual = Crc32Update(0, payload.data(), body_len);
  if (expected != actual) {
    return Errorf("batch CRC mismatch: expected %08x, got %08x", expected, actual);
  }

  // Ends before the CRC, so an entry with a wrong size cannot read into it. Bytes behind the last
  // counted entry are ignored.
  MemReader body(payload.data(), body_len);
  auto n = ReadU16(body);
  if (!n.ok()) return n.error();
  std::vector<SmallFileBatchEntry> out;
  for (int i = 0; i < *n; ++i) {
    auto e = ReadBatchEntry(body, i);
    if (!e.ok()) return e.error();
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace drovelin
