// Callback shapes the session ends and connection code report through, and the one helper
// that writes a log line. A callback that is not set is skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/error.h"

namespace drovelin {

// file bytes done, file size, session bytes done, session total, index, total, path or label
using ProgressCallback =
    std::function<void(int64_t, int64_t, int64_t, int64_t, int, int, const std::string&)>;
// path, size, index, total
using FileEventCallback = std::function<void(const std::string&, int64_t, int, int)>;
// path, size, index, total, reason
using FileSkipCallback =
    std::function<void(const std::string&, int64_t, int, int, const std::string&)>;
using TextCallback = std::function<void(const std::string&)>;
// Asked with the verification code after the handshake, before the session starts; an error
// (the user said the codes differ, or gave up) ends the connection there.
using VerifyCallback = std::function<Error(const std::string& code)>;

// Log lines go to the owner's callback, or to standard output without one.
using LogFn = std::function<void(const std::string&)>;
void EmitLog(const LogFn& fn, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace drovelin
