/*
 * Deals with a system firewall that may keep other devices from reaching this program. On Windows,
 * EnsureFirewallRules asks netsh for a rule of a fixed name, adds it when absent, and falls back
 * to an elevated netsh. Elsewhere it changes nothing: it detects a known firewall from files under
 * a root directory and logs which ports to open. Outcomes reach the caller only as log lines.
 */
#include "discovery/firewall.h"

#include <filesystem>
#include <sstream>

#include "core/file.h"
#include "core/strings.h"
#include "discovery/message.h"
#include "platform/elevation.h"
#include "platform/paths.h"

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

// The same rule as in NetshAddRuleArgs, so a change to one belongs in the other. Here the
// parameters form a single string, and the quotes keep a path with spaces in one piece.
std::string RunasAddRuleParameters(const std::string& exePath) {
  return Sprintf(
      "advfirewall firewall add rule name=\"%s\" dir=in action=allow program=\"%s\" enable=yes "
      "profile=any",
      kFirewallRuleName, exePath.c_str());
}

namespace {

// The file's text, or "" when it cannot be read.
std::string ReadSmallFile(const fs::path& p) {
  return ReadWholeFile(p.string()).value_or("");
}

// Only a whole line counts after trimming, so "#ENABLED=yes" does not match. An unreadable file
// reads as empty and means not enabled.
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
  // With the error code, a proc directory that cannot be opened gives an empty loop instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(root / "proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Process directories have names made only of digits; other entries are passed over.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The kernel ends comm with a newline, which has to be trimmed before comparing.
    if (TrimSpace(ReadSmallFile(entry.path() / "comm")) == "firewalld") return true;
  }
  return false;
}

}  // namespace

// If both are present, "ufw" is reported, and the walk through proc is skipped. An empty string
// means that neither was detected.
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

#if defined(_WIN32)

// An inbound rule for this program, added with netsh; when that needs an administrator, the
// user is asked through the system's elevation prompt.
void EnsureFirewallRules(const FirewallLog& log) {
  std::string exe = platform::ExecutablePath();
  if (exe.empty()) {
    log("  [防火墙] 无法获取程序路径");
    return;
  }
  std::vector<std::string> show = NetshShowRuleArgs();
  show.insert(show.begin(), "netsh");
  std::string out;
  // The rule's name must appear in the output as well as the exit code being zero; failing either,
  // the rule is added.
  if (auto rc = platform::RunHidden(show, &out);
      rc.ok() && *rc == 0 && Contains(out, kFirewallRuleName)) {
    log("  [防火墙] 规则已存在");
    return;
  }
  std::vector<std::string> add = NetshAddRuleArgs(exe);
  add.insert(add.begin(), "netsh");
  out.clear();
  if (auto rc = platform::RunHidden(add, &out); rc.ok() && *rc == 0) {
    log("  [防火墙] 已自动添加入站规则，允许局域网发现");
    return;
  }
  log("  [防火墙] 需要管理员权限，正在请求提权...");
  if (Error e = platform::StartElevated("netsh", RunasAddRuleParameters(exe))) {
    log(Sprintf("  [防火墙] ⚠ 无法添加防火墙规则: %s", e.message().c_str()));
    log("  [防火墙] 如果局域网设备无法发现本机，请手动放行本程序或关闭防火墙");
    return;
  }
  log("  [防火墙] 已通过提权添加入站规则，允许局域网发现");
}

#else

// No privileged command runs here: the user is told what to open.
void EnsureFirewallRules(const FirewallLog& log) {
  std::string firewall = DetectLinuxFirewall("/");
  if (!firewall.empty()) log(LinuxFirewallHint(firewall));
}

#endif

}  // namespace drovelin
