// Local paths and the errors of system calls on them.
#pragma once

#include <string>

#include "core/error.h"

namespace drovelin {

// "op path: reason" for a failed system call on a path, keeping the errno's kind.
Error PathError(const char* op, const std::string& path, int errnum);

// A relative "/"-separated path joined to a local folder.
std::string JoinLocal(const std::string& folder, const std::string& rel);

}  // namespace drovelin
