/*
 * Builds event objects by appending fixed key text and values to one string instead of going
 * through a JSON tree. The two event functions put their strings through AppendJsonString, which
 * scans for a byte of 0x80 or above: pure ASCII is escaped by the loop here, the rest is dumped by
 * nlohmann::json. Keys are written by hand in sorted order, so a new key has to go in at its
 * sorted place.
 */
#include "app/event_text.h"

#include <nlohmann/json.hpp>

namespace drovelin {
namespace {

// Plain ASCII is escaped here; anything else goes to the JSON library, which knows UTF-8.
bool NeedsUtf8Care(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

void AppendEscapedAscii(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xf];
          out += kHex[c & 0xf];
        } else {
          out += c;
        }
    }
  }
}

void AppendInt(std::string& out, int64_t v) {
  out += std::to_string(v);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  if (NeedsUtf8Care(s)) {
    // The replace handler stands in for the default strict one, which would throw on invalid
    // UTF-8.
    out += nlohmann::json(std::string(s))
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  out += '"';
  AppendEscapedAscii(out, s);
  out += '"';
}

std::string FileStartText(const std::string& path, int64_t size, int index, int total) {
  std::string out;
  out.reserve(64 + path.size());
  out += "{\"index\":";
  AppendInt(out, index);
  out += ",\"relPath\":";
  AppendJsonString(out, path);
  out += ",\"size\":";
  AppendInt(out, size);
  out += ",\"total\":";
  AppendInt(out, total);
  out += '}';
  return out;
}

std::string FileCompleteText(const std::string& path, int64_t size, int index, int total,
                             const std::string* skip_reason) {
  std::string out;
  out.reserve(128 + 2 * path.size());
  out += "{\"filesCompleted\":";
  AppendInt(out, index);
  out += ",\"info\":{\"name\":";
  AppendJsonString(out, path);
  out += ",\"relPath\":";
  AppendJsonString(out, path);
  out += ",\"size\":";
  AppendInt(out, size);
  out += '}';
  // "reason" sorts before "skipped", so it is written first, and the key is absent for a null
  // pointer.
  if (skip_reason) {
    out += ",\"reason\":";
    AppendJsonString(out, *skip_reason);
  }
  out += skip_reason ? ",\"skipped\":true" : ",\"skipped\":false";
  out += ",\"totalFiles\":";
  AppendInt(out, total);
  out += '}';
  return out;
}

}  // namespace drovelin
