/*
 * Builds Error values from errno numbers and printf-style texts, and prefixes context while
 * keeping the kind, so Is() still works on a wrapped error.
 */
#include "core/error.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "core/strings.h"

namespace drovelin {

Error Error::FromErrno(int errnum) {
  switch (errnum) {
    case ECONNRESET:
      return {ErrKind::kReset, kTextReset};
    case EPIPE:
      return {ErrKind::kReset, kTextBrokenPipe};
    case ECONNREFUSED:
      return {ErrKind::kRefused, kTextRefused};
    case ETIMEDOUT:
      return {ErrKind::kTimeout, "connection timed out"};
    default:
      break;
  }
  std::string text = std::strerror(errnum);
  // Lowers a leading capital unless the second letter is one too: "No such file" becomes "no such
  // file", while a text starting with "RPC" stays as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return {ErrKind::kOther, text};
}

Error Errorf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = VSprintf(fmt, ap);
  va_end(ap);
  return {ErrKind::kOther, std::move(text)};
}

Error Wrap(const std::string& context, const Error& inner) {
  // An ok error passes through, so a caller can wrap a result without testing it first.
  if (inner.ok()) return inner;
  return {inner.kind(), context + ": " + inner.message()};
}

Error Wrapf(const Error& inner, const char* fmt, ...) {
  if (inner.ok()) return inner;
  va_list ap;
  va_start(ap, fmt);
  std::string context = VSprintf(fmt, ap);
  va_end(ap);
  return Wrap(context, inner);
}

}  // namespace drovelin
