// The query of a request target, each name and value decoded by the SDK's
// QueryUnescape: "+" is a blank, %XX a byte. (Keeping "+" as it is would
// turn a device id with a blank into another id.)
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace devcore {

class Query {
 public:
  // `target` is the request target as sent ("/path?a=1&b=2"); without "?"
  // the query is empty.
  explicit Query(std::string_view target);

  // The first value of `name`, or nullopt when absent.
  std::optional<std::string> Get(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> params_;
};

}  // namespace devcore
