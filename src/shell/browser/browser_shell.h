// Serves the page on 127.0.0.1 for machines without a display and for automated tests: calls
// travel as HTTP POSTs, events as Server-Sent Events. Every request must carry the random token
// of this run and a Host header naming this server, so other local pages and sites cannot use it.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/shell.h"
#include "core/channel.h"

namespace httplib {
class Server;
}

namespace drovelin {

using CallHandler =
    std::function<Result<nlohmann::json>(const std::string& method, const nlohmann::json& args)>;

class BrowserShell : public Shell {
 public:
  BrowserShell();
  ~BrowserShell() override;

  // Binds 127.0.0.1 on `port` (0: any) and serves in the background.
  Error Start(CallHandler handler, int port = 0);
  void Stop();
  std::string Url() const;
  int Port() const { return port_; }
  const std::string& Token() const { return token_; }

  void Emit(const std::string& name, const nlohmann::json& arg) override;

 private:
  struct Subscriber {
    Channel<std::string> events{kEventQueue};
  };
  static constexpr size_t kEventQueue = 4096;

  void Routes();
  bool Authorised(const void* request) const;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  CallHandler handler_;
  std::string token_;
  int port_ = 0;
  std::mutex mu_;  // guards subscribers_
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
};

}  // namespace drovelin
