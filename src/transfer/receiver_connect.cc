// How a receiver reaches its sender: the unified connector, and the older LAN-only and
// one-relay entry points, all thin over the connector's pieces.
#include "connect/connect_util.h"
#include "connect/unified_connector.h"
#include "core/strings.h"
#include "discovery/local_discovery.h"
#include "relay/client.h"
#include "transfer/receiver.h"
#include "transfer/session_conn.h"

namespace drovelin {
namespace {

// The older LAN entry point dials the found device's addresses for this long.
constexpr Duration kLocalCodeDialTimeout = seconds(10);
// Length at which ConnectToRelay cuts the room name, which is made from the pairing code, for its
// log line.
constexpr size_t kRoomShown = 8;

// Registers the connection with the receiver for as long as the session runs. The destructor
// clears it on each way out, error returns included, so no return path has to remember it.
struct ActiveConnScope {
  SimpleReceiver& r;
  ActiveConnScope(SimpleReceiver& receiver, ConnPtr conn) : r(receiver) { r.setActiveConn(conn); }
  ~ActiveConnScope() { r.clearActiveConn(); }
};

// Stops the connector's discovery service whenever the method returns.
struct ConnectorScope {
  // Shared ownership keeps the connector alive until the destructor has closed it, whatever
  // happens to the receiver's own pointer meanwhile.
  UnifiedConnectorPtr c;
  ~ConnectorScope() { IgnoreError(c->Close(), "stopping discovery cannot fail"); }
};

}  // namespace

// Rebuilds both stop hooks from the current members, so it has to run again after either one
// changes. The pointers are copied under connMu and the lock is released before SetStopHooks,
// because connMu guards the hooks too and a std::mutex cannot be locked twice by one thread.
void SimpleReceiver::refreshStopHooks() {
  std::shared_ptr<::drovelin::LocalDiscovery> discovery;
  UnifiedConnectorPtr connector;
  {
    std::lock_guard lock(connMu);
    discovery = localDiscovery;
    connector = unifiedConnector;
  }
  // A hook stays empty when its object does not exist. Each lambda owns a shared_ptr, so its
  // object outlives a later replacement of the member.
  std::function<void()> stop_discovery, stop_connector;
  if (discovery) stop_discovery = [discovery] { discovery->Stop(); };
  if (connector)
    stop_connector = [connector] {
      IgnoreError(connector->Close(), "stopping discovery cannot fail");
    };
  SetStopHooks(stop_discovery, stop_connector);
}

// Sets the code-proof rule before the connector is published or dials, then hands the same pointer
// back for the caller's ConnectorScope.
UnifiedConnectorPtr SimpleReceiver::adoptConnector(UnifiedConnectorPtr connector) {
  connector->SetRequireCodeProof(requireCodeProof);
  {
    std::lock_guard lock(connMu);
    unifiedConnector = connector;
  }
  refreshStopHooks();
  return connector;
}

Error SimpleReceiver::ConnectWithOptions(const ContextPtr& c, const std::string& code,
                                         const std::vector<std::string>& relay_addrs,
                                         const std::string& direct_addr) {
  // Kept as a member because the receive loop polls it through Cancelled().
  ctx = c;
  auto made = NewUnifiedConnector(cert_, relay_addrs, code, direct_addr, extraSubnets, alias,
                                  onConnectionStatus, onDiscoveryLog);
  if (!made.ok()) return Wrap("create unified connector", made.error());
  ConnectorScope scope{adoptConnector(*made)};
  auto connected = scope.c->Connect(c);
  if (!connected.ok()) return Wrap("connect", connected.error());
  UnifiedConnPtr conn = *connected;
  connType = conn->Type;
  // Must be set before receive: receiveFile reads it to choose between acknowledging a due block
  // at once and letting the acknowledgement wait for the writer thread.
  ackWindow = AckWindowFor(conn->Proof);
  // Declared after the ConnectorScope and so destroyed first: the connection is unregistered
  // before the connector closes.
  ActiveConnScope active(*this, conn);
  log("\n  Connected via %s", connType.c_str());
  log("  %s", PeerLine(conn->PeerID, conn->Proof).c_str());
  // Reported before receive, which returns only when the whole session is over.
  if (onConnectionStatus) onConnectionStatus(DoneStatus(*conn, connType));
  return receive(conn);
}

Error SimpleReceiver::Connect(const ContextPtr& c, const std::string& code,
                              const std::vector<std::string>& relay_addrs) {
  return ConnectWithOptions(c, code, relay_addrs, "");
}

Error SimpleReceiver::ConnectLocal(const ContextPtr& c, const std::string& code) {
  ctx = c;
  // No relays, direct address, extra subnets or alias are passed, and the search goes through
  // ConnectByLocalDiscovery instead of Connect.
  auto made = NewUnifiedConnector(cert_, {}, code, "", {}, "", onConnectionStatus, onDiscoveryLog);
  if (!made.ok()) return Wrap("create unified connector", made.error());
  ConnectorScope scope{adoptConnector(*made)};
  auto connected = scope.c->ConnectByLocalDiscovery(c);
  if (!connected.ok()) return Wrap("connect", connected.error());
  UnifiedConnPtr conn = *connected;
  ActiveConnScope active(*this, conn);
  log("\n  Connected via %s", conn->Type.c_str());
  log("  %s", PeerLine(conn->PeerID, conn->Proof).c_str());
  if (onConnectionStatus) onConnectionStatus(DoneStatus(*conn, conn->Type));
  return receive(conn);
}

// Runs its own discovery, looks the device up by code and dials its addresses. The connector here
// serves just for dialAll and is not adopted, so the stop hooks do not cover it.
Error SimpleReceiver::ConnectByLocalCode(const ContextPtr& c, const std::string& code) {
  ctx = c;
  std::shared_ptr<::drovelin::LocalDiscovery> ld = NewLocalDiscovery(deviceID, 0);
  if (onDiscoveryLog) ld->SetLogCallback(onDiscoveryLog);
  if (Error err = ld->Start()) {
    // StopOnReturn does not exist yet at this point, so a failed start is stopped by hand.
    ld->Stop();
    return Wrap("start local discovery", err);
  }
  {
    std::lock_guard lock(connMu);
    localDiscovery = ld;
  }
  // Published before the search begins, so that Close can stop it from another task.
  refreshStopHooks();
  // Holds a raw pointer, which is fine because ld is declared earlier and outlives it. Discovery
  // therefore runs until the session has ended.
  struct StopOnReturn {
    ::drovelin::LocalDiscovery* ld;
    ~StopOnReturn() { ld->Stop(); }
  } stop{ld.get()};

  auto found = ld->FindDeviceByCode(c, code);
  if (!found.ok()) return Wrap("find device", found.error());
  const DevicePtr& dev = *found;
  if (dev->Addresses.empty()) return Errorf("no addresses available");
  // The null status callback keeps the connector from reporting; the final status is filled in by
  // hand after the dial.
  auto made = NewUnifiedConnector(cert_, {}, code, "", {}, "", nullptr, onDiscoveryLog);
  if (!made.ok()) return Wrap("create unified connector", made.error());
  (*made)->SetRequireCodeProof(requireCodeProof);
  DialAllOutcome out =
      (*made)->dialAll(c, dev->Addresses, kLocalCodeDialTimeout, dev->Fingerprint, false);
  // With no connection, `ended` gives a plain timeout error; otherwise the last dial error is
  // passed on as the cause.
  if (!out.conn) {
    if (out.ended) return Errorf("connection timeout");
    return Wrap("failed to connect", out.last);
  }
  if (onConnectionStatus) {
    ConnectionStatus s;
    s.Phase = kPhaseDone;
    s.Success = true;
    s.FinalMode = kConnTypeLAN;
    s.Address = out.conn->PeerAddr;
    s.VerificationCode = VerificationCodeOf(*out.conn);
    s.PeerDeviceID = out.conn->PeerID.IsEmpty() ? "" : out.conn->PeerID.String();
    s.CodeProof = PeerProofText(out.conn->Proof);
    onConnectionStatus(s);
  }
  log("  %s", PeerLine(out.conn->PeerID, out.conn->Proof).c_str());
  return receive(out.conn->stream());
}

Error SimpleReceiver::ConnectToRelay(const ContextPtr& c, const std::string& relay_addr,
                                     const std::string& code) {
  ctx = c;
  const char* a = relay_addr.c_str();
  std::string room = RoomName(code);
  log("  [中继] 连接到 %s 房间 %s...", a, HeadOf(room, kRoomShown).c_str());
  // One status object is sent several times: first as the relay phase starting, then with Error
  // set if pairing fails or Success once the handshake is done.
  ConnectionStatus s;
  s.Phase = kPhaseRelay;
  s.Address = relay_addr;
  if (onConnectionStatus) onConnectionStatus(s);
  // Qualified because the member Connect would otherwise hide the free function. The relay is
  // given the room name; the code itself goes into the handshake's proof policy.
  auto paired = drovelin::Connect(c, relay_addr, room, "");
  if (!paired.ok()) {
    s.Error = paired.error().message();
    if (onConnectionStatus) onConnectionStatus(s);
    return Wrap("connect to relay", paired.error());
  }
  log("  [中继] 已配对，开始 TLS 握手...");
  auto tls = HandshakeOverRelay(*paired, cert_, TlsConn::Role::kClient, Background(),
                                CodeProofPolicy{code, requireCodeProof});
  if (!tls.ok()) {
    // Returned without a wrapper or log line, so the caller gets the refusal exactly as the
    // handshake produced it.
    if (IsCodeProofRefusal(tls.error())) return tls.error();
    log("  [中继] TLS 握手失败: %s", tls.error().message().c_str());
    return Wrap("relay TLS handshake", tls.error());
  }
  // Handed over before receive so that Close can stop the relay connection during the session.
  SetRelayConn(tls->conn);
  log("  [中继] ✅ 中继转发已建立 (TLS 加密)");
  auto relayed = MakeUnifiedConn(*tls, kConnTypeRelay, relay_addr);
  log("  %s", PeerLine(relayed->PeerID, relayed->Proof).c_str());
  s.Success = true;
  if (onConnectionStatus) {
    onConnectionStatus(s);
    onConnectionStatus(DoneStatus(*relayed, kConnTypeRelay));
  }
  return receive(tls->conn);
}

}  // namespace drovelin
