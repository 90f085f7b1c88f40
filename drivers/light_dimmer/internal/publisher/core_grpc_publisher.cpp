#include "publisher/core_grpc_publisher.hpp"

#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <cstdlib>
#include <utility>

#include "driversdk/context.hpp"
#include "driversdk/json.hpp"
#include "driversdk/logger.hpp"
#include "driversdk/text.hpp"

namespace publisher {
namespace {

using driversdk::Context;
using driversdk::Error;
using driversdk::ErrorCode;
using driversdk::Result;

// What a second Close reports, and (as a CANCELLED call status) what calls
// on a closed publisher fail with.
constexpr std::string_view kClosing = "grpc: the client connection is closing";

// A steady-clock deadline as the wall-clock deadline that gRPC takes.
std::chrono::system_clock::time_point WallDeadline(const Context& ctx,
                                                   std::chrono::milliseconds fallback) {
  const auto remaining = ctx.Remaining().value_or(fallback);
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(remaining);
}

// Plaintext HTTP/2 with the library's defaults, except for the two settings
// of reconnecting (see the header): attempts never more than
// kMaxReconnectBackoff apart, and the address resolved again after a failed
// attempt once kMinTimeBetweenResolutions has passed; and two timers of the
// library left unarmed (also in the header): the channel's deadline timer
// (SendTelemetry ends a call at its deadline itself) and the bandwidth probe.
std::shared_ptr<grpc::Channel> NewChannel(const std::string& target) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, static_cast<int>(kMaxReconnectBackoff.count()));
  args.SetInt(GRPC_ARG_DNS_MIN_TIME_BETWEEN_RESOLUTIONS_MS,
              static_cast<int>(kMinTimeBetweenResolutions.count()));
  args.SetInt(GRPC_ARG_ENABLE_DEADLINE_CHECKS, 0);
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

// Blocks until `conn` is ready or `dialCtx` ends; failed attempts are retried
// by the channel meanwhile, whatever their cause. A channel that gRPC could
// not build for the target (a malformed URI, a resolver that rejects it) is
// in TRANSIENT_FAILURE before it has tried to connect at all: a fresh
// channel starts IDLE. That target can never work, so it fails at once.
Result<void> Connect(grpc::Channel& conn, const Context& dialCtx) {
  if (conn.GetState(/*try_to_connect=*/false) != GRPC_CHANNEL_IDLE) {
    return driversdk::Fail("the target uri is not valid");
  }
  if (conn.WaitForConnected(WallDeadline(dialCtx, kDialTimeout))) return {};
  // gRPC gave up at the wall-clock form of the dial deadline, which may lie
  // a hair before the steady one.
  return driversdk::Fail(
      dialCtx.Err().value_or(Error("context deadline exceeded", ErrorCode::DeadlineExceeded)));
}

// `at` in whole Unix milliseconds, rounded down (also before 1970).
std::int64_t UnixMillis(driversdk::TimePoint at) {
  return std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// The value rule: a JSON number that fits a double goes into value_num; null
// and an empty or blank text set nothing; any other text goes into
// value_json, trimmed but otherwise as written.
void SetValue(core::v1::PublishTelemetryRequest& req, std::string_view raw) {
  const std::string_view text = driversdk::TrimSpace(raw);
  if (text.empty()) return;
  if (Result<driversdk::json::Node> node = driversdk::json::Parse(text)) {
    if (node->kind == driversdk::json::Node::Kind::Null) return;
    if (node->kind == driversdk::json::Node::Kind::Number) {
      if (Result<double> num = driversdk::json::ToDouble(*node)) {
        req.set_value_num(*num);
        return;
      }
    }
  }
  req.set_value_json(std::string(text));
}

}  // namespace

void UseSystemResolver() { ::setenv("GRPC_DNS_RESOLVER", "native", /*overwrite=*/0); }

Result<std::shared_ptr<CoreGRPCPublisher>> NewCoreGRPCPublisher(
    std::string_view coreAddr, std::string_view driverID, std::string_view externalDeviceKey,
    std::shared_ptr<driversdk::Logger> log) {
  const std::string addr(driversdk::TrimSpace(coreAddr));
  const std::string driver(driversdk::TrimSpace(driverID));
  const std::string deviceKey(driversdk::TrimSpace(externalDeviceKey));
  if (addr.empty()) return driversdk::Fail("missing coreAddr");
  if (driver.empty()) return driversdk::Fail("missing driverID");
  if (deviceKey.empty()) return driversdk::Fail("missing externalDeviceKey");
  if (log == nullptr) log = driversdk::NewStdLogger();

  std::shared_ptr<grpc::Channel> conn = NewChannel(addr);
  {
    const Context dialCtx = Context::WithTimeout(Context::Background(), kDialTimeout);
    if (Result<void> ready = Connect(*conn, dialCtx); !ready) {
      // Dropping the only reference shuts the half-made connection down.
      conn.reset();
      return driversdk::Fail(
          Error::Wrap("dial core grpc " + driversdk::Quote(addr) + ": ", ready.error()));
    }
  }
  std::unique_ptr<CoreServiceClient> client = NewCoreServiceClient(conn);
  return std::make_shared<CoreGRPCPublisher>(CoreGRPCPublisher::Token(), driver, deviceKey,
                                             std::move(conn), std::move(client), std::move(log));
}

CoreGRPCPublisher::CoreGRPCPublisher(Token, std::string id, std::string deviceKey,
                                     std::shared_ptr<grpc::Channel> channel,
                                     std::unique_ptr<CoreServiceClient> stub,
                                     std::shared_ptr<driversdk::Logger> logger)
    : driverID(std::move(id)),
      externalDeviceKey(std::move(deviceKey)),
      conn(std::move(channel)),
      client(std::move(stub)),
      log(std::move(logger)) {}

Result<void> CoreGRPCPublisher::PublishVariable(const Context& ctx, driversdk::VariableUpdate v) {
  const std::string metric(driversdk::TrimSpace(v.Key));
  if (metric.empty()) return {};

  core::v1::PublishTelemetryRequest req;
  if (!v.Quality.empty()) (*req.mutable_tags())["quality"] = v.Quality;
  if (!v.Source.empty()) (*req.mutable_tags())["source"] = v.Source;
  core::v1::EndpointKey* endpoint = req.mutable_endpoint();
  endpoint->set_driver_id(driverID);
  endpoint->set_external_device_key(externalDeviceKey);
  req.set_metric(metric);
  req.set_ts_unix_ms(UnixMillis(v.At));
  SetValue(req, v.Value);

  const Context callCtx = Context::WithTimeout(ctx, kCallTimeout);
  Result<void> sent = SendTelemetry(callCtx, req);
  if (!sent) log->Warn("publish telemetry failed", {"metric", metric, "err", sent.error()});
  return sent;
}

Result<void> CoreGRPCPublisher::SendTelemetry(const Context& callCtx,
                                              const core::v1::PublishTelemetryRequest& req) const {
  if (closed_) {
    return driversdk::Fail(
        ErrorFromStatus(grpc::Status(grpc::StatusCode::CANCELLED, std::string(kClosing))));
  }
  // A cancelled caller gets what a call bound to its Context would give.
  if (std::optional<Error> done = callCtx.Err(); done && done->code() == ErrorCode::Canceled) {
    return driversdk::Fail(
        ErrorFromStatus(grpc::Status(grpc::StatusCode::CANCELLED, done->message())));
  }
  const auto deadline = WallDeadline(callCtx, kCallTimeout);
  // What the library answers for a call whose deadline has passed, at once
  // and without sending anything.
  const grpc::Status expired(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
  if (deadline <= std::chrono::system_clock::now()) {
    return driversdk::Fail(ErrorFromStatus(expired));
  }
  grpc::ClientContext call;
  call.set_deadline(deadline);  // sent to the core as the call's timeout
  grpc::CompletionQueue queue;
  core::v1::Empty reply;
  grpc::Status status;
  // The reader lives until the call has ended.
  const auto rpc = client->AsyncPublishTelemetry(&call, req, &queue);
  rpc->Finish(&reply, &status, &call);
  void* tag = nullptr;
  bool ok = false;
  if (queue.AsyncNext(&tag, &ok, deadline) == grpc::CompletionQueue::TIMEOUT) {
    // The deadline ends the call here, as the library's own timer would. A
    // reply that came in just before the cancel still counts.
    call.TryCancel();
    (void)queue.Next(&tag, &ok);
    if (status.error_code() == grpc::StatusCode::CANCELLED) status = expired;
  }
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
  if (!status.ok()) return driversdk::Fail(ErrorFromStatus(status));
  return {};
}

Result<void> CoreGRPCPublisher::Close() {
  if (closed_) return driversdk::Fail(std::string(kClosing));
  closed_ = true;
  // The stub shares the channel: both references must go for it to shut down.
  client.reset();
  conn.reset();
  return {};
}

Result<void> CoreGRPCPublisher::PublishEvent(const Context&, driversdk::DeviceEvent) { return {}; }
Result<void> CoreGRPCPublisher::PublishState(const Context&, driversdk::StateUpdate) { return {}; }
Result<void> CoreGRPCPublisher::UpsertDevice(const Context&, driversdk::DeviceDescriptor) {
  return {};
}
Result<void> CoreGRPCPublisher::UpsertEndpoints(const Context&, std::string,
                                                std::vector<driversdk::Endpoint>) {
  return {};
}
Result<void> CoreGRPCPublisher::UpsertVariables(const Context&, std::string,
                                                std::vector<driversdk::Variable>) {
  return {};
}

}  // namespace publisher
