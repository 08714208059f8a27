// The HTTP discovery endpoints on TCP 23317: "info" answers the own message, "register"
// takes a peer's message (an answer or an invitation) and answers the own message.
#include <httplib.h>

#include <mutex>

#include "core/netaddr.h"
#include "core/strings.h"
#include "discovery/local_discovery.h"
#include "platform/socket.h"

namespace drovelin {
namespace {

constexpr auto kHttpReadTimeout = std::chrono::seconds(5);
constexpr auto kHttpWriteTimeout = std::chrono::seconds(5);
constexpr time_t kHttpIdleSeconds = 30;
constexpr auto kServerReadyWait = std::chrono::seconds(2);
constexpr const char* kJson = "application/json";
constexpr const char* kText = "text/plain; charset=utf-8";

void Reply(httplib::Response& res, const HttpAnswer& a) {
  res.status = a.status;
  // An answer without a content type, such as the empty one to our own message, goes out as plain
  // text.
  res.set_content(a.body, a.contentType.empty() ? kText : a.contentType.c_str());
}

std::string PeerIP(const std::string& remote) {
  // httplib already gives the bare host; anything that is not an IP counts as none.
  return IsIPLiteral(remote) ? remote : "";
}

}  // namespace

HttpAnswer LocalDiscovery::handleInfo() const {
  return {200, kJson, EncodeMulticastMessage(buildMulticastMessage(false)) + "\n"};
}

// The checks run from cheapest to dearest, and nothing is tabled until the body has decoded. A
// first-time device is logged, an invitation is offered to the gate, and both cases end with our
// own message.
HttpAnswer LocalDiscovery::handleRegister(const std::string& method, const std::string& body,
                                          const std::string& peerIP) {
  if (method != "POST") return {405, kText, "method not allowed\n"};
  if (body.size() > kMaxRegisterBody) return {413, kText, "request body too large\n"};
  auto msg = DecodeMulticastMessageStream(body);
  if (!msg.ok()) return {400, kText, "invalid JSON\n"};
  if (msg->Fingerprint == fingerprint_) return {200, "", ""};
  // HTTP gives no UDP address or socket to answer on; an address already tabled for this device is
  // carried over.
  if (processDiscoveredMessage(*msg, peerIP, std::nullopt, nullptr)) {
    log("  [局域网] 发现设备(HTTP): %s (配对码: %s, 来自: %s)", msg->Alias.c_str(),
        msg->LocalCode.c_str(), peerIP.c_str());
  }
  if (msg->IsInvite()) {
    if (InviteCallback fn = admitInvite(*msg, peerIP)) {
      log("  [局域网] 收到邀请(HTTP): %s (来自: %s)", msg->Alias.c_str(), peerIP.c_str());
      // Runs on the request's own thread, so the peer gets its answer only after the callback
      // returns.
      fn(*msg);
    }
  }
  return handleInfo();
}

void LocalDiscovery::startHttpServer() {
  auto server = std::make_shared<httplib::Server>();
  server->set_read_timeout(kHttpReadTimeout);
  server->set_write_timeout(kHttpWriteTimeout);
  server->set_keep_alive_timeout(kHttpIdleSeconds);
  // httplib turns larger bodies away itself; handleRegister repeats the test for calls that do not
  // come through the server.
  server->set_payload_max_length(kMaxRegisterBody);
  server->set_socket_options(
      [](socket_t fd) { platform::SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1); });
  auto info = [this](const httplib::Request&, httplib::Response& res) { Reply(res, handleInfo()); };
  auto reg = [this](const httplib::Request& req, httplib::Response& res) {
    Reply(res, handleRegister(req.method, req.body, PeerIP(req.remote_addr)));
  };
  server->Get(kInfoPath, info).Post(kInfoPath, info).Put(kInfoPath, info).Delete(kInfoPath, info);
  server->Patch(kInfoPath, info).Options(kInfoPath, info);
  // Every method is routed to the same handler, so that a GET here gets the 405 of handleRegister
  // instead of httplib's 404.
  server->Get(kRegisterPath, reg)
      .Post(kRegisterPath, reg)
      .Put(kRegisterPath, reg)
      .Delete(kRegisterPath, reg);
  server->Patch(kRegisterPath, reg).Options(kRegisterPath, reg);

  if (!server->bind_to_port("0.0.0.0", kDiscoveryPort)) {
    // httplib keeps the reason to itself; a second bind tells it.
    auto probe = listenTCPReuseAddr("tcp", Sprintf(":%d", kDiscoveryPort));
    // When the second bind succeeds there is no reason left to report, so a general text is used
    // and the probe socket is closed again.
    std::string why = probe.ok() ? "bind failed" : probe.error().message();
    if (probe.ok()) platform::CloseSocket(*probe);
    log("  [局域网] HTTP 发现服务绑定失败: %s (仍通过 UDP 工作)", why.c_str());
    return;
  }
  {
    std::unique_lock lock(mu_);
    // Tested and stored under one lock, so a service that is no longer running does not gain a
    // server.
    if (!running_) return;
    httpServer_ = server;
  }
  // The task holds its own reference, which keeps the server alive while it listens even if
  // httpServer_ is reset.
  tasks_.Spawn([this, server] {
    bool ok = server->listen_after_bind();
    if (!ok && !stopped()) log("  [局域网] HTTP 发现服务异常退出: %s", "listen failed");
  });
  // Stop can only end a server that has begun serving.
  TimePoint until = After(kServerReadyWait);
  // The wait is bounded, because a listen that fails at once might never be seen as running.
  while (!server->is_running() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  log("  [局域网] HTTP 发现服务启动 :%d", kDiscoveryPort);
}

}  // namespace drovelin
