// Code-proof messages from a hostile peer: read messages until the stream fails. Whatever
// parses must write back to exactly the bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/code_proof.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace drovelin;
  MemReader r(data, size);
  size_t at = 0;
  while (true) {
    auto msg = ReadProofMessage(r);
    if (!msg.ok()) break;
    const size_t used = size - r.Remaining() - at;
    if (used > kProofMessageMax) std::abort();
    VecWriter w;
    if (WriteProofMessage(w, *msg)) std::abort();
    if (w.bytes().size() != used || std::memcmp(w.bytes().data(), data + at, used) != 0) {
      std::abort();
    }
    at += used;
  }
  return 0;
}
