// The Publisher that reports to the controller's core over gRPC: every
// variable update becomes one PublishTelemetry call; the other reports are
// accepted and dropped.
#pragma once

#include <grpcpp/channel.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/v1/core.pb.h"
#include "driver/deadlines.hpp"
#include "driversdk/deps.hpp"
#include "publisher/core_service_client.hpp"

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

// Makes gRPC resolve the core's host name as the rest of the system does:
// through getaddrinfo, and so through every name service that
// nsswitch.conf lists (the machine's own name, mDNS names, *.localhost),
// instead of its built-in DNS client, which reads only /etc/hosts and DNS.
// A GRPC_DNS_RESOLVER already in the environment is kept. gRPC reads the
// setting when it first starts, and changing the environment is not safe
// beside other threads: call this first thing in main.
void UseSystemResolver();

// How long NewCoreGRPCPublisher waits for the connection to become ready.
inline constexpr std::chrono::milliseconds kDialTimeout{5000};
// The longest a PublishTelemetry call may take, the dimmer's report deadline
// (2 s); a caller's earlier deadline still applies.
inline constexpr std::chrono::milliseconds kCallTimeout = driver::kReportDeadline;
// Reconnecting. The core runs beside the driver: once it is back, samples
// must flow again within 5 s, however long it was away.
//
// The longest pause between two reconnect attempts (the library adds up to
// 20 % jitter; its default would stretch the pauses to two minutes).
inline constexpr std::chrono::milliseconds kMaxReconnectBackoff{2000};
// The shortest time between two resolutions of the core's address. After a
// failed attempt the channel asks for one; each fresh result lets the next
// attempt show as "connecting", so that a call made meanwhile waits for it
// (and drives it) instead of failing at once. Without that, the outcome of an
// attempt is seen only by the library's background poll, every 5 s, and
// telemetry resumed up to 10 s after the core's return. The library's
// default allows one resolution in 30 s.
inline constexpr std::chrono::milliseconds kMinTimeBetweenResolutions{1000};

// Two timers of the library stay unarmed. The library keeps its timers in
// shards (two per CPU), and each shard wakes the library's timer thread once
// a second, at a phase that the timers it held last have set; a timer due
// within about 3 s moves that phase for good. A call's deadline timer and the
// bandwidth probe's timer did so after every report: an idle light that had
// made 60 reports woke the timer thread 4.7 times a second, a client that
// had made none 2.5 times, and with both timers off the light did so too.
// So the channel arms no deadline timer (each call still carries its
// deadline to the core, and SendTelemetry waits for the reply only until
// then), and the bandwidth probe, which sizes the flow-control windows of
// large streams, is off: these calls are a few hundred bytes.

// A publisher exists only connected (NewCoreGRPCPublisher makes it). Every
// telemetry sample is addressed with the driver id and external device key
// given at construction; the update's DeviceID is not used. The publisher
// keeps no state besides its connection: no queue, no retry, no cache. When
// the core goes away and comes back, the connection re-establishes itself;
// calls made meanwhile fail, are logged as a warning and are not resent.
class CoreGRPCPublisher final : public driversdk::Publisher {
  struct Token {
    explicit Token() = default;
  };

 public:
  CoreGRPCPublisher(Token, std::string id, std::string deviceKey,
                    std::shared_ptr<grpc::Channel> channel, std::unique_ptr<CoreServiceClient> stub,
                    std::shared_ptr<driversdk::Logger> logger);

  // Sends `v` as one PublishTelemetry call (see the value rule in the
  // source), bounded by 2 s and by `ctx`'s deadline. A key of only white
  // space sends nothing and succeeds. A failed call is logged once as the
  // warning "publish telemetry failed" [metric <key> err <error>] and its
  // error is returned unchanged. Safe to call from several threads at once.
  [[nodiscard]] driversdk::Result<void> PublishVariable(const driversdk::Context& ctx,
                                                        driversdk::VariableUpdate v) override;

  // Accepted and dropped: nothing is sent or logged; always success.
  [[nodiscard]] driversdk::Result<void> PublishEvent(const driversdk::Context& ctx,
                                                     driversdk::DeviceEvent e) override;
  [[nodiscard]] driversdk::Result<void> PublishState(const driversdk::Context& ctx,
                                                     driversdk::StateUpdate s) override;
  [[nodiscard]] driversdk::Result<void> UpsertDevice(const driversdk::Context& ctx,
                                                     driversdk::DeviceDescriptor d) override;
  [[nodiscard]] driversdk::Result<void> UpsertEndpoints(
      const driversdk::Context& ctx, std::string deviceID,
      std::vector<driversdk::Endpoint> eps) override;
  [[nodiscard]] driversdk::Result<void> UpsertVariables(
      const driversdk::Context& ctx, std::string deviceID,
      std::vector<driversdk::Variable> vars) override;

  // Releases the connection to the core (its transports and background work
  // end with the last reference). Later PublishVariable calls fail, and a
  // second Close reports that the connection is already closing. Must not
  // run concurrently with PublishVariable: the host closes the publisher
  // only after the driver's loops have ended.
  [[nodiscard]] driversdk::Result<void> Close();

  friend driversdk::Result<std::shared_ptr<CoreGRPCPublisher>> NewCoreGRPCPublisher(
      std::string_view coreAddr, std::string_view driverID, std::string_view externalDeviceKey,
      std::shared_ptr<driversdk::Logger> log);

 private:
  [[nodiscard]] driversdk::Result<void> SendTelemetry(
      const driversdk::Context& callCtx, const core::v1::PublishTelemetryRequest& req) const;

  const std::string driverID;
  const std::string externalDeviceKey;
  std::shared_ptr<grpc::Channel> conn;
  std::unique_ptr<CoreServiceClient> client;
  const std::shared_ptr<driversdk::Logger> log;
  bool closed_ = false;
};

}  // namespace publisher
