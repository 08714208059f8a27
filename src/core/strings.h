// Small string helpers shared by every subsystem.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

namespace drovelin {

// Formats and examines text, returning new strings instead of changing the input. The attribute
// lets the compiler check Sprintf's arguments against its format; VSprintf, taking a va_list, has
// no such check.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string VSprintf(const char* fmt, va_list ap);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view part);
std::string ToLower(std::string_view s);
std::string TrimSpace(std::string_view s);
std::vector<std::string> Split(std::string_view s, char sep);

}  // namespace drovelin
