#include "driversdk/error.hpp"

#include <utility>

namespace driversdk {

Error::Error(std::string message, ErrorCode code) : message_(std::move(message)), code_(code) {}

Error Error::Wrap(std::string_view prefix, Error cause) {
  std::string message(prefix);
  message += cause.message_;
  // The wrapper is of the same kind as what it wraps, so a caller that only
  // looks at code() still sees a deadline expiry through "dial ...: %w".
  Error wrapped(std::move(message), cause.code_);
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

bool Error::Is(ErrorCode code) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->code_ == code) return true;
  }
  return false;
}

bool operator==(const Error& a, const Error& b) {
  const Error* x = &a;
  const Error* y = &b;
  while (x != nullptr && y != nullptr) {
    if (x->message_ != y->message_ || x->code_ != y->code_) return false;
    x = x->cause();
    y = y->cause();
  }
  return x == nullptr && y == nullptr;
}

}  // namespace driversdk
