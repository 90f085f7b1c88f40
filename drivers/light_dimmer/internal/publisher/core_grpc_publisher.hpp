// The Publisher that reports to the controller's core over gRPC: every
// variable update becomes one PublishTelemetry call; the other reports are
// accepted and dropped.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driversdk/deps.hpp"

namespace publisher {

class CoreGRPCPublisher;

// Connects to the core at `coreAddr` (a gRPC target such as host:port),
// blocking for at most 5 s. `log` may be null: the SDK's standard logger is
// used then. Fails with "missing coreAddr", "missing driverID",
// "missing externalDeviceKey" (checked in this order, after trimming, before
// any network activity) or "dial core grpc %q: %w".
[[nodiscard]] driversdk::Result<std::shared_ptr<CoreGRPCPublisher>> NewCoreGRPCPublisher(
    std::string_view coreAddr, std::string_view driverID, std::string_view externalDeviceKey,
    std::shared_ptr<driversdk::Logger> log);

}  // namespace publisher
