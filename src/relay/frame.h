// Frames of the relay handshake: a 4-byte big-endian length, then that many bytes of ASCII
// text. Before pairing a relay may send single 0x01 bytes between frames to keep the
// connection alive; they can never start a frame because a valid length begins with 0x00.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/io.h"

namespace drovelin {

inline constexpr size_t kMaxFrameSize = 4096;
inline constexpr uint8_t kKeepAliveByte = 0x01;

// Handshake words.
inline constexpr std::string_view kRoomPrefix = "room:";
inline constexpr std::string_view kAuthPrefix = "auth:";
inline constexpr std::string_view kErrorPrefix = "error:";
inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kAuthRequired = "auth-required";
inline constexpr std::string_view kPaired = "paired";

// Writes the length and then the payload; "frame too large: %d > %d" writes nothing.
Error writeFrame(Writer& stream, std::string_view payload);

// Skips keep-alive bytes, then reads one frame; "invalid frame length: %d" for 0 or > 4096
// (the payload is not read then). Read errors are returned unchanged.
Result<std::string> readFrame(Reader& stream);

}  // namespace drovelin
