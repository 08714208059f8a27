// The per-file events rendered straight to JSON text: a flow of 100,000 files must not build,
// copy and dump a JSON tree for each one. The text is byte for byte what dumping the matching
// tree gives (keys in sorted order, invalid UTF-8 replaced), so every front end sees the same.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace drovelin {

// Appends `s` as a quoted JSON string, escaped as nlohmann::json::dump does without
// ensure_ascii; bytes that are not UTF-8 (a Linux file name may hold any) become U+FFFD.
void AppendJsonString(std::string& out, std::string_view s);

std::string FileStartText(const std::string& path, int64_t size, int index, int total);
// `skip_reason` is null for a file that was transferred.
std::string FileCompleteText(const std::string& path, int64_t size, int index, int total,
                             const std::string* skip_reason);

}  // namespace drovelin
