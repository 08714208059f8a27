/*
 * Loads the certificate, derives the device ID from it and prints the ID alone on standard output.
 * Either failure goes to standard error with exit status 1, so a script can use the output
 * directly.
 */
#include "main/id_command.h"

#include <cstdio>

#include "crypto/certificate.h"

namespace drovelin {

int RunIdCommand() {
  auto cert = LoadOrCreateCertificate();
  if (!cert.ok()) {
    std::fprintf(stderr, "Failed to load certificate: %s\n", cert.error().message().c_str());
    return 1;
  }
  auto id = DeviceIDFromCert(*cert);
  if (!id.ok()) {
    std::fprintf(stderr, "Failed to load certificate: %s\n", id.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", id->String().c_str());
  return 0;
}

}  // namespace drovelin
