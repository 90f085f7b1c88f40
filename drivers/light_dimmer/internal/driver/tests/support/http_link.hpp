// The driver's real HTTP link to the kit's loopback core, and the core as
// the dimmer's tests run it: its HTTP side alone.
#pragma once

#include <memory>

#include "corelink/http_core_link.hpp"
#include "testkit/loopback_core.hpp"

namespace testkit {

// The loopback core without its gRPC side: the driver's tests reach the core
// only through the HTTP link.
inline constexpr CoreOptions kHTTPCore{.grpc = false};

// The driver's HTTP link to `core`.
std::shared_ptr<corelink::HttpCoreLink> LinkTo(const LoopbackCore& core);

}  // namespace testkit
