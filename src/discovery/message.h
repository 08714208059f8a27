// The one JSON message of LAN discovery: announcements, answers and invitations.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace drovelin {

inline constexpr int kDiscoveryPort = 23317;
inline constexpr const char* kMulticastGroup = "224.0.0.167";
inline constexpr const char* kDefaultAlias = "Drovelin";
inline constexpr const char* kInviteType = "invite";
// An idle device telling the sender that its user said no to the invitation with LocalCode.
inline constexpr const char* kDeclineType = "decline";
inline constexpr std::chrono::seconds kDeviceExpiry{3};

struct MulticastMessage {
  std::string Alias;
  std::string Version;
  std::string DeviceModel;
  std::string DeviceType;
  std::string Fingerprint;
  int64_t Port = 0;
  std::string Protocol;
  bool Download = false;
  bool Announce = false;
  std::string Type;
  std::string LocalCode;
  std::vector<std::string> Addresses;
  int64_t TotalFiles = 0;
  int64_t TotalSize = 0;

  bool IsInvite() const { return Type == kInviteType; }
  bool IsDecline() const { return Type == kDeclineType; }
};

// Compact JSON with the keys in their fixed order; empty optional fields are left out.
std::string EncodeMulticastMessage(const MulticastMessage& msg);

// Reads a whole datagram. Keys match in any letter case; unknown keys are ignored; a body
// that is not an object, or a known key of the wrong JSON type, fails; null reads as empty.
Result<MulticastMessage> DecodeMulticastMessage(std::string_view body);

// Reads the first JSON value of an HTTP body and ignores what follows it, as a stream
// decoder does.
Result<MulticastMessage> DecodeMulticastMessageStream(std::string_view body);

}  // namespace drovelin
