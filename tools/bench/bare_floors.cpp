/*
 * Times single gRPC calls and single HTTP GETs from one thread, one after the other, so neither
 * kind competes with the other. Connect opens the channel and hands it to a stub-backed client;
 * MeasureBareFloors warms up that client and a curl session, then collects a pair of times per
 * sample. The first failure ends the measurement with its error, and no partial result is
 * returned.
 */
#include "bare_floors.hpp"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>

#include "core/v1/core.grpc.pb.h"
#include "curl_session.hpp"

namespace bench {

using driversdk::Fail;
using driversdk::Result;

namespace {

// Uses the steady clock, so a change of the wall clock cannot distort a time.
double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

class StubGrpc final : public BareGrpc {
 public:
  StubGrpc(std::shared_ptr<grpc::Channel> channel, std::string device)
      : stub_(core::v1::CoreService::NewStub(channel)), device_(std::move(device)) {}

  // The request and its context are built before the clock starts, and the status is looked at
  // after it stops, so only the call itself is timed.
  Result<double> UnaryMs(double value) override {
    core::v1::PublishTelemetryRequest req;
    req.mutable_endpoint()->set_driver_id("bench");
    req.mutable_endpoint()->set_external_device_key(device_);
    req.set_metric("brightness");
    req.set_value_num(value);
    (*req.mutable_tags())["quality"] = "GOOD";
    (*req.mutable_tags())["source"] = "DRIVER";
    req.set_ts_unix_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
    // A ClientContext serves one call only, so each call makes its own.
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
    core::v1::Empty reply;
    const auto t0 = std::chrono::steady_clock::now();
    const grpc::Status status = stub_->PublishTelemetry(&call, req, &reply);
    const double ms = msSince(t0);
    if (!status.ok()) return Fail("PublishTelemetry: " + status.error_message());
    return ms;
  }

 private:
  std::unique_ptr<core::v1::CoreService::Stub> stub_;
  const std::string device_;
};

}  // namespace

Result<std::unique_ptr<BareGrpc>> BareGrpc::Connect(const std::string& target,
                                                    const std::string& device) {
  // Creating a channel does not connect it; the wait below starts the connection and gives it up
  // to 5 s, which keeps that cost out of the calls.
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5))) {
    return Fail("no gRPC connection to " + target);
  }
  return std::make_unique<StubGrpc>(std::move(channel), device);
}

// With `samples` at zero or below, the warm-up still runs and both lists come back empty.
Result<BareFloors> MeasureBareFloors(const std::string& grpcAddr, const std::string& httpBase,
                                     int samples) {
  auto grpcClient = BareGrpc::Connect(grpcAddr, std::string(kFloorDevice));
  if (!grpcClient) return Fail(grpcClient.error());
  CurlSession http;
  const std::string url = httpBase + "/v1/devices?id=" + std::string(kFloorDevice);

  BareFloors f;
  // Warm both connections up; the first calls pay for setting them up.
  for (int i = 0; i < 20; ++i) {
    if (auto ms = (*grpcClient)->UnaryMs(i); !ms) return Fail(ms.error());
    if (auto r = http.Request("GET", url); !r) return Fail(r.error());
  }
  for (int i = 0; i < samples; ++i) {
    // Keeps the value within 0 to 99: sample 250 sends 50.
    auto ms = (*grpcClient)->UnaryMs(i % 100);
    if (!ms) return Fail(ms.error());
    f.unaryMs.push_back(*ms);
    // Started only after the gRPC call has returned, so its time is not part of the round trip.
    const auto t0 = std::chrono::steady_clock::now();
    auto r = http.Request("GET", url);
    if (!r) return Fail(r.error());
    f.roundTripMs.push_back(msSince(t0));
  }
  return f;
}

}  // namespace bench
