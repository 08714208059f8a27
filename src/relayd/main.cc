// drovelin-relay [--listen ADDR:PORT] [--password-file F] [--metrics ADDR:PORT] [limits...]
// A relay server for Drovelin: pairs the two programs that join the same room and copies
// bytes between them. The first line on standard output names the address it listens on,
// the second (with --metrics) the address of its counters.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/strings.h"
#include "relayd/server.h"

namespace {

using drovelin::relayd::RelayOptions;

// Returns long long because Usage prints the result with %lld, whatever integer type the duration
// counts in.
long long Secs(drovelin::Duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The arguments after the text must keep the order and types of its conversions: one %s, two %zu,
// a %g, a %zu and three %lld. Adding an option with a default means changing both places.
void Usage(FILE* out) {
  namespace r = drovelin::relayd;
  std::fprintf(
      out,
      "usage: drovelin-relay [--listen ADDR:PORT] [--password-file FILE]\n"
      "                      [--metrics ADDR:PORT [--metrics-any-address]]\n"
      "                      [--max-waiting N] [--max-waiting-per-source N]\n"
      "                      [--join-rate N] [--join-burst N]\n"
      "                      [--hold-timeout SECONDS] [--idle-timeout SECONDS] [--keepalive "
      "SECONDS]\n"
      "  --listen                  address to listen on (default %s; port 0 picks one)\n"
      "  --password-file           clients must send this password (one line)\n"
      "  --metrics                 serve counters as plain text over HTTP on this address\n"
      "                            (loopback only, e.g. 127.0.0.1:9464 or [::1]:9464)\n"
      "  --metrics-any-address     allow --metrics on an address that is not loopback\n"
      "  --max-waiting             clients not yet paired, at most (default %zu)\n"
      "  --max-waiting-per-source  of those, from one source, at most (default %zu)\n"
      "  --join-rate               room joins per second and source, sustained (default %g)\n"
      "  --join-burst              room joins one source may make at once (default %zu)\n"
      "  --hold-timeout            how long a lone client waits for its partner (default %lld)\n"
      "  --idle-timeout            closes a pair after this long without traffic (default %lld)\n"
      "  --keepalive               interval of keep-alive bytes to waiting clients (default %lld)\n"
      "A source is one IPv4 address or one IPv6 /64. Refusals are logged with their source,\n"
      "a few lines per source and then a count.\n",
      r::kDefaultListen, r::kDefaultMaxWaiting, r::kDefaultMaxWaitingPerSource, r::kDefaultJoinRate,
      r::kDefaultJoinBurst, Secs(r::kDefaultHoldTimeout), Secs(r::kDefaultIdleTimeout),
      Secs(r::kDefaultKeepAliveInterval));
}

// Accepts a whole decimal number above zero and leaves *out alone otherwise. "12x" fails because
// parsing stops at the x, and an empty text fails because it yields 0.
bool ParsePositive(const char* text, long long* out) {
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (!end || *end != '\0' || v <= 0) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  RelayOptions opts;
  std::string password_file;
  std::string metrics_addr;
  bool metrics_any_address = false;
  // Options are handled from left to right, so a repeated one keeps its last value, and --help
  // takes effect as soon as it is reached.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      Usage(stdout);
      return 0;
    }
    // Options without a value must be handled above the check below, which takes every remaining
    // argument to be followed by one.
    if (arg == "--metrics-any-address") {
      metrics_any_address = true;
      continue;
    }
    if (i + 1 >= argc) {
      Usage(stderr);
      return 2;
    }
    // Takes the next argument whatever it looks like, and moves i past it so that it is not read
    // as an option.
    const char* value = argv[++i];
    long long n = 0;
    if (arg == "--listen") {
      opts.listen = value;
    } else if (arg == "--metrics") {
      metrics_addr = value;
    } else if (arg == "--password-file") {
      password_file = value;
    } else if (arg == "--max-waiting" && ParsePositive(value, &n)) {
      opts.max_waiting = static_cast<size_t>(n);
    } else if (arg == "--max-waiting-per-source" && ParsePositive(value, &n)) {
      opts.max_waiting_per_source = static_cast<size_t>(n);
    } else if (arg == "--join-rate" && ParsePositive(value, &n)) {
      // The rate is stored as a double but read as a whole number: "0.5" stops at the point and is
      // refused.
      opts.join_rate = static_cast<double>(n);
    } else if (arg == "--join-burst" && ParsePositive(value, &n)) {
      opts.join_burst = static_cast<size_t>(n);
    } else if (arg == "--hold-timeout" && ParsePositive(value, &n)) {
      opts.hold_timeout = std::chrono::seconds(n);
    } else if (arg == "--idle-timeout" && ParsePositive(value, &n)) {
      opts.idle_timeout = std::chrono::seconds(n);
    } else if (arg == "--keepalive" && ParsePositive(value, &n)) {
      opts.keepalive_interval = std::chrono::seconds(n);
    } else {
      Usage(stderr);
      return 2;
    }
  }
  // Read after all options are parsed, so usage errors come first. From here on a failure exits
  // with 1, which tells a start-up problem from a wrong command line.
  if (!password_file.empty()) {
    auto pw = drovelin::relayd::ReadPasswordFile(password_file);
    if (!pw.ok()) {
      std::fprintf(stderr, "drovelin-relay: %s\n", pw.error().message().c_str());
      return 1;
    }
    opts.password = *pw;
  }
  // Both listeners are opened before any address is printed, so a failed start leaves standard
  // output empty.
  auto server = drovelin::relayd::RelayServer::Listen(opts);
  if (!server.ok()) {
    std::fprintf(stderr, "drovelin-relay: %s\n", server.error().message().c_str());
    return 1;
  }
  std::unique_ptr<drovelin::relayd::MetricsServer> metrics;
  if (!metrics_addr.empty()) {
    // The callback holds a plain pointer and does not keep the relay alive; the relay must stay in
    // place while metrics requests can arrive.
    auto* relay = server->get();
    auto m = drovelin::relayd::MetricsServer::Listen(metrics_addr, metrics_any_address,
                                                     [relay] { return relay->Counters(); });
    if (!m.ok()) {
      std::fprintf(stderr, "drovelin-relay: %s\n", m.error().message().c_str());
      return 1;
    }
    metrics = std::move(*m);
  }
  // The relay's address must stay the first line and the metrics address the second, since readers
  // of the output tell them apart by position.
  std::printf("listening on %s\n", (*server)->Addr().c_str());
  if (metrics) {
    std::printf("metrics on %s\n", metrics->Addr().c_str());
    // Both Serve calls block, so metrics get their own thread. Counters is then called from that
    // thread while the relay works on this one.
    std::thread([m = metrics.get()] { m->Serve(); }).detach();
  }
  // Output to a pipe or file is normally held in a buffer, and Serve does not return while the
  // relay runs. Without the flush, a program waiting for the address would not see it.
  std::fflush(stdout);
  (*server)->Serve();
  return 0;
}
