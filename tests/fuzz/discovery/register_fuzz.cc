// The body of a POST to the register endpoint, from any host on the LAN: the handler answers
// 200, 400 or 413 and the device table stays within its cap. No network is touched: the
// interface list and route probe are fixed.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "discovery/local_discovery.h"

namespace {

drovelin::LocalDiscovery& Service() {
  static auto* svc = [] {
    auto* s = new drovelin::LocalDiscovery(drovelin::DeviceID(), 40000);
    s->SetNetworkSource(
        {[] { return drovelin::Result<drovelin::InterfaceList>(drovelin::InterfaceList{}); },
         [] { return std::string("10.0.0.1"); }});
    s->SetLogCallback([](const std::string&) {});
    s->SetInviteReceivedCallback([](const drovelin::MulticastMessage&) {});
    s->SetDeviceFoundCallback([](const drovelin::DevicePtr&) {});
    s->SetDeviceLostCallback([](const drovelin::DevicePtr&) {});
    return s;
  }();
  return *svc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto& svc = Service();
  drovelin::HttpAnswer a = svc.handleRegister("POST", body, "10.0.0.9");
  if (a.status != 200 && a.status != 400 && a.status != 413) std::abort();
  if (svc.GetDiscoveredDevices().size() > drovelin::kMaxDevices) std::abort();
  return 0;
}
