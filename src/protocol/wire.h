// Building and reading message bytes in memory, shared by the session and small-file codecs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/io.h"

namespace drovelin::wire {

// Appends big-endian fields to a message under construction.
class Buf {
 public:
  Buf() = default;
  explicit Buf(size_t reserve) { b_.reserve(reserve); }
  void U8(uint8_t v) { b_.push_back(v); }
  void U16(uint16_t v) { Put(&PutU16, v, 2); }
  void U32(uint32_t v) { Put(&PutU32, v, 4); }
  void U64(uint64_t v) { Put(&PutU64, v, 8); }
  void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
  void I64(int64_t v) { U64(static_cast<uint64_t>(v)); }
  void Bool(bool v) { U8(v ? 1 : 0); }
  void Bytes(const void* p, size_t n) {
    auto* s = static_cast<const uint8_t*>(p);
    b_.insert(b_.end(), s, s + n);
  }
  // Refuses a string whose length does not fit the 16-bit count.
  Error String(const std::string& s);
  std::vector<uint8_t>& bytes() { return b_; }
  size_t size() const { return b_.size(); }

 private:
  template <class F, class V>
  void Put(F f, V v, size_t n) {
    size_t at = b_.size();
    b_.resize(at + n);
    f(b_.data() + at, v);
  }
  std::vector<uint8_t> b_;
};

// Reads exactly `len` bytes into `out`, growing it only as the bytes arrive, so that a length
// the peer claims costs memory only once the peer has sent that much. An end of stream is
// "unexpected EOF".
Error ReadExact(Reader& r, size_t len, std::vector<uint8_t>& out);

}  // namespace drovelin::wire
