#include "discovery/firewall.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace drovelin {
namespace {

using testing::TempDir;
using testing::WriteFile;

TEST(Firewall, NetshCommands) {
  EXPECT_EQ(NetshShowRuleArgs(),
            (std::vector<std::string>{"advfirewall", "firewall", "show", "rule", "name=Drovelin"}));
  std::string exe = R"(C:\Program Files\Drovelin\drovelin.exe)";
  EXPECT_EQ(
      NetshAddRuleArgs(exe),
      (std::vector<std::string>{"advfirewall", "firewall", "add", "rule", "name=Drovelin", "dir=in",
                                "action=allow", "program=" + exe, "enable=yes", "profile=any"}));
  EXPECT_EQ(
      RunasAddRuleParameters(exe),
      R"(advfirewall firewall add rule name="Drovelin" dir=in action=allow program="C:\Program Files\Drovelin\drovelin.exe" enable=yes profile=any)");
}

TEST(Firewall, DetectsAnActiveLinuxFirewall) {
  TempDir none;
  EXPECT_EQ(DetectLinuxFirewall(none.str()), "");

  TempDir ufwOff;
  WriteFile(ufwOff / "etc/ufw/ufw.conf", "# comment\nENABLED=no\n");
  EXPECT_EQ(DetectLinuxFirewall(ufwOff.str()), "");

  TempDir ufw;
  WriteFile(ufw / "etc/ufw/ufw.conf", "# comment\nENABLED=yes\nLOGLEVEL=low\n");
  EXPECT_EQ(DetectLinuxFirewall(ufw.str()), "ufw");

  TempDir firewalld;
  WriteFile(firewalld / "proc/1/comm", "systemd\n");
  WriteFile(firewalld / "proc/812/comm", "firewalld\n");
  WriteFile(firewalld / "proc/self/comm", "firewalld\n");
  EXPECT_EQ(DetectLinuxFirewall(firewalld.str()), "firewalld");
}

TEST(Firewall, HintNamesThePorts) {
  EXPECT_EQ(LinuxFirewallHint("ufw"),
            "  [防火墙] 检测到 ufw 已启用: 如果局域网设备无法发现本机，请放行 UDP 23317、TCP 23317 "
            "和传输端口 TCP 23000");
}

TEST(Firewall, EnsureRunsNoCommandAndOnlyLogs) {
  std::vector<std::string> lines;
  EnsureFirewallRules([&](const std::string& line) { lines.push_back(line); });
  for (const auto& l : lines) EXPECT_NE(l.find("[防火墙]"), std::string::npos) << l;
  EXPECT_LE(lines.size(), 1u);
}

}  // namespace
}  // namespace drovelin
