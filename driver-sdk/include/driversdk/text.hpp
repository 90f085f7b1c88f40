// Text helpers shared by the SDK, the publisher and the driver.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace driversdk {

// Removes Unicode white space (as Unicode's White_Space property without
// U+180E, i.e. \t \n \v \f \r, blank, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) at both ends.
std::string_view TrimSpace(std::string_view s);

// Equality under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

// Escapes a text as a URL query value: unreserved characters stay, a blank
// becomes "+", every other byte %XX (upper-case hex).
std::string QueryEscape(std::string_view s);
// The same, appended to `out`.
void AppendQueryEscaped(std::string& out, std::string_view s);

// Decodes %XX escapes (hex digits in either case) as a URL path or user info
// carries them; "+" stays, and so does a "%" not followed by two hex digits.
std::string PercentDecode(std::string_view s);

// Decodes one query component as QueryEscape and HTML forms write it: "+" is
// a blank, %XX a byte; a "%" not followed by two hex digits stays.
std::string QueryUnescape(std::string_view s);

// The %q form: the text in double quotes, with backslash escapes for double
// quotes, backslashes and non-printable characters (\n, \t, \x7f, \u2028,
// \U000e0001...). Printable are letters, marks, numbers, punctuation and
// symbols (Unicode 15.0) and the ASCII space; a byte that is not UTF-8 is
// written as \xff.
std::string Quote(std::string_view s);

// Parses a whole text as a floating-point literal: an optional sign, then
// decimal digits with at most one point and an optional exponent, or 0x/0X
// hexadecimal digits with at most one point and a mandatory p/P exponent; a
// single underscore may stand between two digits or between 0x and a digit;
// or inf/infinity (optional sign) or nan (no sign), in any letter case.
// Returns the nearest double; a literal too small to represent gives 0; a
// literal beyond the range of a double, or anything else, gives nullopt.
std::optional<double> ParseFloatLiteral(std::string_view s);

}  // namespace driversdk
