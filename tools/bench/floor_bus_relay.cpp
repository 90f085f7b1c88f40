// The like-for-like floor of the bus path: the least a separate process can
// do to turn a message on the core's bus into telemetry at the core. It
// long-polls the bus for one driver id with libcurl over a keep-alive
// connection (the driver's query: limit 200, wait 10 s), finds each
// message's "value" with a plain text scan, and reports it with one bare
// unary PublishTelemetry call (2 s deadline, the driver's tags) for its own
// device. No SDK, no JSON tree, no Context, no logging. It runs until a
// signal ends it.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "bare_floors.hpp"
#include "curl_session.hpp"

namespace {

// The numbers that follow `key` in `text`, in order: the message ids
// ("\"id\":") or the payload values ("\"value\":") of a poll reply.
template <class Each>
void scanNumbers(std::string_view text, std::string_view key, Each each) {
  for (std::size_t at = text.find(key); at != std::string_view::npos;
       at = text.find(key, at + key.size())) {
    const std::string number(text.substr(at + key.size(), 32));
    char* end = nullptr;
    const double v = std::strtod(number.c_str(), &end);
    if (end != number.c_str()) each(v);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s GRPC_HOST:PORT HTTP_BASE DRIVER_ID DEVICE\n", argv[0]);
    return 2;
  }
  auto grpc = bench::BareGrpc::Connect(argv[1], argv[4]);
  if (!grpc) {
    std::fprintf(stderr, "%s\n", grpc.error().message().c_str());
    return 2;
  }
  const std::string pollBase = std::string(argv[2]) + "/v1/driver-messages?driver_id=" + argv[3] +
                               "&limit=200&wait_ms=10000&after_id=";
  bench::CurlSession http;
  std::int64_t after = 0;
  std::puts("ready");
  std::fflush(stdout);
  for (;;) {
    auto reply =
        http.Request("GET", pollBase + std::to_string(after), {}, std::chrono::seconds(12));
    if (!reply || reply->status != 200) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    scanNumbers(reply->body, "{\"id\":", [&](double id) {
      if (id > static_cast<double>(after)) after = static_cast<std::int64_t>(id);
    });
    // Failed calls are not retried: the harness times what arrives.
    scanNumbers(reply->body, "\"value\":", [&](double v) { (void)(*grpc)->UnaryMs(v); });
  }
}
