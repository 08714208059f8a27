// The commented sample written on first start, so that users find the file and its keys.
#include <string>

#include "app/config.h"

namespace drovelin::config {

std::string SampleConfig(const std::string& builtin_relay) {
  const char* lines[] = {
      "//",
      "// Drovelin 配置文件",
      "//",
      "// 本文件支持 // 行注释",
      "// 修改后重新启动程序即可生效",
      "//",
      "// ── 中继服务器 (relays) ──",
      "//",
      "//   内网中继：公司内部部署的中继服务器，优先级最高，例如 \"192.168.1.100:8080\"",
      "//   公网中继：自建的、可从互联网访问的中继服务器，例如 \"relay.example.com:8080\"",
      nullptr,  // the built-in relay line
      "//   多个中继会并行尝试，哪个先连上用哪个",
      "//",
      "// ── 额外扫描网段 (extra_subnets) ──",
      "//",
      "//   用于跨网段局域网发现（当发送端和接收端不在同一网段时）",
      "//   填写目标网段的前三段",
      "//   例如 \"192.168.1\" 表示扫描 192.168.1.1 ~ 192.168.1.254",
      "//",
      "// ── 调试日志收集器 (debug_collector) ──",
      "//",
      "//   填写运行日志收集程序的电脑 IP，所有设备的日志都会推送到该电脑",
      "//   留空或删除此字段则不推送",
      "//   例如 \"debug_collector\": \"192.0.2.50\"",
      "//",
      "// ── 严格模式 (require_code_proof) ──",
      "//",
      "//   true：只接受证明了配对码的对端，拒绝只会 bep/1.0 的旧版程序",
      "//   默认 false：旧版程序仍可连接，但显示为 unverified (older program)",
      "//   例如 \"require_code_proof\": true",
      "//",
      "{",
      "  \"relays\": [],",
      "  \"extra_subnets\": []",
      "}",
  };
  std::string text;
  for (const char* line : lines) {
    if (line) {
      text += line;
    } else if (!IsPlaceholderRelay(builtin_relay)) {
      text += "//   内置公网中继 " + builtin_relay + " 始终作为兜底，无需手动添加";
    } else {
      continue;  // no relay is built in: nothing to name
    }
    text += '\n';
  }
  return text;
}

}  // namespace drovelin::config
