// Program initialisation, run in every mode before anything else.
#pragma once

#include "app/config.h"

namespace drovelin {

// Loads the configuration (writing the sample on first start) and builds the VPN table.
Config InitProgram();

}  // namespace drovelin
