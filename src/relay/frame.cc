#include "relay/frame.h"

namespace drovelin {

Error writeFrame(Writer& stream, std::string_view payload) {
  if (payload.size() > kMaxFrameSize) {
    return Errorf("frame too large: %d > %d", static_cast<int>(payload.size()),
                  static_cast<int>(kMaxFrameSize));
  }
  uint8_t len[4];
  PutU32(len, static_cast<uint32_t>(payload.size()));
  if (Error err = stream.Write(len, sizeof len)) return err;
  return stream.Write(payload.data(), payload.size());
}

Result<std::string> readFrame(Reader& stream) {
  uint8_t len[4];
  // One byte at a time until the frame starts: nothing past the frame may be consumed,
  // since after "paired" the stream belongs to the partner.
  do {
    if (Error err = ReadFull(stream, len, 1)) return err;
  } while (len[0] == kKeepAliveByte);
  if (Error err = ReadFull(stream, len + 1, 3)) return err;
  uint32_t n = GetU32(len);
  if (n == 0 || n > kMaxFrameSize) return Errorf("invalid frame length: %u", n);
  std::string payload(n, '\0');
  if (Error err = ReadFull(stream, payload.data(), n)) return err;
  return payload;
}

}  // namespace drovelin
