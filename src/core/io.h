// Byte-stream interfaces and the small helpers every codec and session uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace drovelin {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads between 1 and `len` bytes; an error of kind kEof at the end of the stream.
  virtual Result<size_t> Read(void* buf, size_t len) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all `len` bytes or fails.
  virtual Error Write(const void* buf, size_t len) = 0;
};

// Reads exactly `len` bytes: "EOF" when the stream ends before the first byte,
// "unexpected EOF" when it ends after some.
Error ReadFull(Reader& r, void* buf, size_t len);

// Reads from an in-memory buffer (not owned).
class MemReader : public Reader {
 public:
  MemReader(const void* data, size_t len) : data_(static_cast<const uint8_t*>(data)), len_(len) {}
  explicit MemReader(const std::vector<uint8_t>& v) : MemReader(v.data(), v.size()) {}
  explicit MemReader(const std::string& s) : MemReader(s.data(), s.size()) {}
  Result<size_t> Read(void* buf, size_t len) override;
  size_t Remaining() const { return len_ - pos_; }

 private:
  const uint8_t* data_;
  size_t len_;
  size_t pos_ = 0;
};

// Appends to a byte vector.
class VecWriter : public Writer {
 public:
  Error Write(const void* buf, size_t len) override;
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Buffers reads from another reader so that small codec reads do not each cost a syscall or
// a TLS record look-up. Large reads bypass the buffer.
class BufReader : public Reader {
 public:
  explicit BufReader(Reader& inner, size_t size = 64 * 1024) : inner_(inner), buf_(size) {}
  Result<size_t> Read(void* buf, size_t len) override;
  size_t Buffered() const { return end_ - pos_; }

 private:
  Reader& inner_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Collects small writes and passes them on in one piece at Flush, or when full.
class BufWriter : public Writer {
 public:
  explicit BufWriter(Writer& inner, size_t size = 64 * 1024) : inner_(inner) { buf_.reserve(size); }
  Error Write(const void* buf, size_t len) override;
  Error Flush();

 private:
  Writer& inner_;
  std::vector<uint8_t> buf_;
};

// Big-endian integer helpers.
inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
inline void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
inline uint16_t GetU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t GetU64(const uint8_t* p) {
  return uint64_t(GetU32(p)) << 32 | GetU32(p + 4);
}

}  // namespace drovelin
