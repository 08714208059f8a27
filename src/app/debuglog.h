// The remote debug log: copies log lines, events and connection-status records to a collector
// on the local network, one JSON record per HTTP POST. Callers never wait on the network:
// records pass through a bounded queue to one sending thread and are dropped when it is full.
// Off unless a collector address is given.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/error.h"

namespace drovelin::debuglog {

inline constexpr int kCollectorPort = 61000;
inline constexpr size_t kQueueCapacity = 1000;
inline constexpr std::chrono::seconds kPostTimeout{2};

struct LogEntry {
  std::string Device;     // "d"
  int64_t Timestamp = 0;  // "t": milliseconds since the Unix epoch
  std::string Level;      // "l": "INFO", "EVENT" or "STATUS"
  std::string Message;    // "m"
  std::string Kind;       // "k": "log", "event" or "status"
};

// {"d":…,"t":…,"l":…,"m":…,"k":…} with the keys in that order.
std::string EncodeEntry(const LogEntry& entry);
// "http://HOST:61000/log".
std::string CollectorURL(const std::string& collector, int port = kCollectorPort);
int64_t UnixMillis(std::chrono::system_clock::time_point t);

// Starts the facility once; a second Start changes nothing. An empty collector leaves it off.
Error Start(const std::string& device, const std::string& collector);
// The same with another collector port (tests run their collector on a free loopback port).
Error StartWithPort(const std::string& device, const std::string& collector, int port);
// Stops sending; records still queued may stay unsent.
void Stop();
bool Started();

// An "INFO" record; lines that mention "progress" or "Progress" are left out.
void Log(const std::string& message);
// An "EVENT" record "name: detail".
void Event(const std::string& name, const std::string& detail);
// A "STATUS" record, such as a connection-status record as JSON.
void Status(const std::string& message);

}  // namespace drovelin::debuglog
