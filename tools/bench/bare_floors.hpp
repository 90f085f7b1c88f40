// The bare costs of the wire, measured from the harness on the same
// loopback: a unary PublishTelemetry call on its own channel, and a
// keep-alive HTTP GET with libcurl. Nothing of the driver takes part.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driversdk/error.hpp"

namespace bench {

// Telemetry for a device of its own, so the floor's calls do the core the
// same work as the driver's without touching the driver's device.
inline constexpr std::string_view kFloorDevice = "bench-floor";

class BareGrpc {
 public:
  // A channel to `target` whose calls report telemetry for `device`.
  static driversdk::Result<std::unique_ptr<BareGrpc>> Connect(const std::string& target,
                                                              const std::string& device);
  virtual ~BareGrpc() = default;
  // One PublishTelemetry call (the driver's tags, a 2 s deadline): its round
  // trip, in milliseconds.
  virtual driversdk::Result<double> UnaryMs(double value) = 0;
};

struct BareFloors {
  std::vector<double> unaryMs;      // single unary calls
  std::vector<double> roundTripMs;  // single HTTP round trips
};

// `samples` single calls of each kind, for kFloorDevice.
driversdk::Result<BareFloors> MeasureBareFloors(const std::string& grpcAddr,
                                                const std::string& httpBase, int samples);

}  // namespace bench
