// Errors as values: an Error carries a message, an optional small code and an
// optional cause (the error it wraps). Result<T> holds a T or an Error, never
// both. Nothing in the project throws across a module boundary.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace driversdk {

// A small closed set of kinds that callers test for; most errors are Unknown.
enum class ErrorCode {
  Unknown,
  Canceled,          // the Context was cancelled
  DeadlineExceeded,  // the Context's deadline passed
};

class Error {
 public:
  explicit Error(std::string message, ErrorCode code = ErrorCode::Unknown);

  // "<prefix><cause's message>", keeping `cause` reachable (the %w of a
  // format such as "dial core grpc %q: %w"). The result takes the cause's code.
  static Error Wrap(std::string_view prefix, Error cause);

  const std::string& message() const { return message_; }
  ErrorCode code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error in its cause chain has `code`.
  bool Is(ErrorCode code) const;

  // Errors compare equal when message, code and causes compare equal.
  friend bool operator==(const Error& a, const Error& b);

 private:
  std::string message_;
  ErrorCode code_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns a Result.
inline std::unexpected<Error> Fail(std::string message, ErrorCode code = ErrorCode::Unknown) {
  return std::unexpected<Error>(Error(std::move(message), code));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace driversdk
