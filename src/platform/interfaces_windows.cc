// winsock2.h (through interfaces.h) must come before iphlpapi.h.
#include "platform/interfaces.h"

#include <iphlpapi.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/windows_text.h"

namespace drovelin::platform {
namespace {

// The adapter list, grown until it fits (the list can change between two calls).
bool ReadAdapters(std::vector<unsigned char>& buf) {
  ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // In and out: on overflow the call stores the size it needs here, and the next pass resizes to
  // it.
  ULONG size = 16 * 1024;
  for (int attempt = 0; attempt < 4; ++attempt) {
    buf.resize(size);
    ULONG r = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                   reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (r == ERROR_SUCCESS) return true;
    if (r == ERROR_NO_DATA) {
      // No adapters counts as success; the empty buffer tells the caller not to read a first node
      // from it.
      buf.clear();
      return true;
    }
    if (r != ERROR_BUFFER_OVERFLOW) {
      errno = ErrnoFromWin32(r);
      return false;
    }
  }
  // Each attempt found the list larger than the size reported just before.
  errno = ENOBUFS;
  return false;
}

}  // namespace

bool ListSystemInterfaces(std::vector<SystemInterface>& out) {
  std::vector<unsigned char> buf;
  if (!ReadAdapters(buf)) return false;
  out.clear();
  if (buf.empty()) return true;
  // The nodes, and the names and addresses they point to, all lie inside `buf`, so it must outlive
  // this loop.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    SystemInterface iface;
    iface.name = a->FriendlyName ? WideToUtf8(a->FriendlyName) : std::string(a->AdapterName);
    // IfIndex is 0 on an adapter without IPv4, which then has only its IPv6 index.
    iface.index = static_cast<int>(a->IfIndex ? a->IfIndex : a->Ipv6IfIndex);
    iface.up = a->OperStatus == IfOperStatusUp;
    iface.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    iface.multicast = !(a->Flags & IP_ADAPTER_NO_MULTICAST);
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
      InterfaceAddr addr;
      std::memcpy(&addr.addr, sa,
                  sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
      addr.prefix = u->OnLinkPrefixLength;
      iface.addrs.push_back(addr);
    }
    out.push_back(std::move(iface));
  }
  return true;
}

// Compares with the names ListSystemInterfaces produces, so the friendly name is expected, exactly
// as spelled there. A failed listing also gives 0, just like an unknown name.
int InterfaceIndex(const std::string& name) {
  std::vector<SystemInterface> list;
  if (!ListSystemInterfaces(list)) return 0;
  for (const auto& iface : list) {
    if (iface.name == name) return iface.index;
  }
  return 0;
}

}  // namespace drovelin::platform
