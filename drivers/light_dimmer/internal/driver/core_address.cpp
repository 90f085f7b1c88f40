/*
 * Picks the core's base URL from two environment variables in order, then a default; a blank value
 * counts as unset.
 */
#include "driver/core_address.hpp"

#include <cstdlib>
#include <string_view>

#include "driversdk/text.hpp"

namespace driver {

namespace {

constexpr std::string_view kDefaultCoreHTTPAddr = "http://127.0.0.1:8090";

std::string_view trimmedEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return {};
  return driversdk::TrimSpace(value);
}

}  // namespace

std::string CoreHTTPBaseURL() {
  std::string_view addr = trimmedEnv("CORE_HTTP_ADDR");
  if (addr.empty()) addr = trimmedEnv("CONTROLLER_CORE_HTTP_ADDR");
  if (addr.empty()) addr = kDefaultCoreHTTPAddr;
  while (addr.ends_with('/')) addr.remove_suffix(1);
  // Copied because the view may point into the environment, which a later change could invalidate.
  return std::string(addr);
}

}  // namespace driver
