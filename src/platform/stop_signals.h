// Ctrl-C and a request to end (SIGTERM; a console close or log-off on Windows) as something a
// thread can wait for. A handler forwards them through a pipe, so they arrive whichever thread
// the system picks (libraries start threads of their own before main, so blocking the signals
// in our threads is not enough; Windows runs console handlers on a thread of its own).
#pragma once

#include <memory>

namespace drovelin::platform {

// What Wait returns for Ctrl-C and for the other requests to end.
inline constexpr int kStopInterrupt = 2;
inline constexpr int kStopTerminate = 15;

class StopSignals {
 public:
  // Installs the handlers; only one instance may exist at a time. A Ctrl-C that the parent
  // ignores (a background job of a script) stays ignored, as the shell intends.
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Blocks until a request arrives and returns kStopInterrupt or kStopTerminate, or 0 after
  // Close.
  int Wait();
  // Wakes a Wait in progress (and every later one) with 0.
  void Close();

 private:
  struct Saved;  // the handlers this one replaced
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::unique_ptr<Saved> saved_;
};

}  // namespace drovelin::platform
