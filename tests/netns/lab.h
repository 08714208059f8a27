// A network lab for multi-host tests: N hosts, each in its own network namespace, joined by a
// bridge in a switch namespace that also routes between the lab's subnets. Nothing in the lab
// can reach a real network: the switch has no outside link.
//
// Host i (from 0) gets 10.213.S.(i+1)/24 on "eth0" with a default route via 10.213.S.254 (the
// switch), so a route probe finds an address without any packet leaving. Code runs "on" a
// host through LabHost::Run, on a thread that lives inside that host's namespace; threads it
// starts stay there. The constructing thread itself is first moved into an empty namespace, so
// a mistake in a test cannot send anything outside the lab either.
//
// Names are unique per run ("dl<pid>x<n>-..."); every namespace is removed by the destructor,
// at exit, on fatal signals, and by the stale sweep at the next start.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace drovelin::netns {

// True when the lab can run here (root, `ip netns`, namespaces). `why` tells what is missing.
bool LabAvailable(std::string* why);

// Moves the calling thread into a fresh, empty network namespace (loopback only). Done once.
void IsolateProcess();

// The lab's address of host `index` on subnet `subnet`.
std::string LabAddress(int subnet, int index);

class LabHost {
 public:
  LabHost(std::string ns, int index);
  ~LabHost();
  LabHost(const LabHost&) = delete;
  LabHost& operator=(const LabHost&) = delete;

  const std::string& ns() const { return ns_; }
  int index() const { return index_; }
  // The current primary address.
  std::string ip() const;

  // Runs fn on the host's thread, inside its namespace, and returns its result.
  template <class F>
  auto Run(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto fut = task->get_future();
    Post([task] { (*task)(); });
    return fut.get();
  }

 private:
  friend class Lab;
  void Post(std::function<void()> fn);
  void Loop();

  std::string ns_;
  int index_;
  mutable std::mutex mu_;  // guards queue_, done_ and ip_
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool done_ = false;
  std::string ip_;
  std::thread thread_;
};

class Lab {
 public:
  explicit Lab(int hosts);
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // False when building the lab failed; error() says why.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  LabHost& host(int i) { return *hosts_.at(static_cast<size_t>(i)); }
  int size() const { return static_cast<int>(hosts_.size()); }
  const std::string& switchNs() const { return switch_; }

  // The switch stops (or resumes) passing multicast to every host, or only to `host`.
  bool DropMulticast(bool drop, int host = -1);
  // The host refuses TCP connections to `port` (answered with a reset).
  bool BlockTcpPort(int host, int port);
  // The host's address changes to host number `number` on `subnet` (a change of network).
  bool MoveHost(int host, int subnet, int number);
  // The host gets a second address, on another subnet (routed by the switch).
  bool AddSubnet(int host, int subnet);
  // Runs a shell command; false (and error() set) when it fails.
  bool Sh(const std::string& cmd);

 private:
  bool EnsureGateway(int subnet);
  std::string prefix_;
  std::string switch_;
  std::vector<std::unique_ptr<LabHost>> hosts_;
  std::vector<int> gateways_;
  std::string error_;
};

}  // namespace drovelin::netns
