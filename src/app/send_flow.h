// One send from the scan to its result. The flow owns its sender and the facts the page's
// reports need; App only starts it on a task and keeps the sender for Cancel and invitations.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace drovelin {

class App;
class SimpleSender;

class SendFlow {
 public:
  SendFlow(App& app, uint64_t generation, ContextPtr ctx, std::vector<std::string> paths);
  void Run();

 private:
  bool createSender();
  void announceScan();
  void startListening(const std::string& code, const std::vector<std::string>& lan);
  void listReceivers();
  void showWaiting(const std::string& code, const std::vector<std::string>& lan);
  void hookTransferReports();
  void reportResult(const Error& err);

  App& app_;
  const uint64_t generation_;
  const ContextPtr ctx_;
  const std::vector<std::string> paths_;
  std::shared_ptr<SimpleSender> sender_;
  // Read by the discovery callbacks, which may still run while the flow ends.
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace drovelin
