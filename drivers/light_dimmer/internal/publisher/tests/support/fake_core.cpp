/*
 * Runs a real gRPC server inside the test process whose telemetry method works on raw bytes, so a
 * test can see exactly what a client sent. The nested service passes a request to the fake, which
 * decodes and records it, wakes waiting tests, then either finishes the call with the configured
 * status or parks its reactor. gRPC's threads and the test thread share the recorded calls, the
 * reply settings and the parked reactors, all under one mutex. Stopping releases parked calls
 * before it shuts the server down, and destruction stops too.
 */
#include "support/fake_core.hpp"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include <utility>

namespace publishertest {

class FakeCore::Service final
    : public core::v1::CoreService::WithRawCallbackMethod_PublishTelemetry<
          core::v1::CoreService::Service> {
 public:
  explicit Service(FakeCore& core) : core_(core) {}
  grpc::ServerUnaryReactor* PublishTelemetry(grpc::CallbackServerContext* ctx,
                                             const grpc::ByteBuffer* request,
                                             grpc::ByteBuffer* response) override {
    // Empty encodes as zero bytes.
    grpc::Slice none;
    // One zero-length slice makes this a real, empty message; a default-constructed ByteBuffer
    // holds no buffer at all.
    grpc::ByteBuffer empty(&none, 1);
    response->Swap(&empty);
    return core_.onTelemetry(ctx, request);
  }

 private:
  FakeCore& core_;
};

std::unique_ptr<FakeCore> FakeCore::Start(int port) {
  auto core = std::make_unique<FakeCore>(Token());
  core->service_ = std::make_unique<Service>(*core);
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                           &core->port_);
  // The server keeps only a pointer to the service, so the fake owns it and must keep it alive
  // until the server is gone.
  builder.RegisterService(core->service_.get());
  core->server_ = builder.BuildAndStart();
  if (core->server_ == nullptr || core->port_ == 0) return nullptr;
  return core;
}

FakeCore::FakeCore(Token) {}
FakeCore::~FakeCore() { Stop(); }

// Also ends holding for later calls; reactors already parked stay unanswered until Stop.
void FakeCore::ReplyWith(grpc::Status status) {
  std::lock_guard lock(mu_);
  reply_ = std::move(status);
  hold_ = false;
}

void FakeCore::HoldReplies() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

std::vector<TelemetryCall> FakeCore::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

bool FakeCore::WaitForCalls(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return arrived_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

void FakeCore::Stop() {
  std::vector<grpc::ServerUnaryReactor*> held;
  {
    // Setting the flag and taking the parked reactors under one lock leaves no gap: a racing call
    // is either in this batch or sees stopped_ and is answered directly.
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    held.swap(held_);
  }
  // The server waits for every call to be finished, held ones included.
  for (grpc::ServerUnaryReactor* reactor : held) {
    reactor->Finish(grpc::Status(grpc::StatusCode::CANCELLED, "fake core stopped"));
  }
  if (server_ != nullptr) {
    // A deadline of now cancels calls still running instead of letting them delay the shutdown.
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
  }
}

grpc::ServerUnaryReactor* FakeCore::onTelemetry(grpc::CallbackServerContext* ctx,
                                                const grpc::ByteBuffer* request) {
  TelemetryCall call;
  std::vector<grpc::Slice> slices;
  if (request->Dump(&slices).ok()) {
    for (const grpc::Slice& s : slices) {
      call.wire.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
  }
  const bool decoded = call.request.ParseFromString(call.wire);
  call.deadline = ctx->deadline();
  call.received = std::chrono::system_clock::now();

  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  grpc::Status reply;
  {
    // Recorded before it is answered, so a client that has its reply will find the call in
    // Calls().
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    arrived_.notify_all();
    if (hold_ && !stopped_) {
      held_.push_back(reactor);
      return reactor;
    }
    reply = decoded ? reply_ : grpc::Status(grpc::StatusCode::INTERNAL, "undecodable request");
  }
  reactor->Finish(reply);
  return reactor;
}

}  // namespace publishertest
