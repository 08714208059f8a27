// A device's identity: the SHA-256 of its certificate's DER bytes, with a 63-character text
// form of base32 groups and Luhn check characters.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace drovelin {

class DeviceID {
 public:
  DeviceID() { id_.fill(0); }
  explicit DeviceID(const std::array<uint8_t, 32>& bytes) : id_(bytes) {}

  std::string String() const;  // "XXXXXXX-XXXXXXX-...": 8 groups of 7
  std::string Short() const;   // the first group
  std::vector<uint8_t> Bytes() const;
  bool IsEmpty() const;
  bool Equal(const DeviceID& other) const { return id_ == other.id_; }
  bool operator==(const DeviceID& other) const { return Equal(other); }

 private:
  std::array<uint8_t, 32> id_;
};

DeviceID DeviceIDFromBytes(const uint8_t* der, size_t len);
inline DeviceID DeviceIDFromBytes(const std::vector<uint8_t>& der) {
  return DeviceIDFromBytes(der.data(), der.size());
}

// The check character of a run of base32 characters.
char luhn32(const std::string& run);

}  // namespace drovelin
