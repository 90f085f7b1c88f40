// A plain HTTP/1.1 client for the tests of dev_core's HTTP side, on Boost.Beast
// like the server: one request a connection ("Connection: close"), the
// target sent exactly as written, and the whole reply back with its header
// fields (the SDK's client keeps no fields, and the tests check some).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testkit {

struct WireReply {
  int status = 0;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> fields{};
  // The first field of that name (in any letter case); empty when none.
  std::string header(std::string_view name) const;
};

class WireClient {
 public:
  // `port` on 127.0.0.1; a reply may take up to `timeout`.
  explicit WireClient(int port, std::chrono::milliseconds timeout = std::chrono::seconds(60))
      : port_(port), timeout_(timeout) {}

  // nullopt when no whole reply arrived. A body goes with `contentType` when
  // that is not empty.
  std::optional<WireReply> Send(std::string_view method, std::string_view target,
                                std::string_view body = {},
                                std::string_view contentType = {}) const;
  std::optional<WireReply> Get(std::string_view target) const { return Send("GET", target); }
  std::optional<WireReply> Put(std::string_view target, std::string_view body,
                               std::string_view contentType) const {
    return Send("PUT", target, body, contentType);
  }
  std::optional<WireReply> Post(std::string_view target, std::string_view body,
                                std::string_view contentType) const {
    return Send("POST", target, body, contentType);
  }

 private:
  int port_;
  std::chrono::milliseconds timeout_;
};

}  // namespace testkit
