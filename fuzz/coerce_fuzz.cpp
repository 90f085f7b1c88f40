// coerceNumber over every kind of generic value, and clamp01To100 of every
// double, built from the input's bytes.
//
// Input: one byte picks the kind (for a JSON value a second byte picks the
// JSON kind); numbers take their bytes as they stand, texts take the rest.
//
// Properties:
// - doubles, floats and signed integers give their value as a double (bit for
//   bit), unsigned integers and non-number JSON values give {0, false};
// - a literal counts exactly when it is well formed: every accepted literal
//   is read by strtod whole (underscores removed) to the same double, and
//   every decimal literal that strtod reads whole to a finite double is
//   accepted; texts are trimmed first, literals are not;
// - clamp01To100 gives 0..100, never NaN, and leaves values in 0..100 alone.
#include <bit>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "driver/coerce.hpp"
#include "driversdk/json.hpp"
#include "driversdk/text.hpp"
#include "support/check.hpp"
#include "support/text.hpp"

namespace json = driversdk::json;
using driver::GenericValue;

namespace {

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t Byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  // sizeof(T) bytes (zeros past the end) as a T.
  template <class T>
  T Take() {
    unsigned char buf[sizeof(T)] = {};
    const std::size_t n = size_ < sizeof(T) ? size_ : sizeof(T);
    std::memcpy(buf, data_, n);
    data_ += n;
    size_ -= n;
    return std::bit_cast<T>(buf);
  }
  std::string Rest() {
    std::string s(reinterpret_cast<const char*>(data_), size_);
    data_ += size_;
    size_ = 0;
    return s;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

bool SameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) ||
         (std::isnan(a) && std::isnan(b));
}

void CheckClamp(double v) {
  const double c = driver::clamp01To100(v);
  FUZZ_CHECK(!std::isnan(c) && c >= 0 && c <= 100, "a clamped value lies in 0..100");
  if (v >= 0 && v <= 100) FUZZ_CHECK(SameBits(c, v), "values in 0..100 stay as they are");
  if (v > 100 && !std::isinf(v)) FUZZ_CHECK(c == 100, "above 100 gives 100");
  if (std::isnan(v) || std::isinf(v) || v < 0) FUZZ_CHECK(SameBits(c, 0.0), "the rest gives 0");
}

bool OnlyDecimalChars(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789.eE+-") == std::string_view::npos;
}

// The literal grammar judged by the C library: `text` is a literal as given
// to the parser (not trimmed), `result` what coerceNumber made of it.
void CheckLiteral(std::string_view text, std::pair<double, bool> result) {
  const auto [value, ok] = result;
  std::string plain;
  for (const char c : text) {
    if (c != '_') plain += c;
  }
  char* end = nullptr;
  const double strtodValue = std::strtod(plain.c_str(), &end);
  const bool strtodWhole = !plain.empty() && end == plain.c_str() + plain.size() &&
                           !fuzz::IsJsonSpace(plain.front()) && plain.front() != '\v' &&
                           plain.front() != '\f';
  if (ok) {
    FUZZ_CHECK(plain.find('\0') == std::string::npos, "a literal holds no NUL");
    FUZZ_CHECK(strtodWhole, "an accepted literal is one number for strtod");
    FUZZ_CHECK(SameBits(value, strtodValue), "an accepted literal is the nearest double");
    const bool word = plain.find_first_of("nN") != std::string::npos;
    FUZZ_CHECK(std::isfinite(value) || word, "only inf and nan give a value that is not finite");
  } else {
    FUZZ_CHECK(value == 0 && !std::signbit(value), "a refused literal gives 0");
    if (text.find('_') == std::string_view::npos && OnlyDecimalChars(text) && strtodWhole) {
      FUZZ_CHECK(!std::isfinite(strtodValue), "a decimal literal in range is accepted");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  switch (in.Byte() % 6) {
    case 0: {  // a JSON value
      const std::uint8_t kind = in.Byte() % 6;
      if (kind == 2) {
        const double d = in.Take<double>();
        const auto [v, ok] = driver::coerceNumber(json::Value(d));
        FUZZ_CHECK(ok && SameBits(v, d), "a double is itself");
        CheckClamp(d);
      } else if (kind == 3) {
        const std::string s = in.Rest();
        const auto r = driver::coerceNumber(json::Value(s));
        CheckLiteral(driversdk::TrimSpace(s), r);
        const auto [v, ok] = r;
        CheckClamp(v);
        // A text holding a number with blanks around it is the same number.
        const auto padded = driver::coerceNumber(json::Value(" \t" + s + "\u00a0\n"));
        FUZZ_CHECK(padded.second == ok && SameBits(padded.first, v), "blanks around do not count");
      } else {
        json::Value v;
        if (kind == 1) v = json::Value(in.Byte() % 2 == 1);
        if (kind == 4) v = json::Value(json::Array{json::Value(1.0)});
        if (kind == 5) v = json::Value(json::Object{{"brightness", json::Value(1.0)}});
        const auto [n, ok] = driver::coerceNumber(v);
        FUZZ_CHECK(!ok && n == 0, "null, booleans, arrays and objects are no numbers");
      }
      break;
    }
    case 1: {
      const float f = in.Take<float>();
      const auto [v, ok] = driver::coerceNumber(GenericValue(f));
      FUZZ_CHECK(ok && SameBits(v, static_cast<double>(f)), "a float is widened");
      CheckClamp(v);
      break;
    }
    case 2: {
      const std::int64_t i = in.Take<std::int64_t>();
      const auto [v, ok] = driver::coerceNumber(GenericValue(i));
      FUZZ_CHECK(ok && v == static_cast<double>(i), "an int64 is its nearest double");
      CheckClamp(v);
      break;
    }
    case 3: {
      const std::int32_t i = in.Take<std::int32_t>();
      const auto [v, ok] = driver::coerceNumber(GenericValue(i));
      FUZZ_CHECK(ok && v == i, "an int32 is exact");
      break;
    }
    case 4: {
      const std::uint64_t u = in.Take<std::uint64_t>();
      const auto [v, ok] = driver::coerceNumber(GenericValue(u));
      FUZZ_CHECK(!ok && v == 0, "unsigned integers are no numbers");
      break;
    }
    case 5: {
      const std::string s = in.Rest();
      const auto r = driver::coerceNumber(GenericValue(driver::NumberLiteral{s}));
      CheckLiteral(s, r);
      CheckClamp(r.first);
      break;
    }
  }
  return 0;
}
