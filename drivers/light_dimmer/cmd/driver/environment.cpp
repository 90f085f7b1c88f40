/*
 * Turns environment variables into the process's settings, with a fallback where a setting has
 * one. Lookups through an `EnvLookup` share one scan that takes the first non-blank value, while
 * the variant writing into a caller's string reads the process environment directly. Both HTTP
 * variants finish in the same helper, so the default and the slash trimming cannot drift apart.
 */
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
      // `value` views into `raw`, which ends with this block, so the result has to be a copy.
      if (!value.empty()) return std::string(value);
    }
  }
  return {};
}

// The base URL from the trimmed value of the variable that was set (empty:
// neither was).
std::string_view BaseURLFrom(std::string_view chosen) {
  // The default is a string literal, so the returned view stays valid although `chosen` was empty.
  if (chosen.empty()) chosen = "http://127.0.0.1:8090";
  while (chosen.ends_with('/')) chosen.remove_suffix(1);
  return chosen;
}

}  // namespace

std::string ResolveCoreGRPCAddr(const driversdk::EnvLookup& env) {
  return FirstSet(env, {"CORE_GRPC_ADDR", "CONTROLLER_CORE_GRPC_ADDR", "GRPC_ADDR"});
}

std::string ResolveCoreHTTPBaseURL(const driversdk::EnvLookup& env) {
  // The view points into FirstSet's temporary, which lives until the end of this full expression;
  // copying it into a std::string here is what makes it safe to return.
  return std::string(BaseURLFrom(FirstSet(env, {"CORE_HTTP_ADDR", "CONTROLLER_CORE_HTTP_ADDR"})));
}

void WriteCoreHTTPBaseURL(std::string& url) {
  std::string_view chosen;
  for (const char* name : {"CORE_HTTP_ADDR", "CONTROLLER_CORE_HTTP_ADDR"}) {
    const char* raw = std::getenv(name);
    // The view points straight into the environment's own storage, so the variable must not be
    // changed before `url.assign` has copied the text.
    chosen = driversdk::TrimSpace(raw != nullptr ? raw : "");
    if (!chosen.empty()) break;
  }
  url.assign(BaseURLFrom(chosen));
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
