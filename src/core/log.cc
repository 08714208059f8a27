/*
 * Formats one log line and hands it to the callback, or prints it with a newline and flushes
 * standard output at once.
 */
#include "core/log.h"

#include <cstdarg>
#include <cstdio>

#include "core/strings.h"

namespace drovelin {

void EmitLog(const LogFn& fn, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = VSprintf(fmt, ap);
  va_end(ap);
  if (fn) {
    fn(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

}  // namespace drovelin
