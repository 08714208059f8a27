// The network interfaces as the system lists them (getifaddrs / GetAdaptersAddresses).
#pragma once

#include <string>
#include <vector>

#include "platform/socket.h"

namespace drovelin::platform {

struct InterfaceAddr {
  sockaddr_storage addr{};  // AF_INET or AF_INET6
  int prefix = -1;          // netmask length; -1 when the system gives none
};

struct SystemInterface {
  std::string name;  // UTF-8
  int index = 0;
  bool up = false;
  bool loopback = false;
  bool multicast = false;
  std::vector<InterfaceAddr> addrs;
};

// Fills `out`; false with errno set when the system cannot list them.
bool ListSystemInterfaces(std::vector<SystemInterface>& out);

// The index of the interface with this name; 0 when there is none.
int InterfaceIndex(const std::string& name);

}  // namespace drovelin::platform
