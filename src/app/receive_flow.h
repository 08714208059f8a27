// One receive from the pairing code to its result. The flow owns its receiver and whether a
// sender was ever reached, which decides how a failure is told.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace drovelin {

class App;
class SimpleReceiver;

class ReceiveFlow {
 public:
  ReceiveFlow(App& app, uint64_t generation, ContextPtr ctx, std::string code, std::string save_dir,
              std::string direct_addr);
  void Run();

 private:
  bool createReceiver();
  void hookTransferReports();
  void hookConnectionReports();
  Error connect();
  void reportSuccess();

  App& app_;
  const uint64_t generation_;
  const ContextPtr ctx_;
  const std::string code_;
  const std::string save_dir_;
  const std::string direct_addr_;
  std::shared_ptr<SimpleReceiver> receiver_;
  // Set from the connector's reports, which may still run while the flow ends.
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace drovelin
