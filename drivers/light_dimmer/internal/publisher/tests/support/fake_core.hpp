// An in-process CoreService on loopback that records every PublishTelemetry
// call it receives, byte for byte, and answers as the test tells it.
#pragma once

#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/v1/core.grpc.pb.h"

namespace publishertest {

struct TelemetryCall {
  std::string wire;                                // the request as it came off the wire
  core::v1::PublishTelemetryRequest request;       // `wire` decoded
  std::chrono::system_clock::time_point deadline;  // the caller's, as the server sees it
  std::chrono::system_clock::time_point received;
};

class FakeCore {
 public:
  // Listens on 127.0.0.1:`port`; 0 picks a free port. Null when the port
  // cannot be bound.
  static std::unique_ptr<FakeCore> Start(int port = 0);
  ~FakeCore();

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Later calls are answered with `status` (OK by default).
  void ReplyWith(grpc::Status status);
  // Later calls get no answer until the caller gives up (or Stop).
  void HoldReplies();

  std::vector<TelemetryCall> Calls() const;
  // True once at least `n` calls have arrived, false after `timeout`.
  bool WaitForCalls(std::size_t n, std::chrono::milliseconds timeout) const;

  // Shuts the server down, closing its listener and connections. Idempotent.
  void Stop();

  class Service;
  struct Token {
    explicit Token() = default;
  };
  explicit FakeCore(Token);

 private:
  grpc::ServerUnaryReactor* onTelemetry(grpc::CallbackServerContext* ctx,
                                        const grpc::ByteBuffer* request);

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<TelemetryCall> calls_;
  grpc::Status reply_ = grpc::Status::OK;
  bool hold_ = false;
  bool stopped_ = false;
  std::vector<grpc::ServerUnaryReactor*> held_;

  int port_ = 0;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace publishertest
