// A scriptable in-process stand-in for the controller's core, on loopback
// ports of the system's choosing: the gRPC CoreService, whose
// PublishTelemetry calls it records byte for byte, and the HTTP side, the
// device lookup (GET /v1/devices) and the driver-message bus (GET and POST
// /v1/driver-messages). It records everything it serves, answers as the test
// scripts it (fixed replies, handlers, delays, holds), and lets a test wait
// for a condition on its record. Either side may be left out.
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/v1/core.pb.h"
#include "testkit/http_listener.hpp"

namespace grpc {
class Server;
class ServerUnaryReactor;
class CallbackServerContext;
class ByteBuffer;
}  // namespace grpc

namespace testkit {

// What the core serves and where.
struct CoreOptions {
  bool grpc = true;  // serve CoreService
  bool http = true;  // serve the device lookup and the bus
  int grpcPort = 0;  // 0: a free port
  // How long a poll with nothing to deliver is held before it is answered
  // with no messages; none: the wait_ms it asked for, as the core does.
  std::optional<std::chrono::milliseconds> idleHold{};
};

// An answer of the HTTP side.
struct HttpReply {
  int status = 200;
  std::string body{};
  std::chrono::milliseconds delay{0};  // how long the core waits before it answers
};

struct TelemetryCall {
  std::string wire;                                // the request as it came off the wire
  core::v1::PublishTelemetryRequest request;       // `wire` decoded
  std::chrono::system_clock::time_point deadline;  // the caller's, as the server sees it
  std::chrono::system_clock::time_point received;
};

struct DeviceLookup {
  std::string id;      // the decoded query value `id`
  std::string target;  // path and query exactly as sent
};

struct BusPoll {
  std::string driverID;
  std::string afterID;
  std::string limit;
  std::string waitMs;  // empty when the parameter was not sent
  std::chrono::steady_clock::time_point received;
  std::chrono::steady_clock::time_point answered;
  int status = 0;
};

struct BusPost {
  std::string body;
  std::int64_t seq = 0;  // from NextSequence, when it arrived
};

// Everything the core has seen so far.
struct CoreRecord {
  std::vector<TelemetryCall> telemetry;
  std::vector<DeviceLookup> lookups;
  std::vector<BusPoll> polls;  // an entry appears when the poll is answered
  std::vector<BusPost> posts;
  int pollsReceived = 0;

  // Polls received and not answered yet.
  int OpenPolls() const { return pollsReceived - static_cast<int>(polls.size()); }
};

class LoopbackCore {
 public:
  // Starts the sides `options` asks for; throws std::runtime_error when one
  // cannot listen.
  explicit LoopbackCore(CoreOptions options = {});
  // The same, null when a side cannot listen (a fixed gRPC port taken).
  static std::unique_ptr<LoopbackCore> Start(CoreOptions options = {});
  ~LoopbackCore();  // Stop
  LoopbackCore(const LoopbackCore&) = delete;
  LoopbackCore& operator=(const LoopbackCore&) = delete;

  std::string GRPCAddr() const { return "127.0.0.1:" + std::to_string(grpcPort_); }
  int GRPCPort() const { return grpcPort_; }
  std::string URL() const { return http_.URL(); }  // "http://127.0.0.1:<port>"
  int HTTPPort() const { return http_.Port(); }

  // --- gRPC ---
  // Later telemetry calls are answered with `status` (OK at first); ends a
  // hold. A request that does not decode is answered with INTERNAL.
  void SetTelemetryReply(grpc::Status status);
  // Later telemetry calls get no answer until the caller gives up or the
  // core stops.
  void HoldTelemetry();

  // --- Device lookup ---
  // The reply to every lookup (200 with "{}" at first).
  void SetDeviceReply(HttpReply reply);
  // Computes the reply to each lookup; overrides SetDeviceReply.
  void SetDeviceHandler(std::function<HttpReply()> handler);
  // Every lookup answers with a device record whose meta_json.controls hold
  // `brightness`.
  void SetDesiredBrightness(double brightness);

  // --- Bus polls ---
  // Poll replies, served in order before idle ones.
  void QueuePollReply(HttpReply reply);
  // Computes the reply to each poll from its after_id; overrides the queue.
  void SetPollHandler(std::function<HttpReply(std::int64_t afterID)> handler);
  // See CoreOptions::idleHold.
  void SetIdleHold(std::chrono::milliseconds hold);
  // From here on, a poll with nothing to deliver is held until ReleaseHolds
  // or the core stops, whatever wait it asks for.
  void HoldPolls();
  // A poll reply body holding the given messages (already JSON objects).
  static std::string PollBody(const std::vector<std::string>& messages);

  // --- Bus posts ---
  // The reply to every post (200 with an empty delivery at first).
  void SetPostReply(HttpReply reply);

  // Answers every held or delayed HTTP request now, and holds none from here
  // on (until HoldPolls), so that a client under test can stop promptly.
  void ReleaseHolds();
  // Shuts both sides down, closing their listeners and connections; held
  // telemetry calls end with CANCELLED. Idempotent.
  void Stop();

  CoreRecord State() const;
  // Waits until `cond` holds for the record; false when `timeout` passed.
  bool WaitFor(const std::function<bool(const CoreRecord&)>& cond,
               std::chrono::milliseconds timeout) const;

 private:
  class TelemetryService;

  bool startGRPC(int port);
  bool startHTTP();
  // Waits `d` (none: without end) unless the holds are released or the core
  // stops.
  void pause(std::optional<std::chrono::milliseconds> d);
  grpc::ServerUnaryReactor* onTelemetry(grpc::CallbackServerContext* ctx,
                                        const grpc::ByteBuffer* request);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  CoreRecord record_;
  bool stopping_ = false;
  bool released_ = false;

  grpc::Status telemetryReply_;
  bool holdTelemetry_ = false;
  std::vector<grpc::ServerUnaryReactor*> heldTelemetry_;

  HttpReply deviceReply_{200, "{}", {}};
  std::function<HttpReply()> deviceHandler_;
  std::deque<HttpReply> pollReplies_;
  std::function<HttpReply(std::int64_t)> pollHandler_;
  std::optional<std::chrono::milliseconds> idleHold_;
  bool holdPolls_ = false;
  HttpReply postReply_{200, R"({"delivered_to":[],"messages":[]})", {}};

  int grpcPort_ = 0;
  std::unique_ptr<TelemetryService> service_;
  std::unique_ptr<grpc::Server> grpcServer_;
  // One request per connection: the core's client opens a connection per
  // request, and no kept connection outlives a test.
  HttpListener http_{HttpListenerOptions{.keepAlive = false}};
};

}  // namespace testkit
