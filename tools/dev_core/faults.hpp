// A switch that makes the driver-facing HTTP routes misbehave on purpose,
// so that a driver can be watched while its core is slow or broken. With the
// switch at "ok" (the start) nothing changes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "driversdk/error.hpp"
#include "driversdk/thread_annotations.hpp"

namespace devcore {

enum class HttpFault {
  Ok,       // answer normally
  Slow,     // answer normally, but only after a delay
  Garbage,  // 200 with a body that is not JSON
  Error5xx  // 503 with a text
};

struct FaultSetting {
  HttpFault http = HttpFault::Ok;
  std::chrono::milliseconds slow{1500};
};

// The longest delay a "slow" setting may ask for.
inline constexpr std::chrono::milliseconds kMaxSlow{10'000};

// The body of a garbage reply: the start of a device record cut off by bytes
// that are not even text.
inline constexpr std::string_view kGarbageBody =
    "{\"meta_json\":{\"controls\":{\"brightness\":\xff\xfe\x01]]";

// Decodes a PUT /dev/faults body: {"http":"ok|slow|garbage|5xx","slow_ms":N}
// (slow_ms optional, 0..kMaxSlow). Members left out keep their defaults.
driversdk::Result<FaultSetting> DecodeFaultSetting(std::string_view body);
std::string RenderFaultSetting(const FaultSetting& s);

class FaultSwitch {
 public:
  FaultSetting Get() const;
  void Set(FaultSetting s);

  // How long a driver-facing request is held before it is answered: the
  // delay of a slow setting, zero otherwise and once the switch is closed.
  // The server holds the request with a timer; clearing the fault does not
  // shorten a delay already under way, as a slow server that recovers still
  // finishes its slow replies.
  std::chrono::milliseconds Delay() const;

  // Later requests are not delayed (the server cuts short the delays under
  // way when it stops).
  void Close();

 private:
  mutable driversdk::Mutex mu_;
  FaultSetting setting_ DRIVERSDK_GUARDED_BY(mu_);
  bool closed_ DRIVERSDK_GUARDED_BY(mu_) = false;
};

}  // namespace devcore
