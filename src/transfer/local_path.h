// Local paths of received and sent files.
#pragma once

#include <string>

namespace drovelin {

// A relative "/"-separated path joined to a local folder.
std::string JoinLocal(const std::string& folder, const std::string& rel);

}  // namespace drovelin
