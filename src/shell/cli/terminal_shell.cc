/*
 * Turns application events into terminal output and into the outcome that a waiting thread
 * collects. Emit formats an event under mu_, stores a FlowOutcome when the event ends the flow,
 * and calls the registered handler after releasing the lock. In JSON mode each event becomes one
 * line: Emit flushes it at once, while EmitText leaves it to a background flusher. In the text
 * modes Print and Progress share bar_shown_, so a printed line replaces the bar instead of running
 * into it. The private helpers expect the caller to hold mu_.
 */
#include "shell/cli/terminal_shell.h"

#include <algorithm>
#include <cmath>

#include "app/desktop.h"
#include "app/event_text.h"
#include "core/strings.h"

namespace drovelin {
namespace {

constexpr int kBarWidth = 24;
constexpr double kSpeedSmoothing = 0.3;
constexpr auto kPlainProgressPeriod = seconds(1);

// A missing key, a value of another type or a j that is no object gives "", where value() would
// throw on a wrong type.
std::string JsonString(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

int64_t JsonInt(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<int64_t>() : 0;
}

}  // namespace

TerminalShell::TerminalShell(OutputMode mode, FILE* out) : mode_(mode), out_(out) {
  if (mode_ != OutputMode::kJson) return;
  flusher_ = std::jthread([this](const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    // After a stop request this returns the predicate's value, so lines still unflushed get one
    // more pass before the loop ends.
    while (flush_cv_.wait(lock, stop, [this] { return unflushed_; })) {
      // A short pause lets the lines of a burst leave in one write.
      flush_cv_.wait_for(lock, stop, kFlushDelay, [] { return false; });
      std::fflush(out_);
      unflushed_ = false;
    }
  });
}

TerminalShell::~TerminalShell() {
  if (flusher_.joinable()) {
    flusher_.request_stop();
    flusher_.join();
  }
  std::fflush(out_);
}

void TerminalShell::WriteJsonLine(const std::string& name, std::string_view data, bool flush) {
  std::string line;
  // The fixed pieces take 19 bytes; 24 leaves room for quotes around the name. Escapes in the name
  // may still make the string grow.
  line.reserve(name.size() + data.size() + 24);
  line += "{\"event\":";
  AppendJsonString(line, name);
  line += ",\"data\":";
  // Copied in unescaped, so data must already be JSON text without raw line breaks, or the
  // one-line-per-event format breaks.
  line += data;
  line += "}\n";
  std::fwrite(line.data(), 1, line.size(), out_);
  if (flush) {
    std::fflush(out_);
    unflushed_ = false;
  } else if (!unflushed_) {
    // Only the first waiting line wakes the flusher; lines that follow before its flush go out
    // with it.
    unflushed_ = true;
    flush_cv_.notify_one();
  }
}

void TerminalShell::EmitText(const std::string& name, const std::string& json) {
  if (mode_ == OutputMode::kJson) {
    std::lock_guard lock(mu_);
    WriteJsonLine(name, json, false);
    return;
  }
  // The terminal shows no line per file; every other event gets its full handling.
  if (name == "fileStart" || name == "fileComplete") return;
  Shell::EmitText(name, json);
}

// Rounds to whole seconds: 3.4 gives "0:03" and 3725 gives "1:02:05". Infinity and NaN are turned
// away first because llround has no defined result for them.
std::string TerminalShell::FormatEta(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return "--:--";
  auto s = static_cast<int64_t>(std::llround(seconds));
  if (s >= 3600)
    return Sprintf("%lld:%02lld:%02lld", (long long)(s / 3600), (long long)(s / 60 % 60),
                   (long long)(s % 60));
  return Sprintf("%lld:%02lld", (long long)(s / 60), (long long)(s % 60));
}

std::string TerminalShell::ProgressLine(int64_t done, int64_t total, double bytes_per_sec,
                                        int width) {
  // The clamp keeps both bar lengths within 0 to width; a negative count would turn into a huge
  // string size. Half done at width 24 gives 12 '#' and 12 '-'. An unknown total of 0 shows an
  // empty bar.
  double fraction = total > 0 ? std::clamp(double(done) / double(total), 0.0, 1.0) : 0.0;
  int filled = static_cast<int>(fraction * width);
  std::string bar = "[" + std::string(filled, '#') + std::string(width - filled, '-') + "]";
  std::string eta = bytes_per_sec > 0 ? FormatEta(double(total - done) / bytes_per_sec) : "--:--";
  return Sprintf("%s %5.1f%%  %s / %s  %s/s  ETA %s", bar.c_str(), fraction * 100,
                 FormatSize(done).c_str(), FormatSize(total).c_str(),
                 FormatSize(static_cast<int64_t>(bytes_per_sec)).c_str(), eta.c_str());
}

void TerminalShell::Print(const std::string& line) {
  if (mode_ == OutputMode::kTerminal && bar_shown_) {
    // Returns to the first column and erases the bar; the next progress event draws it again below
    // this line.
    std::fputs("\r\033[K", out_);
    bar_shown_ = false;
  }
  std::fputs(line.c_str(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

void TerminalShell::Progress(const nlohmann::json& p) {
  int64_t done = JsonInt(p, "totalBytes");
  int64_t total = JsonInt(p, "totalSize");
  TimePoint now = Clock::now();
  if (last_time_ != TimePoint{} && now > last_time_ && done >= last_bytes_) {
    double secs = std::chrono::duration<double>(now - last_time_).count();
    // Samples closer than 50 ms leave the reference point alone, so their bytes count towards the
    // next longer interval instead of giving a jumpy rate.
    if (secs > 0.05) {
      double rate = double(done - last_bytes_) / secs;
      // The first rate is taken whole, later ones are blended: 10 MB/s followed by a sample of 20
      // MB/s gives 0.3 * 20 + 0.7 * 10 = 13 MB/s.
      speed_ = speed_ == 0 ? rate : kSpeedSmoothing * rate + (1 - kSpeedSmoothing) * speed_;
      last_time_ = now;
      last_bytes_ = done;
    }
  } else {
    // The first event, or a byte count that went backwards, just sets a new reference point;
    // speed_ keeps its value.
    last_time_ = now;
    last_bytes_ = done;
  }
  std::string line = ProgressLine(done, total, speed_, kBarWidth);
  if (mode_ == OutputMode::kTerminal) {
    std::fputs(("\r\033[K" + line).c_str(), out_);
    std::fflush(out_);
    bar_shown_ = true;
    return;
  }
  // Plain output: one line a second at most, and always the last one.
  if (done < total && now - last_plain_ < kPlainProgressPeriod) return;
  last_plain_ = now;
  Print(line);
}

void TerminalShell::Summary(const nlohmann::json& r) {
  if (r.value("success", false)) {
    int64_t ms = JsonInt(r, "durationMs");
    int64_t bytes = JsonInt(r, "bytesTransferred");
    double secs = double(ms) / 1000.0;
    std::string speed =
        secs > 0 ? FormatSize(static_cast<int64_t>(double(bytes) / secs)) + "/s" : "-";
    Print("");
    Print(Sprintf("Done: %lld files transferred, %lld skipped, %s in %.1f s (%s)",
                  (long long)JsonInt(r, "filesTransferred"), (long long)JsonInt(r, "filesSkipped"),
                  FormatSize(bytes).c_str(), secs, speed.c_str()));
    std::string dir = JsonString(r, "saveDir");
    if (!dir.empty()) Print("Saved to: " + dir);
    return;
  }
  // A failure only clears the bar here; its error text travels in the FlowOutcome for the caller
  // to report.
  if (mode_ == OutputMode::kTerminal && bar_shown_) Print("");
}

// Nothing resets outcome_, so once it is set every later wait returns at once; a second ending
// event overwrites the first.
void TerminalShell::Finish(FlowOutcome outcome) {
  outcome_ = std::move(outcome);
  cv_.notify_all();
}

void TerminalShell::Emit(const std::string& name, const nlohmann::json& arg) {
  // Copies of the handlers to run, picked under the lock and called after it is released.
  std::function<void(const nlohmann::json&)> invite, found;
  std::function<void(const std::string&)> verify;
  {
    std::lock_guard lock(mu_);
    if (mode_ == OutputMode::kJson) {
      // Invalid UTF-8 (a file name may hold any bytes) is replaced: a dump never throws here.
      WriteJsonLine(name, arg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), true);
    } else if (name == "log") {
      Print(JsonString(arg, "message"));
    } else if (name == "pairingCode" && arg.is_string()) {
      std::string code = arg.get<std::string>();
      if (mode_ == OutputMode::kTerminal) {
        Print("\n    Pairing code:  \033[1m" + code + "\033[0m\n");
      } else {
        Print("Pairing code: " + code);
      }
    } else if (name == "peerConnected") {
      std::string code = JsonString(arg, "verificationCode");
      if (!code.empty()) {
        Print(mode_ == OutputMode::kTerminal ? "Verification code: \033[1m" + code + "\033[0m"
                                             : "Verification code: " + code);
      }
    } else if (name == "progress" && !result_seen_) {
      Progress(arg);
    } else if (name == "inviteDeclined") {
      // The payload may be an object or JSON text holding one. Text that does not parse gives a
      // discarded value instead of an exception, and the message then names "The receiver".
      auto who =
          arg.is_string() ? nlohmann::json::parse(arg.get<std::string>(), nullptr, false) : arg;
      std::string alias = who.is_object() ? JsonString(who, "alias") : "";
      Print((alias.empty() ? std::string("The receiver") : alias) + " declined the invitation");
    } else if (name == "toast") {
      Print("! " + JsonString(arg, "message"));
    } else if (name == "transferResult") {
      // Progress events that arrive after the result are ignored from here on, so no bar appears
      // below the summary.
      result_seen_ = true;
      Summary(arg);
    }

    // Separate from the printing above because waiters must wake in every mode, JSON included.
    if (name == "transferResult") {
      FlowOutcome o;
      o.success = arg.value("success", false);
      o.error = JsonString(arg, "error");
      o.details = JsonString(arg, "details");
      o.result = arg;
      Finish(std::move(o));
    } else if (name == "state" && arg == "cancelled") {
      FlowOutcome o;
      o.cancelled = true;
      o.error = "cancelled";
      Finish(std::move(o));
    }
    if (name == "invite") invite = on_invite_;
    if (name == "deviceFound") found = on_device_found_;
    if (name == "verificationRequest") verify = on_verify_;
  }
  // Handlers may prompt the user: never under the lock.
  auto parsed = [&] {
    return arg.is_string() ? nlohmann::json::parse(arg.get<std::string>(), nullptr, false) : arg;
  };
  if (invite) invite(parsed());
  if (found) found(parsed());
  if (verify) verify(JsonString(arg, "code"));
}

FlowOutcome TerminalShell::WaitForOutcome() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return outcome_.has_value(); });
  return *outcome_;
}

std::optional<FlowOutcome> TerminalShell::WaitForOutcomeFor(Duration d) {
  std::unique_lock lock(mu_);
  // A zero duration just tests the current state, which lets the invitation loop poll between its
  // other checks.
  if (!cv_.wait_for(lock, d, [this] { return outcome_.has_value(); })) return std::nullopt;
  return outcome_;
}

}  // namespace drovelin
