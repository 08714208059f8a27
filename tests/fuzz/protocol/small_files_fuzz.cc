// Small-file messages from a hostile peer: the first byte picks the reader, the rest is the
// stream. Whatever parses must write back and parse to the same value.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/messages.h"
#include "protocol/small_files.h"

namespace drovelin {
namespace {

// Writes, skips the type byte, and reads again with a body reader.
template <class T, class Read, class Write>
void RoundTripBody(const T& value, Read read, Write write) {
  VecWriter w;
  if (write(w, value)) std::abort();
  MemReader r(w.bytes());
  if (!ReadU8(r).ok()) std::abort();
  auto again = read(r);
  if (!again.ok() || !(*again == value)) std::abort();
}

void Fuzz(uint8_t which, MemReader& r) {
  switch (which % 3) {
    case 0:
      if (auto q = ReadSmallFileQuery(r); q.ok()) {
        RoundTripBody(*q, ReadSmallFileQuery, WriteSmallFileQuery);
      }
      break;
    case 1:
      if (auto a = ReadSmallFileQueryAck(r); a.ok()) {
        VecWriter w;
        if (WriteSmallFileQueryAck(w, *a)) std::abort();
        MemReader again(w.bytes());
        auto b = ReadSmallFileQueryAck(again);
        if (!b.ok() || *b != *a) std::abort();
      }
      break;
    default:
      if (auto b = ReadSmallFileBatch(r); b.ok()) {
        for (const auto& e : *b) {
          if (e.Size > 0 && static_cast<uint64_t>(e.Size) != e.Data.size()) std::abort();
        }
        RoundTripBody(*b, ReadSmallFileBatch, WriteSmallFileBatch);
      }
      break;
  }
}

}  // namespace
}  // namespace drovelin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  drovelin::MemReader r(data + 1, size - 1);
  drovelin::Fuzz(data[0], r);
  return 0;
}
