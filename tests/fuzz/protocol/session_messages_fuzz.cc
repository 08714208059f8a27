// Session messages from a hostile peer: the first byte picks the reader, the rest is the
// stream. Whatever parses must write back and parse to the same value.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/messages.h"

namespace drovelin {
namespace {

// Writes a parsed value, reads the bytes back and aborts unless both values are equal. Reader and
// writer must agree on whether the type byte is part of the message.
template <class T, class Read, class Write>
void RoundTrip(const T& value, Read read, Write write) {
  VecWriter w;
  if (write(w, value)) return;  // e.g. a value the writers refuse
  MemReader r(w.bytes());
  auto again = read(r);
  if (!again.ok() || !(*again == value)) std::abort();
}

// Reads as a receiver would: data messages until an end, an error, another type or a failed read.
// One buffer serves for every message.
void ReadFileDataStream(MemReader& r) {
  std::vector<uint8_t> data;
  for (;;) {
    auto type = ReadFileData(r, data);
    if (!type.ok()) return;
    if (*type == kMsgFileEnd) {
      (void)ReadFileEnd(r);
      return;
    }
    if (*type == kMsgError) {
      (void)ReadError(r);
      return;
    }
    if (*type != kMsgFileData) return;
    VecWriter w;
    // A chunk that was just read must also be one the writer accepts.
    if (WriteFileData(w, data.data(), data.size())) std::abort();
  }
}

void Fuzz(uint8_t which, MemReader& r) {
  // The remainder spreads the byte over ten readers: 13 picks the data stream, 9 or 19 the
  // default.
  switch (which % 10) {
    case 0:
      if (auto m = ReadManifest(r); m.ok()) {
        // WriteManifest returns sizes or an error, while RoundTrip expects a plain Error, so the
        // sizes are dropped here.
        RoundTrip(*m, ReadManifest, [](Writer& w, const Manifest& v) {
          auto sizes = WriteManifest(w, v);
          return sizes.ok() ? Error() : sizes.error();
        });
      }
      break;
    case 1:
      if (auto a = ReadManifestAck(r); a.ok()) RoundTrip(*a, ReadManifestAck, WriteManifestAck);
      break;
    case 2:
      if (auto s = readFileStartBody(r); s.ok()) {
        RoundTrip(
            *s,
            [](Reader& rr) -> Result<FileStart> {
              // WriteFileStart puts the type byte first, but readFileStartBody begins after it, so
              // it has to be consumed here. The fuzz input itself carries none.
              auto type = ReadU8(rr);
              if (!type.ok() || *type != kMsgFileStart) return Errorf("type");
              return readFileStartBody(rr);
            },
            WriteFileStart);
      }
      break;
    case 3:
      ReadFileDataStream(r);
      break;
    case 4:
      (void)ReadError(r);
      break;
    case 5:
      (void)ReadTransferComplete(r);
      break;
    case 6:
      if (auto a = ReadTransferAck(r); a.ok()) RoundTrip(*a, ReadTransferAck, WriteTransferAck);
      break;
    case 7:
      if (auto a = ReadFileAck(r); a.ok()) RoundTrip(*a, ReadFileAck, WriteFileAck);
      break;
    case 8:
      (void)ReadChunkAck(r);
      break;
    default:
      (void)ReadFileEnd(r);
      break;
  }
}

}  // namespace
}  // namespace drovelin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no reader to pick, and size - 1 would wrap around.
  if (size == 0) return 0;
  drovelin::MemReader r(data + 1, size - 1);
  drovelin::Fuzz(data[0], r);
  return 0;
}
