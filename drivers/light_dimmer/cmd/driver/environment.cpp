#include "environment.hpp"

#include "driversdk/text.hpp"

namespace cmd {
namespace {

// The trimmed value of the first of `names` that holds more than white space.
std::string FirstSet(const driversdk::EnvLookup& env,
                     std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (std::optional<std::string> raw = env(name)) {
      std::string_view value = driversdk::TrimSpace(*raw);
      if (!value.empty()) return std::string(value);
    }
  }
  return {};
}

}  // namespace

std::string ResolveCoreGRPCAddr(const driversdk::EnvLookup& env) {
  return FirstSet(env, {"CORE_GRPC_ADDR", "CONTROLLER_CORE_GRPC_ADDR", "GRPC_ADDR"});
}

std::string ResolveCoreHTTPBaseURL(const driversdk::EnvLookup& env) {
  std::string url = FirstSet(env, {"CORE_HTTP_ADDR", "CONTROLLER_CORE_HTTP_ADDR"});
  if (url.empty()) url = "http://127.0.0.1:8090";
  while (url.ends_with('/')) url.pop_back();
  return url;
}

std::string ResolveDriverID(const driversdk::EnvLookup& env) {
  std::string id = FirstSet(env, {"DRIVER_ID"});
  return id.empty() ? std::string("light_dimmer") : id;
}

std::string ResolveExternalDeviceKey(std::string_view deviceID, const driversdk::EnvLookup& env) {
  std::string key = FirstSet(env, {"EXTERNAL_DEVICE_KEY"});
  return key.empty() ? std::string(deviceID) : key;
}

}  // namespace cmd
