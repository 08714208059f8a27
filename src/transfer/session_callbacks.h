// Callback shapes both session ends report through. A callback that is not set is skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "transfer/conn_type.h"

namespace drovelin {

// file bytes done, file size, session bytes done, session total, index, total, path or label
using ProgressCallback =
    std::function<void(int64_t, int64_t, int64_t, int64_t, int, int, const std::string&)>;
// path, size, index, total
using FileEventCallback = std::function<void(const std::string&, int64_t, int, int)>;
// path, size, index, total, reason
using FileSkipCallback =
    std::function<void(const std::string&, int64_t, int, int, const std::string&)>;
using ConnectionStatusCallback = std::function<void(const ConnectionStatus&)>;
using TextCallback = std::function<void(const std::string&)>;
// Asked with the verification code after the handshake, before the session starts; an error
// (the user said the codes differ, or gave up) ends the connection there.
using VerifyCallback = std::function<Error(const std::string& code)>;

}  // namespace drovelin
