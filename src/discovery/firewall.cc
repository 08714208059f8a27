#include "discovery/firewall.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/strings.h"
#include "discovery/message.h"

#if defined(_WIN32)
#include "discovery/firewall_windows.inc"
#endif

namespace drovelin {
namespace fs = std::filesystem;

std::vector<std::string> NetshShowRuleArgs() {
  return {"advfirewall", "firewall", "show", "rule", std::string("name=") + kFirewallRuleName};
}

std::vector<std::string> NetshAddRuleArgs(const std::string& exePath) {
  return {"advfirewall",
          "firewall",
          "add",
          "rule",
          std::string("name=") + kFirewallRuleName,
          "dir=in",
          "action=allow",
          "program=" + exePath,
          "enable=yes",
          "profile=any"};
}

std::string RunasAddRuleParameters(const std::string& exePath) {
  return Sprintf(
      "advfirewall firewall add rule name=\"%s\" dir=in action=allow program=\"%s\" enable=yes "
      "profile=any",
      kFirewallRuleName, exePath.c_str());
}

namespace {

std::string ReadSmallFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool UfwEnabled(const fs::path& root) {
  std::istringstream conf(ReadSmallFile(root / "etc/ufw/ufw.conf"));
  std::string line;
  while (std::getline(conf, line)) {
    if (TrimSpace(line) == "ENABLED=yes") return true;
  }
  return false;
}

bool FirewalldRunning(const fs::path& root) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root / "proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (TrimSpace(ReadSmallFile(entry.path() / "comm")) == "firewalld") return true;
  }
  return false;
}

}  // namespace

std::string DetectLinuxFirewall(const std::string& root) {
  if (UfwEnabled(root)) return "ufw";
  if (FirewalldRunning(root)) return "firewalld";
  return "";
}

std::string LinuxFirewallHint(const std::string& firewall) {
  return Sprintf(
      "  [防火墙] 检测到 %s 已启用: 如果局域网设备无法发现本机，请放行 UDP %d、TCP %d 和传输端口 "
      "TCP %d",
      firewall.c_str(), kDiscoveryPort, kDiscoveryPort, kTransferPort);
}

#if !defined(_WIN32)

Error shellExecuteRunas(const std::string&, const std::string&) {
  return Errorf("elevation through the shell is not available on this system");
}

// No privileged command runs here: the user is told what to open.
void EnsureFirewallRules(const FirewallLog& log) {
  std::string firewall = DetectLinuxFirewall("/");
  if (!firewall.empty()) log(LinuxFirewallHint(firewall));
}

#endif

}  // namespace drovelin
