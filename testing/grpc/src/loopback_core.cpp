/*
 * Runs the two servers and serves their calls from one scripted state guarded by `mu_`. A handler
 * takes the lock, adds to `record_`, picks its reply and wakes `cv_`; it then lets go of the lock
 * before it waits out a delay or finishes the call. Setters change the script under the same lock,
 * so a reply already picked keeps its old value. Polls are counted on arrival but listed once
 * their hold is over. `Stop` raises `stopping_` first, which ends the waits and lets both servers
 * drain.
 */
#include "testkit/loopback_core.hpp"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "core/v1/core.grpc.pb.h"
#include "testkit/sequence.hpp"

namespace testkit {

namespace {

// The number `text` holds; `fallback` when it holds none.
std::int64_t toInt(const std::string& text, std::int64_t fallback) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number in range: "12" gives 12, while "12x", "+12" and "" give the
  // fallback.
  return ec == std::errc() && end == text.data() + text.size() ? value : fallback;
}

void answer(HttpResponder& res, const HttpReply& reply) {
  res.status = reply.status;
  res.contentType = "application/json";
  res.body = reply.body;
}

}  // namespace

// PublishTelemetry on the raw bytes, so that the core sees the request as it
// came off the wire; every other method is left unimplemented.
class LoopbackCore::TelemetryService final
    : public core::v1::CoreService::WithRawCallbackMethod_PublishTelemetry<
          core::v1::CoreService::Service> {
 public:
  explicit TelemetryService(LoopbackCore& core) : core_(core) {}
  grpc::ServerUnaryReactor* PublishTelemetry(grpc::CallbackServerContext* ctx,
                                             const grpc::ByteBuffer* request,
                                             grpc::ByteBuffer* response) override {
    // Empty encodes as zero bytes.
    grpc::Slice none;
    grpc::ByteBuffer empty(&none, 1);
    // The response is filled before `onTelemetry`, which may finish the call before it returns.
    // One slice of length zero makes a valid buffer, which a default-constructed ByteBuffer is
    // not.
    response->Swap(&empty);
    return core_.onTelemetry(ctx, request);
  }

 private:
  LoopbackCore& core_;
};

LoopbackCore::LoopbackCore(CoreOptions options) : idleHold_(options.idleHold) {
  if ((options.grpc && !startGRPC(options.grpcPort)) || (options.http && !startHTTP())) {
    // The destructor does not run when the constructor throws, so a side that did start is shut
    // down here.
    Stop();
    throw std::runtime_error("loopback core: cannot listen on 127.0.0.1");
  }
}

std::unique_ptr<LoopbackCore> LoopbackCore::Start(CoreOptions options) {
  try {
    return std::make_unique<LoopbackCore>(options);
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

LoopbackCore::~LoopbackCore() { Stop(); }

bool LoopbackCore::startGRPC(int port) {
  // The server keeps a plain pointer to the service, so a member owns it for as long as the server
  // runs.
  service_ = std::make_unique<TelemetryService>(*this);
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                           &grpcPort_);
  builder.RegisterService(service_.get());
  grpcServer_ = builder.BuildAndStart();
  // The builder writes the bound port into `grpcPort_` during BuildAndStart; it stays 0 when the
  // address could not be bound.
  return grpcServer_ != nullptr && grpcPort_ != 0;
}

bool LoopbackCore::startHTTP() {
  http_.Handle("GET", "/v1/devices", [this](const ServedRequest& req, HttpResponder& res) {
    HttpReply reply;
    {
      std::lock_guard lock(mu_);
      record_.lookups.push_back(DeviceLookup{req.Param("id"), req.target});
      // The handler runs with `mu_` held, so it must not call a member that locks, such as `State`
      // or a setter: that would deadlock.
      reply = deviceHandler_ ? deviceHandler_() : deviceReply_;
      cv_.notify_all();
    }
    pause(reply.delay);
    answer(res, reply);
  });

  http_.Handle("GET", "/v1/driver-messages", [this](const ServedRequest& req, HttpResponder& res) {
    BusPoll poll{req.Param("driver_id"),
                 req.Param("after_id"),
                 req.Param("limit"),
                 req.Param("wait_ms"),
                 std::chrono::steady_clock::now(),
                 {},
                 0};
    HttpReply reply;
    // Left empty, this makes `pause` wait without a time limit.
    std::optional<std::chrono::milliseconds> hold;
    {
      std::lock_guard lock(mu_);
      ++record_.pollsReceived;
      cv_.notify_all();
      if (pollHandler_) {
        reply = pollHandler_(toInt(poll.afterID, 0));
        hold = reply.delay;
      } else if (!pollReplies_.empty()) {
        reply = pollReplies_.front();
        pollReplies_.pop_front();
        hold = reply.delay;
      } else {
        // The idle reply is fixed before the hold, so a reply queued meanwhile goes to a later
        // poll and does not wake this one.
        reply = HttpReply{200, PollBody({}), {}};
        if (!holdPolls_) {
          // With no `idleHold_`, a wait_ms of "250" holds the poll for 250 ms; a missing or
          // unreadable one counts as 0 and is answered at once.
          hold = idleHold_.value_or(std::chrono::milliseconds(toInt(poll.waitMs, 0)));
        }
      }
    }
    pause(hold);
    poll.answered = std::chrono::steady_clock::now();
    poll.status = reply.status;
    answer(res, reply);
    std::lock_guard lock(mu_);
    // Entries therefore stand in the order the holds ended, not in the order the polls arrived.
    record_.polls.push_back(std::move(poll));
    cv_.notify_all();
  });

  http_.Handle("POST", "/v1/driver-messages", [this](const ServedRequest& req, HttpResponder& res) {
    HttpReply reply;
    {
      std::lock_guard lock(mu_);
      // The number is taken under the lock, so the posts are listed in the order their numbers
      // were drawn.
      record_.posts.push_back(BusPost{req.body, NextSequence()});
      reply = postReply_;
      cv_.notify_all();
    }
    pause(reply.delay);
    answer(res, reply);
  });

  return http_.Start();
}

void LoopbackCore::SetTelemetryReply(grpc::Status status) {
  std::lock_guard lock(mu_);
  telemetryReply_ = std::move(status);
  // Calls already parked in `heldTelemetry_` stay there until `Stop`; this affects later ones.
  holdTelemetry_ = false;
}

void LoopbackCore::HoldTelemetry() {
  std::lock_guard lock(mu_);
  holdTelemetry_ = true;
}

void LoopbackCore::SetDeviceReply(HttpReply reply) {
  std::lock_guard lock(mu_);
  deviceReply_ = std::move(reply);
}

void LoopbackCore::SetDeviceHandler(std::function<HttpReply()> handler) {
  std::lock_guard lock(mu_);
  deviceHandler_ = std::move(handler);
}

void LoopbackCore::SetDesiredBrightness(double brightness) {
  char number[64];
  // Seventeen significant digits bring a double back exactly: 0.5 prints as 0.5, 0.1 as
  // 0.10000000000000001. The value must be finite, since JSON has no form for infinity or NaN.
  std::snprintf(number, sizeof number, "%.17g", brightness);
  SetDeviceReply(
      {200, std::string(R"({"meta_json":{"controls":{"brightness":)") + number + "}}}", {}});
}

void LoopbackCore::QueuePollReply(HttpReply reply) {
  std::lock_guard lock(mu_);
  pollReplies_.push_back(std::move(reply));
}

void LoopbackCore::SetPollHandler(std::function<HttpReply(std::int64_t)> handler) {
  std::lock_guard lock(mu_);
  pollHandler_ = std::move(handler);
}

void LoopbackCore::SetIdleHold(std::chrono::milliseconds hold) {
  std::lock_guard lock(mu_);
  idleHold_ = hold;
}

void LoopbackCore::HoldPolls() {
  std::lock_guard lock(mu_);
  holdPolls_ = true;
  // While `released_` is set, `pause` returns at once, so a hold needs it cleared. Scripted delays
  // count again from here too.
  released_ = false;
}

std::string LoopbackCore::PollBody(const std::vector<std::string>& messages) {
  std::string body = R"({"driver_id":"light_dimmer","messages":[)";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) body += ',';
    // Messages are pasted in unescaped; an empty list gives "messages":[].
    body += messages[i];
  }
  body += "]}";
  return body;
}

void LoopbackCore::SetPostReply(HttpReply reply) {
  std::lock_guard lock(mu_);
  postReply_ = std::move(reply);
}

void LoopbackCore::ReleaseHolds() {
  std::lock_guard lock(mu_);
  released_ = true;
  holdPolls_ = false;
  cv_.notify_all();
}

void LoopbackCore::Stop() {
  std::vector<grpc::ServerUnaryReactor*> held;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Taking the list under the lock means each reactor is finished once, and a second `Stop`
    // finds none.
    held.swap(heldTelemetry_);
    cv_.notify_all();
  }
  // The server waits for every call to be finished, held ones included.
  for (grpc::ServerUnaryReactor* reactor : held) {
    reactor->Finish(grpc::Status(grpc::StatusCode::CANCELLED, "loopback core stopped"));
  }
  if (grpcServer_ != nullptr) {
    // A deadline of now cancels calls still open instead of waiting for them.
    grpcServer_->Shutdown(std::chrono::system_clock::now());
    grpcServer_->Wait();
    grpcServer_.reset();
  }
  http_.Stop();
}

CoreRecord LoopbackCore::State() const {
  std::lock_guard lock(mu_);
  return record_;
}

bool LoopbackCore::WaitFor(const std::function<bool(const CoreRecord&)>& cond,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The condition is tested before the first sleep and after each wake-up, with `mu_` held, so it
  // must look at the record it is given and not call `State`.
  return cv_.wait_for(lock, timeout, [&] { return cond(record_); });
}

void LoopbackCore::pause(std::optional<std::chrono::milliseconds> d) {
  std::unique_lock lock(mu_);
  const auto over = [this] { return stopping_ || released_; };
  if (!d) {
    cv_.wait(lock, over);
  } else if (*d > std::chrono::milliseconds::zero()) {
    cv_.wait_for(lock, *d, over);
  }
}

grpc::ServerUnaryReactor* LoopbackCore::onTelemetry(grpc::CallbackServerContext* ctx,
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
    std::lock_guard lock(mu_);
    // A request that does not decode is recorded as well, with its bytes in `wire`.
    record_.telemetry.push_back(std::move(call));
    cv_.notify_all();
    // Once `stopping_` is set, `Stop` may have emptied the list already; a reactor parked after
    // that would never finish and the server's shutdown would hang.
    if (holdTelemetry_ && !stopping_) {
      heldTelemetry_.push_back(reactor);
      return reactor;
    }
    reply =
        decoded ? telemetryReply_ : grpc::Status(grpc::StatusCode::INTERNAL, "undecodable request");
  }
  reactor->Finish(reply);
  return reactor;
}

}  // namespace testkit
