// A discovery datagram from any host on the LAN: decoding never crashes, and whatever decodes
// encodes again into something that decodes to the same message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "discovery/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto msg = drovelin::DecodeMulticastMessage(body);
  (void)drovelin::DecodeMulticastMessageStream(body);
  if (!msg.ok()) return 0;
  std::string again = drovelin::EncodeMulticastMessage(*msg);
  auto back = drovelin::DecodeMulticastMessage(again);
  if (!back.ok()) std::abort();
  if (back->Port != msg->Port || back->TotalSize != msg->TotalSize ||
      back->Announce != msg->Announce || back->Addresses.size() != msg->Addresses.size()) {
    std::abort();
  }
  return 0;
}
