// The lab itself: hosts reach each other only inside it, and the options do what they say.
#include "netns/lab.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/netaddr.h"
#include "core/tcp.h"
#include "discovery/interfaces.h"

namespace drovelin::netns {
namespace {

// A named network namespace has an entry under /run/netns, so looking for that path tells whether
// it exists without entering it.
bool NamespaceExists(const std::string& name) {
  return access(("/run/netns/" + name).c_str(), F_OK) == 0;
}

class LabTest : public ::testing::Test {
 protected:
  // Skipping here keeps the test body from running, so a machine without lab support reports `why`
  // as a skip and not as a failure.
  void SetUp() override {
    std::string why;
    if (!LabAvailable(&why)) GTEST_SKIP() << why;
  }
};

// Connects from `from` to ip:port inside the lab; the error text, or "" on success.
std::string Dial(LabHost& from, const std::string& ip, int port) {
  return from.Run([&] {
    // The 500 ms limit ends a dial that gets no answer at all.
    auto c = DialTcp(Background(), JoinHostPort(ip, port), std::chrono::milliseconds(500));
    if (c.ok()) return std::string();
    const std::string& text = c.error().message();
    return text.substr(text.rfind(": ") + 2);
  });
}

TEST_F(LabTest, HostsReachEachOtherAndFindTheirOutgoingAddress) {
  Lab lab(2);
  ASSERT_TRUE(lab.ok()) << lab.error();
  EXPECT_EQ(lab.host(0).ip(), "10.213.1.1");
  EXPECT_EQ(lab.host(1).Run(discoverLocalIPStatic), "10.213.1.2");
  // A socket belongs to the namespace it was created in, so this listener keeps serving host 1
  // after Run returns.
  auto listener = lab.host(1).Run([] { return TcpListener::Listen("0.0.0.0:23000"); });
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  EXPECT_EQ(Dial(lab.host(0), "10.213.1.2", 23000), "");
  // Nothing listens on 23001, and the refusal shows that host 1 itself answered.
  EXPECT_EQ(Dial(lab.host(0), "10.213.1.2", 23001), "connection refused");
}

TEST_F(LabTest, TheTestProcessItselfHasNoRoute) {
  Lab lab(1);
  ASSERT_TRUE(lab.ok()) << lab.error();
  EXPECT_EQ(discoverLocalIPStatic(), "");
}

TEST_F(LabTest, BlockedPortIsRefused) {
  Lab lab(2);
  ASSERT_TRUE(lab.ok()) << lab.error();
  auto listener = lab.host(1).Run([] { return TcpListener::Listen("0.0.0.0:23317"); });
  ASSERT_TRUE(listener.ok());
  // The listener is already open, so the refusal below comes from the block and not from a port
  // nobody serves.
  ASSERT_TRUE(lab.BlockTcpPort(1, 23317)) << lab.error();
  EXPECT_EQ(Dial(lab.host(0), "10.213.1.2", 23317), "connection refused");
}

TEST_F(LabTest, MovedHostAndSecondSubnet) {
  Lab lab(2);
  ASSERT_TRUE(lab.ok()) << lab.error();
  // Subnet 1 and host number 50 give 10.213.1.50.
  ASSERT_TRUE(lab.MoveHost(0, 1, 50)) << lab.error();
  EXPECT_EQ(lab.host(0).ip(), "10.213.1.50");
  EXPECT_EQ(lab.host(0).Run(discoverLocalIPStatic), "10.213.1.50");
  ASSERT_TRUE(lab.AddSubnet(1, 2)) << lab.error();
  auto listener = lab.host(1).Run([] { return TcpListener::Listen("0.0.0.0:23000"); });
  ASSERT_TRUE(listener.ok());
  EXPECT_EQ(Dial(lab.host(0), "10.213.2.2", 23000), "");  // routed by the switch
}

TEST_F(LabTest, MulticastCanBeDropped) {
  Lab lab(2);
  ASSERT_TRUE(lab.ok()) << lab.error();
  auto receive = [&](bool drop, int host) {
    // Dropping is switched off before the wanted setting is applied, so one call's rule does not
    // carry over into the next.
    if (!lab.DropMulticast(false) || !lab.DropMulticast(drop, host))
      return std::string("lab: ") + lab.error();
    // The receiver joins the group before anything is sent, since a datagram is not kept for later
    // members. The descriptor stays tied to host 1, so recv works outside Run.
    int rx = lab.host(1).Run([] {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(23317);
      bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      ip_mreqn req{};
      inet_pton(AF_INET, "224.0.0.167", &req.imr_multiaddr);
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req);
      // After 300 ms without a datagram recv returns -1, which becomes "silent".
      timeval tv{0, 300000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      return fd;
    });
    lab.host(0).Run([] {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(23317);
      inet_pton(AF_INET, "224.0.0.167", &to.sin_addr);
      // Datagrams may be lost; one of the three is enough.
      for (int i = 0; i < 3; ++i)
        sendto(fd, "hi", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      close(fd);
    });
    char buf[8];
    ssize_t n = recv(rx, buf, sizeof buf, 0);
    close(rx);
    return std::string(n == 2 ? "heard" : "silent");
  };
  EXPECT_EQ(receive(false, -1), "heard");
  EXPECT_EQ(receive(true, -1), "silent");
  EXPECT_EQ(receive(true, 1), "silent");  // host 1 is the one listening
  // Host 0 sends, so dropping there changes nothing: the rule acts on what a host receives.
  EXPECT_EQ(receive(true, 0), "heard");
}

TEST_F(LabTest, NamespacesAreRemoved) {
  // The names are copied out because the lab is destroyed at the end of the inner block.
  std::string sw, host;
  {
    Lab lab(1);
    ASSERT_TRUE(lab.ok()) << lab.error();
    sw = lab.switchNs();
    host = lab.host(0).ns();
    EXPECT_TRUE(NamespaceExists(sw));
    EXPECT_TRUE(NamespaceExists(host));
  }
  EXPECT_FALSE(NamespaceExists(sw));
  EXPECT_FALSE(NamespaceExists(host));
}

}  // namespace
}  // namespace drovelin::netns
