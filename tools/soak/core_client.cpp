#include "core_client.hpp"

#include "driversdk/json.hpp"

namespace soak {

namespace json = driversdk::json;
using driversdk::Fail;
using driversdk::Result;

namespace {

std::string number(double v) {
  std::string out;
  (void)json::AppendNumber(out, v);
  return out;
}

}  // namespace

// Wall-clock time, which can jump when the system clock is set, so it suits timestamps better than
// measuring durations.
std::int64_t UnixMsNow() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

CoreClient::CoreClient(std::uint16_t httpPort, std::string device)
    : core_("http://127.0.0.1:" + std::to_string(httpPort)), device_(std::move(device)) {}

Result<void> CoreClient::SetDesired(std::optional<double> brightness) {
  return core_.SetDesired(device_, brightness ? number(*brightness) : std::string("null"));
}

Result<void> CoreClient::SetHttpFault(std::string_view mode, std::chrono::milliseconds slow) {
  return core_.SetHttpFault(mode, slow);
}

// The ids are placed between quotes unescaped, so they must hold no quotes or backslashes.
Result<void> CoreClient::SendDimmingSet(std::string_view from, std::string_view to, double value) {
  return core_.PostMessage(
      "{\"source_driver_id\":\"" + std::string(from) + "\",\"target_driver_id\":\"" +
      std::string(to) + "\",\"type\":\"dimming.set\",\"payload_json\":{\"value\":" + number(value) +
      "}}");
}

Result<std::int64_t> CoreClient::JournalEnd() {
  // Asks about entries of all kinds, since the end of the whole journal is wanted; only the
  // position is used.
  auto page = core_.Feed({.brightnessOnly = false, .limit = 1, .tail = true});
  if (!page) return Fail(page.error());
  return page->nextAfter;
}

Result<SamplePage> CoreClient::Samples(std::int64_t after, std::chrono::milliseconds wait) {
  return core_.Feed({.device = device_, .after = after, .wait = wait});
}

}  // namespace soak
