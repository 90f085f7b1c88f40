// The bare costs of the wire, measured from the harness on the same
// loopback: a unary PublishTelemetry call on its own channel, and a
// keep-alive HTTP GET with libcurl. Nothing of the driver takes part.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "driversdk/error.hpp"

namespace bench {

class BareGrpc {
 public:
  static driversdk::Result<std::unique_ptr<BareGrpc>> Connect(const std::string& target);
  virtual ~BareGrpc() = default;
  // One PublishTelemetry call's round trip, in milliseconds.
  virtual driversdk::Result<double> UnaryMs(double value) = 0;
};

struct BareFloors {
  std::vector<double> unaryMs;      // single unary calls
  std::vector<double> roundTripMs;  // single HTTP round trips
  std::vector<double> batchMs;      // runs of 200 unary calls back to back
};

// `samples` single calls of each kind, and `batchRuns` runs of 200 calls.
driversdk::Result<BareFloors> MeasureBareFloors(const std::string& grpcAddr,
                                                const std::string& httpBase, int samples,
                                                int batchRuns);

}  // namespace bench
