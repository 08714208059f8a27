// Ctrl-C and SIGTERM as something a thread can wait for. A handler forwards them through a pipe,
// so they arrive whichever thread the kernel picks (libraries start threads of their own before
// main, so blocking the signals in our threads is not enough).
#pragma once

#include <signal.h>

namespace drovelin {

class StopSignals {
 public:
  // Installs the handlers; only one instance may exist at a time. A SIGINT that the parent
  // ignores (a background job of a script) stays ignored, as the shell intends.
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Blocks until a signal arrives and returns its number, or 0 after Close.
  int Wait();
  // Wakes a Wait in progress (and every later one) with 0.
  void Close();

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  bool handles_int_ = false;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

}  // namespace drovelin
