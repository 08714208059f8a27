/*
 * Loads the configuration, then has the static VPN table built.
 */
#include "app/entry.h"

#include "app/network_check.h"

namespace drovelin {

Config InitProgram() {
  Config cfg = config::Load();
  (void)knownVPNs();
  return cfg;
}

}  // namespace drovelin
