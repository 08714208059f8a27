// Relay frames from a hostile relay: read frames until the stream fails. Each frame read must
// respect the size limit, write back, and read again to the same payload.
#include <cstdint>
#include <cstdlib>

#include "relay/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace drovelin;
  MemReader r(data, size);
  for (;;) {
    size_t before = r.Remaining();
    auto frame = readFrame(r);
    if (!frame.ok()) break;
    if (frame->empty() || frame->size() > kMaxFrameSize) std::abort();
    if (before - r.Remaining() < frame->size() + 4) std::abort();  // it consumed the frame
    VecWriter w;
    if (writeFrame(w, *frame)) std::abort();
    MemReader again(w.bytes());
    auto same = readFrame(again);
    if (!same.ok() || *same != *frame || again.Remaining() != 0) std::abort();
  }
  return 0;
}
