// Serves the page on 127.0.0.1 for machines without a display and for automated tests: calls
// travel as HTTP POSTs, events as Server-Sent Events. Every request must carry the random token
// of this run and a Host header naming this server, so other local pages and sites cannot use it.
//
// Unlike the window, a browser can reload the page or open it twice. The shell keeps the events
// of the running flow, so a page that (re)connects is shown the flow where it stands, and lets
// one tab control the program while the others only watch. Files dropped onto the page arrive
// as uploads into a staging folder that is emptied once the send they were for has ended.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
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

struct UploadLimits {
  size_t max_files = 1000;
  uint64_t max_bytes = uint64_t{4} << 30;
};

class BrowserShell : public Shell {
 public:
  explicit BrowserShell(UploadLimits limits = {});
  ~BrowserShell() override;

  // Binds 127.0.0.1 on `port` (0: any) and serves in the background.
  Error Start(CallHandler handler, int port = 0);
  void Stop();
  std::string Url() const;
  int Port() const { return port_; }
  const std::string& Token() const { return token_; }
  // Where dropped files are staged; empty until the first upload.
  std::filesystem::path StagingFolder() const;

  void Emit(const std::string& name, const nlohmann::json& arg) override;
  void EmitText(const std::string& name, const std::string& json) override;

 private:
  // Hands one rendered event to every page and to the record of the open flow.
  void Deliver(const std::string& name, const std::string& payload);
  struct Subscriber {
    std::string tab;
    Channel<std::string> events{kEventQueue};
  };
  struct Journaled {
    uint64_t seq;
    std::string name;
    std::string chunk;  // the whole Server-Sent Event
  };
  static constexpr size_t kJournalMax = 4096;
  static constexpr size_t kEventQueue = kJournalMax + 4096;

  void Routes();
  bool Authorised(const void* request) const;
  Result<nlohmann::json> Dispatch(const std::string& tab, const std::string& method,
                                  const nlohmann::json& args);
  // Whether `tab` may change anything; an empty seat goes to the first tab that asks.
  bool Controls(const std::string& tab);
  void Subscribe(const std::shared_ptr<Subscriber>& sub, uint64_t last_seen);
  void Unsubscribe(const std::shared_ptr<Subscriber>& sub);
  void AnnounceRoles();                                                          // caller holds mu_
  void ResetJournal();                                                           // caller holds mu_
  void Record(uint64_t seq, const std::string& name, const std::string& chunk);  // holds mu_
  // Writes one upload of `declared` bytes (0: unknown) into the staging folder.
  Result<std::string> StageUpload(const std::string& name, uint64_t declared, const void* reader);
  Error TooLarge() const;
  void ClearStaging();

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  CallHandler handler_;
  std::string token_;
  UploadLimits limits_;
  int port_ = 0;

  mutable std::mutex mu_;  // guards everything below
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  std::string controller_;  // the tab that may act; "" while the seat is empty
  uint64_t next_seq_ = 1;
  std::deque<Journaled> journal_;  // the events of the current flow
  bool flow_open_ = false;
  std::filesystem::path staging_;
  size_t staged_files_ = 0;
  uint64_t staged_bytes_ = 0;
};

}  // namespace drovelin
