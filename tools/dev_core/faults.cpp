/*
 * Converts the fault setting between its JSON form and FaultSetting, and holds the current setting
 * under a mutex. Decoding works on a local value that is returned only if the whole body is
 * accepted, so a bad body cannot leave half a setting. Closing does not alter the stored setting;
 * it only makes Delay return zero.
 */
#include "faults.hpp"

#include "driversdk/json.hpp"
#include "wire.hpp"

namespace devcore {

namespace json = driversdk::json;
using driversdk::Fail;
using driversdk::Result;

namespace {

// Decoding compares against these names and rendering writes them, so a rendered setting can be
// decoded again.
constexpr std::string_view name(HttpFault f) {
  switch (f) {
    case HttpFault::Ok:
      return "ok";
    case HttpFault::Slow:
      return "slow";
    case HttpFault::Garbage:
      return "garbage";
    case HttpFault::Error5xx:
      return "5xx";
  }
  return "ok";
}

}  // namespace

Result<FaultSetting> DecodeFaultSetting(std::string_view body) {
  auto node = json::Parse(body);
  if (!node) return Fail(driversdk::Error::Wrap("body is not JSON: ", node.error()));
  if (node->kind != json::Node::Kind::Object) {
    return Fail("body must be a JSON object such as {\"http\":\"slow\"}");
  }
  // Starts from the defaults: {"http":"slow"} alone gives a delay of 1500 ms.
  FaultSetting s;
  const json::Field fields[] = {
      {"http",
       [&](const json::Node& n) -> Result<void> {
         for (HttpFault f :
              {HttpFault::Ok, HttpFault::Slow, HttpFault::Garbage, HttpFault::Error5xx}) {
           // The kind is checked as well as the text, so only a JSON string can match a name.
           if (n.kind == json::Node::Kind::String && n.text == name(f)) {
             s.http = f;
             return {};
           }
         }
         return Fail("http must be \"ok\", \"slow\", \"garbage\" or \"5xx\"");
       }},
      {"slow_ms",
       [&](const json::Node& n) -> Result<void> {
         auto v = json::ToInt64(n);
         // Both ends are allowed: 0 and 10000 pass, while -1 and 10001 are refused.
         if (!v || *v < 0 || *v > kMaxSlow.count()) {
           return Fail("slow_ms must be an integer from 0 to " + std::to_string(kMaxSlow.count()));
         }
         s.slow = std::chrono::milliseconds(*v);
         return {};
       }},
  };
  if (auto ok = json::DecodeRecord(*node, fields); !ok) return Fail(ok.error());
  return s;
}

std::string RenderFaultSetting(const FaultSetting& s) {
  std::string out;
  JsonObject o(out);
  o.Str("http", name(s.http)).Int("slow_ms", s.slow.count());
  o.Close();
  return out;
}

FaultSetting FaultSwitch::Get() const {
  const driversdk::MutexLock lock(mu_);
  return setting_;
}

void FaultSwitch::Set(FaultSetting s) {
  {
    const driversdk::MutexLock lock(mu_);
    setting_ = s;
  }
}

std::chrono::milliseconds FaultSwitch::Delay() const {
  const driversdk::MutexLock lock(mu_);
  // The stored delay counts only in slow mode, so slow_ms can be set alongside "ok" without
  // holding requests up.
  if (closed_ || setting_.http != HttpFault::Slow) return std::chrono::milliseconds::zero();
  return setting_.slow;
}

void FaultSwitch::Close() {
  const driversdk::MutexLock lock(mu_);
  closed_ = true;
}

}  // namespace devcore
