// The records both transfer flows report to the page.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "connect/conn_type.h"
#include "core/context.h"

namespace drovelin {

nlohmann::json ConnectionStatusJson(const ConnectionStatus& s);
nlohmann::json PeerConnectedJson(const ConnectionStatus& s);
nlohmann::json ProgressJson(const std::string& path, int64_t file_done, int64_t file_size,
                            int64_t session_done, int64_t session_total, int index, int total);

}  // namespace drovelin
