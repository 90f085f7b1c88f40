// printf-style formatting into a std::string (the standard library of this
// compiler has no <format>).
#pragma once

#include <string>

namespace bench {

std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace bench
