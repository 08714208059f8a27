// The search on a service that is not on the network: it sends nothing (no socket) and finds
// what the table already holds.
#include <gtest/gtest.h>

#include <mutex>

#include "discovery/local_discovery.h"

namespace drovelin {
namespace {

DeviceID Id(uint8_t seed) {
  std::array<uint8_t, 32> bytes{};
  bytes.fill(seed);
  return DeviceID(bytes);
}

class Find : public ::testing::Test {
 protected:
  Find() : svc(Id(1), 0) {
    svc.SetNetworkSource(
        {[] { return Result<InterfaceList>(InterfaceList{}); }, [] { return std::string(); }});
    svc.SetClock([this] {
      std::lock_guard lock(mu);
      return now;
    });
    svc.SetLogCallback([this](const std::string& line) {
      std::lock_guard lock(mu);
      logs.push_back(line);
    });
  }

  void Hear(uint8_t seed, const std::string& code, TimePoint when) {
    {
      std::lock_guard lock(mu);
      now = when;
    }
    MulticastMessage m;
    m.Alias = "s" + std::to_string(seed);
    m.Fingerprint = Id(seed).String();
    m.LocalCode = code;
    svc.processDiscoveredMessage(m, "10.0.0.2", std::nullopt, nullptr);
    std::lock_guard lock(mu);
    now = base;
  }

  bool Logged(const std::string& line) {
    std::lock_guard lock(mu);
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }

  std::mutex mu;  // guards now and logs
  TimePoint base = Clock::now();
  TimePoint now = base;
  LocalDiscovery svc;
  std::vector<std::string> logs;
};

TEST_F(Find, ARecentCodeComesFromTheCache) {
  Hear(2, "123456", base - seconds(30));
  auto dev = svc.FindDeviceByCode(Background(), "123456");
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ((*dev)->Fingerprint, Id(2).String());
  EXPECT_TRUE(Logged("  [局域网] 正在搜索配对码 123456 ..."));
  EXPECT_TRUE(Logged("  [局域网] 在缓存中找到设备"));
  EXPECT_FALSE(Logged("  [局域网] 发送组播探测..."));
}

TEST_F(Find, AnOldCodeIsFoundAtTheFirstCheck) {
  Hear(2, "123456", base - seconds(90));
  TimePoint start = Clock::now();
  auto dev = svc.FindDeviceByCode(Background(), "123456");
  ASSERT_TRUE(dev.ok());
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_FALSE(Logged("  [局域网] 在缓存中找到设备"));
  EXPECT_TRUE(Logged("  [局域网] 发送组播探测..."));
  std::lock_guard lock(mu);
  EXPECT_EQ(logs.back().rfind("  [局域网] 通过组播找到设备! (0.0", 0), 0u) << logs.back();
}

TEST_F(Find, CancelledDuringTheMulticastPhase) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(600));
  auto dev = svc.FindDeviceByCode(ctx, "000000");
  cancel();
  ASSERT_FALSE(dev.ok());
  EXPECT_EQ(dev.error().message(), "context deadline exceeded");
  EXPECT_TRUE(Logged("  [局域网] 搜索被取消"));
}

TEST_F(Find, NothingFoundIsDiagnosed) {
  Hear(2, "999999", base);
  auto dev = svc.FindDeviceByCode(Background(), "123456");
  ASSERT_FALSE(dev.ok());
  EXPECT_EQ(dev.error().message(), "device with code 123456 not found");
  for (const char* line : {
           "  [局域网] 组播未发现，尝试HTTP扫描...",
           "  [局域网] HTTP扫描失败: 没有可扫描的子网 (可能网络未连接)",
           "  [局域网] 超时，未找到配对码 123456 的设备",
           "  [局域网] 诊断: 发现了 1 个设备，但没有匹配配对码 123456 的",
           "  [局域网] 可能原因: (1) 配对码输入错误 (2) 发送端已关闭或配对码已过期",
           "  [局域网] 诊断: 没有可用的网络接口绑定",
       }) {
    EXPECT_TRUE(Logged(line)) << line;
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(
      std::count_if(logs.begin(), logs.end(),
                    [](const std::string& l) { return l.rfind("  [局域网] 搜索中... (", 0) == 0; }),
      2);
}

TEST_F(Find, ScanWithoutSubnetsFails) {
  auto dev = svc.httpScanForDevice(Background(), "123456");
  ASSERT_FALSE(dev.ok());
  EXPECT_EQ(dev.error().message(), "no subnets to scan");
}

TEST_F(Find, FindDeviceByIdentity) {
  Hear(3, "", base - seconds(30));
  auto recent = svc.FindDevice(Background(), Id(3));
  ASSERT_TRUE(recent.ok());
  EXPECT_EQ((*recent)->Fingerprint, Id(3).String());

  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(300));
  auto missing = svc.FindDevice(ctx, Id(4));
  cancel();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "context deadline exceeded");
}

}  // namespace
}  // namespace drovelin
