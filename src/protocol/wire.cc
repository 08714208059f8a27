#include "protocol/wire.h"

#include <algorithm>

namespace drovelin::wire {
namespace {
// How much memory a claimed length may take before the peer has sent that many bytes.
constexpr size_t kReadStep = 64 << 10;
}  // namespace

Error Buf::String(const std::string& s) {
  if (s.size() > 65535) return Errorf("string too long: %zu bytes", s.size());
  U16(static_cast<uint16_t>(s.size()));
  Bytes(s.data(), s.size());
  return {};
}

Error ReadExact(Reader& r, size_t len, std::vector<uint8_t>& out) {
  out.clear();
  while (out.size() < len) {
    size_t at = out.size();
    size_t step = std::min(len - at, std::max(kReadStep, at));
    out.resize(at + step);
    if (Error err = ReadFull(r, out.data() + at, step)) return NoEof(err);
  }
  return {};
}

}  // namespace drovelin::wire
