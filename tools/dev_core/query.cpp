/*
 * Splits the query of a request target once, in the constructor, into decoded pairs kept in the
 * order sent; Get searches them from the front, so the first of several equal names wins.
 */
#include "query.hpp"

#include "driversdk/text.hpp"

namespace devcore {

Query::Query(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return;
  std::string_view rest = target.substr(q + 1);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // Decoding comes after splitting, so an escaped "&" or "=" stays inside its name or value.
    // Without "=", substr takes the whole pair as the name.
    params_.emplace_back(driversdk::QueryUnescape(pair.substr(0, eq)),
                         eq == std::string_view::npos
                             ? std::string()
                             : driversdk::QueryUnescape(pair.substr(eq + 1)));
  }
}

std::optional<std::string> Query::Get(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return std::nullopt;
}

}  // namespace devcore
