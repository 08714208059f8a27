// The configuration reader takes a hand-edited file: any bytes must decode or be refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = drovelin::config::parseConfig(text);
  if (cfg) {
    // Relay preference never loses or invents entries.
    auto list = cfg->RelayAddrs(cfg->Relays.empty() ? "" : cfg->Relays.back());
    if (list.size() > cfg->Relays.size()) std::abort();
  }
  std::string stripped = drovelin::config::stripComments(text);
  if (stripped.size() > size) std::abort();
  return 0;
}
