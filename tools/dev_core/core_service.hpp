// core.v1.CoreService on top of DevCore: every RPC is accepted and recorded
// in the journal; telemetry also updates the reporting device's record, and
// the two upserts declare devices and endpoints. A request that names no
// device (empty external_device_key), or telemetry without a metric, is
// refused with INVALID_ARGUMENT.
#pragma once

#include "core.hpp"
#include "core/v1/core.grpc.pb.h"

namespace devcore {

class CoreServiceImpl final : public core::v1::CoreService::Service {
 public:
  explicit CoreServiceImpl(DevCore& core) : core_(core) {}

  grpc::Status UpsertDevice(grpc::ServerContext*, const core::v1::UpsertDeviceRequest* req,
                            core::v1::UpsertReply* reply) override;
  grpc::Status UpsertEndpoint(grpc::ServerContext*, const core::v1::UpsertEndpointRequest* req,
                              core::v1::UpsertReply* reply) override;
  grpc::Status PublishState(grpc::ServerContext*, const core::v1::PublishStateRequest* req,
                            core::v1::Empty*) override;
  grpc::Status PublishEvent(grpc::ServerContext*, const core::v1::PublishEventRequest* req,
                            core::v1::Empty*) override;
  grpc::Status PublishTelemetry(grpc::ServerContext*, const core::v1::PublishTelemetryRequest* req,
                                core::v1::Empty*) override;
  grpc::Status Log(grpc::ServerContext*, const core::v1::LogRequest* req,
                   core::v1::Empty*) override;

 private:
  DevCore& core_;
};

}  // namespace devcore
