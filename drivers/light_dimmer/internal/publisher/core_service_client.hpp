// The client of core.v1.CoreService: one operation per RPC, each taking the
// call's grpc::ClientContext (deadline and options), the request and a reply
// to fill, and returning the call's status unchanged. The stub is generated
// from core/v1/core.proto; it adds no metadata, deadline or compression of
// its own.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include <memory>

#include "core/v1/core.grpc.pb.h"
#include "driversdk/error.hpp"

namespace publisher {

using CoreServiceClient = core::v1::CoreService::StubInterface;

// Makes the stub over `conn`. The stub shares `conn` but closing it is the
// business of whoever made it; it may be called from several threads at once.
[[nodiscard]] std::unique_ptr<CoreServiceClient> NewCoreServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& conn);

// The one place where a failed call's status becomes an Error:
//   "rpc error: code = Unavailable desc = failed to connect to all addresses"
// DEADLINE_EXCEEDED carries ErrorCode::DeadlineExceeded and CANCELLED
// ErrorCode::Canceled, so callers can test for them. `status` must not be OK.
[[nodiscard]] driversdk::Error ErrorFromStatus(const grpc::Status& status);

}  // namespace publisher
