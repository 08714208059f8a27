/*
 * Turns a snapshot of the relay's counters into text and serves it over a minimal HTTP loop.
 * Listen checks the address and opens the socket; Serve then accepts, answers and closes one
 * connection after another on the thread that called it. The counters callback runs on that same
 * thread, once for each GET, so every answer shows fresh numbers. A refusal's enum value is also
 * its index in the name table and in the counter array.
 */
#include "relayd/metrics.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <iterator>
#include <thread>

#include "core/netaddr.h"
#include "core/strings.h"

namespace drovelin::relayd {
namespace {

// Time for one scrape: reading the request and writing the answer.
constexpr Duration kRequestTimeout = seconds(2);
// Request lines and headers beyond this are not read.
constexpr size_t kMaxRequestBytes = 8192;

// Must follow the order of Refusal, because names are looked up by the enum's value. The assertion
// below catches a missing name but not two swapped ones.
constexpr const char* kRefusalNames[] = {
    "source_busy", "server_busy", "protocol", "join_rate", "auth", "room_full", "no_partner",
};
static_assert(std::size(kRefusalNames) == static_cast<size_t>(Refusal::kCount));

void Metric(std::string& out, const char* name, const char* type, const char* help,
            uint64_t value) {
  out += Sprintf("# HELP %s %s\n# TYPE %s %s\n%s %llu\n", name, help, name, type, name,
                 static_cast<unsigned long long>(value));
}

bool IsLoopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    return (a >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) return a.s6_addr[12] == 127;
    return IN6_IS_ADDR_LOOPBACK(&a);
  }
  return false;
}

// Reads until the blank line that ends the request head; returns the request line.
Result<std::string> ReadRequestLine(TcpConn& conn) {
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
    if (head.size() >= kMaxRequestBytes) return Errorf("request head too long");
    // Asks for no more than the room left: with 7680 bytes held, at most 512 are read. The loop
    // looks for the blank line before testing the size, so a head of exactly 8192 bytes still
    // passes.
    auto n = conn.Read(buf, std::min(sizeof buf, kMaxRequestBytes - head.size()));
    if (!n.ok()) return n.error();
    head.append(buf, *n);
  }
  return head.substr(0, head.find_first_of("\r\n"));
}

}  // namespace

const char* RefusalName(Refusal r) {
  // kCount is a size and not a reason, so it must not be passed here.
  return kRefusalNames[static_cast<size_t>(r)];
}

std::string RenderMetrics(const RelayCounters& c) {
  std::string out;
  Metric(out, "drovelin_relay_rooms_waiting", "gauge",
         "Rooms with one client waiting for its partner.", c.rooms_waiting);
  Metric(out, "drovelin_relay_clients_waiting", "gauge",
         "Connected clients not paired yet (joining or waiting).", c.clients_waiting);
  Metric(out, "drovelin_relay_pairs_active", "gauge", "Paired rooms still copying.",
         c.pairs_active);
  Metric(out, "drovelin_relay_pairs_total", "counter", "Rooms paired since the start.",
         c.pairs_total);
  Metric(out, "drovelin_relay_bytes_forwarded_total", "counter",
         "Bytes copied between paired clients, both directions.", c.bytes_forwarded);
  // The reasons share one metric name, so its HELP and TYPE lines are written once and each reason
  // adds a labelled sample. Reasons with a count of zero are listed too.
  out +=
      "# HELP drovelin_relay_refusals_total Clients turned away, by reason.\n"
      "# TYPE drovelin_relay_refusals_total counter\n";
  for (size_t i = 0; i < c.refusals.size(); ++i) {
    out += Sprintf("drovelin_relay_refusals_total{reason=\"%s\"} %llu\n", kRefusalNames[i],
                   static_cast<unsigned long long>(c.refusals[i]));
  }
  return out;
}

bool IsLoopbackHost(const std::string& host) {
  if (host.empty()) return false;  // every address
  addrinfo hints{};
  // Without a socket type, getaddrinfo may list the same address once per type. The family stays
  // open, so IPv4 and IPv6 results are both checked.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return false;
  bool all = true;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) all = all && IsLoopback(ai->ai_addr);
  freeaddrinfo(list);
  return all;
}

Result<std::unique_ptr<MetricsServer>> MetricsServer::Listen(
    const std::string& addr, bool any_address, std::function<RelayCounters()> counters) {
  auto hp = SplitHostPort(addr);
  if (!hp.ok()) return Wrap("metrics", hp.error());
  if (!any_address && !IsLoopbackHost(hp->host)) {
    return Errorf(
        "metrics %s: not a loopback address (add --metrics-any-address to serve it there)",
        addr.c_str());
  }
  auto l = TcpListener::Listen(addr);
  if (!l.ok()) return Wrap("metrics", l.error());
  return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(*l), std::move(counters)));
}

void MetricsServer::Serve() {
  while (true) {
    auto conn = listener_->Accept();
    if (!conn.ok()) {
      // Stop closes the listener, and that error is what ends the loop; other errors are retried
      // after a pause.
      if (conn.error().Is(ErrKind::kClosed)) return;
      std::this_thread::sleep_for(milliseconds(100));  // out of descriptors: let some close
      continue;
    }
    Answer(**conn);
    IgnoreError((*conn)->Close(), "the answer is written; the client closes too");
  }
}

void MetricsServer::Answer(TcpConn& conn) {
  // One limit for reading and writing together; a client sending a byte at a time does not extend
  // it.
  conn.SetDeadline(After(kRequestTimeout));
  auto line = ReadRequestLine(conn);
  if (!line.ok()) return;
  std::string status = "200 OK", body;
  // The path is not looked at, so a GET for any path returns the counters.
  if (!HasPrefix(*line, "GET ")) {
    status = "405 Method Not Allowed";
    body = "only GET\n";
  } else {
    body = RenderMetrics(counters_());
  }
  std::string reply = Sprintf(
      "HTTP/1.0 %s\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: %zu\r\n"
      "Connection: close\r\n\r\n",
      status.c_str(), body.size());
  // Content-Length was taken from this body, so nothing may be added to it after the header is
  // built.
  reply += body;
  IgnoreError(conn.Write(reply.data(), reply.size()), "a client that left needs no answer");
}

}  // namespace drovelin::relayd
