// The terminal front end's view of the application events: a pairing code that stands out, a
// one-line progress bar with speed and time left, the log lines and a closing summary. Scripts get
// one JSON object per event instead.
#pragma once

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/shell.h"
#include "core/context.h"

namespace drovelin {

enum class OutputMode { kTerminal, kPlain, kJson };

// How a flow ended, as the terminal reports it.
struct FlowOutcome {  // NOLINT(bugprone-exception-escape): moving nlohmann::json does not throw
  bool success = false;
  bool cancelled = false;
  std::string error;
  std::string details;  // the error's own full text, shown with --verbose
  nlohmann::json result;
};

class TerminalShell : public Shell {
 public:
  TerminalShell(OutputMode mode, FILE* out);
  ~TerminalShell() override;
  TerminalShell(const TerminalShell&) = delete;
  TerminalShell& operator=(const TerminalShell&) = delete;

  void Emit(const std::string& name, const nlohmann::json& arg) override;
  // The per-file events: in JSON mode their lines are written without a flush of their own, and
  // reach the reader with the next other event or at most kFlushDelay later.
  void EmitText(const std::string& name, const std::string& json) override;

  static constexpr Duration kFlushDelay = std::chrono::milliseconds(20);

  // Blocks until "transferResult" or "state" "cancelled" arrives.
  FlowOutcome WaitForOutcome();
  std::optional<FlowOutcome> WaitForOutcomeFor(Duration d);
  // Called for every "invite" event (receive --wait).
  void SetInviteHandler(std::function<void(const nlohmann::json&)> fn) {
    on_invite_ = std::move(fn);
  }
  // Called with the code of every "verificationRequest" event (--verify).
  void SetVerificationHandler(std::function<void(const std::string&)> fn) {
    on_verify_ = std::move(fn);
  }
  // Called for every "deviceFound" event.
  void SetDeviceFoundHandler(std::function<void(const nlohmann::json&)> fn) {
    on_device_found_ = std::move(fn);
  }

  // Renders one progress line (no colour codes), e.g.
  // "[##########----------]  50.0%  5.00 MB / 10.00 MB  2.00 MB/s  ETA 0:03".
  static std::string ProgressLine(int64_t done, int64_t total, double bytes_per_sec, int width);
  static std::string FormatEta(double seconds);

 private:
  void Print(const std::string& line);  // a whole line, above the progress bar
  // One JSON line; `flush` false leaves it to the flusher task, which a burst of lines shares.
  void WriteJsonLine(const std::string& name, std::string_view data, bool flush);
  void Progress(const nlohmann::json& p);
  void Summary(const nlohmann::json& r);
  void Finish(FlowOutcome outcome);

  OutputMode mode_;
  FILE* out_;
  std::mutex mu_;  // guards writes to out_ and every field below
  std::condition_variable cv_;
  std::optional<FlowOutcome> outcome_;
  bool bar_shown_ = false;
  bool result_seen_ = false;
  // Speed: an exponential average of the rate between progress events.
  TimePoint last_time_{};
  int64_t last_bytes_ = 0;
  double speed_ = 0;
  TimePoint last_plain_{};
  std::function<void(const nlohmann::json&)> on_invite_;
  std::function<void(const nlohmann::json&)> on_device_found_;
  std::function<void(const std::string&)> on_verify_;
  bool unflushed_ = false;  // JSON lines wait in out_'s buffer
  std::condition_variable_any flush_cv_;
  // JSON mode only: started by the constructor, ended by the destructor; flushes the lines of
  // EmitText soon after they were written, so none waits while the program waits.
  std::jthread flusher_;
};

}  // namespace drovelin
