// Letting the discovery traffic in through the system firewall. On Windows an inbound rule
// for the executable is added with netsh (elevated when needed); elsewhere nothing is changed:
// an active firewall is detected and the log names the ports to open.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace drovelin {

using FirewallLog = std::function<void(const std::string&)>;

inline constexpr const char* kFirewallRuleName = "Drovelin";
// The transfer listener's usual port, named in the hint.
inline constexpr int kTransferPort = 23000;

void EnsureFirewallRules(const FirewallLog& log);

// The netsh commands of the Windows form.
std::vector<std::string> NetshShowRuleArgs();
std::vector<std::string> NetshAddRuleArgs(const std::string& exePath);
std::string RunasAddRuleParameters(const std::string& exePath);

// "ufw" or "firewalld" when one is active under `root` ("/" on a live system), else "".
std::string DetectLinuxFirewall(const std::string& root);
// The hint line for an active Linux firewall.
std::string LinuxFirewallHint(const std::string& firewall);

}  // namespace drovelin
