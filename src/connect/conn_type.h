// An established, handshaken connection as the sessions see it, how it was made, and the
// progress reports of connection set-up.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/conn.h"
#include "protocol/device_id.h"

namespace drovelin {

// How a connection was made. Both ends pick their acknowledgement interval from it.
using ConnType = std::string;
inline constexpr const char* kConnTypeLAN = "LAN";
inline constexpr const char* kConnTypeDirect = "direct";
inline constexpr const char* kConnTypeRelay = "relay";
inline constexpr const char* kConnTypeLANRelay = "LAN-relay";

// What one connection established about the peer beyond TLS.
enum class PeerProof {
  kProven,        // the peer proved the same pairing code over this very TLS session
  kOlderProgram,  // the peer negotiated "bep/1.0" only: nothing was proven
  kNoCode,        // this end had no pairing code to prove
};

// The TLS stream plus where it goes. Forwards every stream call unchanged, so it can stand
// wherever a Conn is expected.
class UnifiedConn : public Conn {
 public:
  UnifiedConn(ConnPtr stream, ConnType type, DeviceID peer_id, std::string peer_addr)
      : Type(std::move(type)),
        PeerID(peer_id),
        PeerAddr(std::move(peer_addr)),
        stream_(std::move(stream)) {}

  Result<size_t> Read(void* buf, size_t len) override { return stream_->Read(buf, len); }
  Error Write(const void* buf, size_t len) override { return stream_->Write(buf, len); }
  Error Close() override { return stream_->Close(); }
  void SetReadDeadline(TimePoint t) override { stream_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { stream_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return stream_->LocalAddr(); }
  std::string RemoteAddr() const override { return stream_->RemoteAddr(); }
  bool HasInput() override { return stream_->HasInput(); }

  // The TLS stream itself.
  const ConnPtr& stream() const { return stream_; }

  ConnType Type;
  DeviceID PeerID;
  std::string PeerAddr;
  PeerProof Proof = PeerProof::kNoCode;

 private:
  ConnPtr stream_;
};

using UnifiedConnPtr = std::shared_ptr<UnifiedConn>;

// Phases of a ConnectionStatus report.
inline constexpr const char* kPhaseRelay = "relay";
inline constexpr const char* kPhaseDirect = "direct";
inline constexpr const char* kPhaseDone = "done";

// One progress report of connection set-up, passed by value to the status callbacks.
struct ConnectionStatus {
  std::string Phase;
  std::string Address;
  int Index = 0;
  int Total = 0;
  bool Success = false;
  std::string Error;
  std::string FinalMode;
  std::string LocalIP;
  std::string LocalHost;
  std::string RemoteIP;
  std::string RemoteHost;
  // On "done": the code both ends of the TLS session show ("1234 5678"); a party in the middle
  // makes the two ends show different codes.
  std::string VerificationCode;
  // In "done" reports: the peer's device ID (text form; "" when it presented no certificate)
  // and what the pairing-code proof established ("pairing code proven", "unverified (...)").
  std::string PeerDeviceID;
  std::string CodeProof;
};
using ConnectionStatusCallback = std::function<void(const ConnectionStatus&)>;

}  // namespace drovelin
