// Error values in the style the whole code base uses: a kind for classification plus a
// message chain that reads like "read manifest: unexpected EOF". Nothing is thrown.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>

namespace drovelin {

enum class ErrKind {
  kNone,           // no error
  kEof,            // clean end of stream
  kUnexpectedEof,  // stream ended inside a message
  kTimeout,        // i/o deadline passed
  kCanceled,       // context canceled
  kDeadline,       // context deadline exceeded
  kClosed,         // use of a connection we closed ourselves
  kReset,          // connection reset / broken pipe
  kRefused,        // connection refused
  kPeerCancelled,  // the peer told us that its user cancelled
  kPeerError,      // the peer ended the session and told us why
  kOther,
};

// Low-level texts; the connection diagnostics classify errors by these substrings.
inline constexpr const char* kTextEof = "EOF";
inline constexpr const char* kTextUnexpectedEof = "unexpected EOF";
inline constexpr const char* kTextTimeout = "i/o timeout";
inline constexpr const char* kTextClosed = "use of closed network connection";
inline constexpr const char* kTextReset = "connection reset by peer";
inline constexpr const char* kTextBrokenPipe = "broken pipe";
inline constexpr const char* kTextRefused = "connection refused";
inline constexpr const char* kTextCanceled = "context canceled";
inline constexpr const char* kTextDeadline = "context deadline exceeded";

// An Error is either ok (no error) or carries a kind and a text.
// `if (err)` is true when there is an error, as in `if err != nil`.
// Dropping a returned Error is a compile warning; IgnoreError below drops one on purpose.
class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(ErrKind kind, std::string text) : kind_(kind), text_(std::move(text)) {
    assert(kind != ErrKind::kNone);
  }

  static Error Eof() { return {ErrKind::kEof, kTextEof}; }
  static Error UnexpectedEof() { return {ErrKind::kUnexpectedEof, kTextUnexpectedEof}; }
  static Error Timeout() { return {ErrKind::kTimeout, kTextTimeout}; }
  static Error Closed() { return {ErrKind::kClosed, kTextClosed}; }
  static Error Canceled() { return {ErrKind::kCanceled, kTextCanceled}; }
  static Error DeadlineExceeded() { return {ErrKind::kDeadline, kTextDeadline}; }
  // An error from an errno value, with Go's lower-case wording.
  static Error FromErrno(int errnum);

  bool ok() const { return kind_ == ErrKind::kNone; }
  explicit operator bool() const { return !ok(); }
  ErrKind kind() const { return kind_; }
  bool Is(ErrKind k) const { return kind_ == k; }
  const std::string& message() const { return text_; }

 private:
  ErrKind kind_ = ErrKind::kNone;
  std::string text_;
};

// A plain error of kind kOther with a printf-style text.
Error Errorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "context: inner text", keeping the inner kind. Wrapping an ok error gives ok.
Error Wrap(const std::string& context, const Error& inner);
Error Wrapf(const Error& inner, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// An end of stream in the middle of a message is unexpected.
inline Error NoEof(Error e) {
  return e.Is(ErrKind::kEof) ? Error::UnexpectedEof() : e;
}

// Drops an error on purpose. `why` tells the reader why losing it is safe at that place.
inline void IgnoreError(const Error& err, const char* why) {
  (void)err;
  (void)why;
}

// Either a value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit like an expected
  Result(Error err) : err_(std::move(err)) { assert(!err_.ok()); }  // NOLINT

  bool ok() const { return value_.has_value(); }
  const Error& error() const { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T value_or(T other) const { return value_ ? *value_ : std::move(other); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace drovelin
