// Byte strings written as hex ("08 00 ff"), for message tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/io.h"

namespace drovelin::testing {

inline std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::vector<uint8_t> Bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

inline std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Keeps each Write call apart, to check how a message is split into writes.
class RecordingWriter : public Writer {
 public:
  Error Write(const void* buf, size_t len) override {
    auto* p = static_cast<const uint8_t*>(buf);
    writes.emplace_back(p, p + len);
    return {};
  }
  std::vector<uint8_t> All() const {
    std::vector<uint8_t> out;
    for (const auto& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }
  std::vector<std::vector<uint8_t>> writes;
};

}  // namespace drovelin::testing
