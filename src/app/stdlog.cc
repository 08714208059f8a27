/*
 * Builds the whole line in memory and hands it to a single fwrite, so lines from different threads
 * do not mix.
 */
#include "app/stdlog.h"

#include <cstdio>
#include <ctime>

#include "platform/clock.h"

namespace drovelin::app {

void StdLog(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm local = platform::LocalTime(now);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = std::string(stamp) + " " + message;
  // A message that brings its own newline does not get a second one.
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace drovelin::app
