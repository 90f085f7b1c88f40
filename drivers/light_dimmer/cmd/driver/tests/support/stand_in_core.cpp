/*
 * Runs a gRPC service and an HTTP server in one object, with the record and the test's switches
 * guarded by one mutex and changes to the record announced on one condition variable. Server
 * threads write through record and poll, which wake WaitUntil; the test reads copies through
 * Snapshot. Construction ends with both addresses known, and destruction frees waiting polls
 * before it stops the HTTP server and then the gRPC one.
 */
#include "stand_in_core.hpp"

#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include <cstdio>

#include "core/v1/core.grpc.pb.h"

namespace testsupport {

// How long an idle poll is held when polls are not being held on purpose.
constexpr auto kIdlePoll = std::chrono::milliseconds(100);

class StandInCore::Service final : public core::v1::CoreService::Service {
 public:
  explicit Service(StandInCore& core) : core_(core) {}

  grpc::Status PublishTelemetry(grpc::ServerContext*, const core::v1::PublishTelemetryRequest* req,
                                core::v1::Empty*) override {
    bool fail = false;
    // record runs this callback with the mutex held, so the request is stored and the failure
    // switch read in one step. The callback must not call a member that locks again.
    core_.record([&](CoreRecord& r) {
      r.telemetry.push_back(*req);
      fail = core_.failTelemetry_;
    });
    if (fail) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "stand-in refuses telemetry");
    return grpc::Status::OK;
  }

  std::unique_ptr<grpc::Server> server;

 private:
  StandInCore& core_;
};

struct StandInCore::Http {
  httplib::Server server;
  std::thread thread;
};

StandInCore::StandInCore()
    : service_(std::make_unique<Service>(*this)), http_(std::make_unique<Http>()) {
  int grpcPort = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &grpcPort);
  builder.RegisterService(service_.get());
  service_->server = builder.BuildAndStart();
  // The port the system picked reaches grpcPort only during BuildAndStart, so the address cannot
  // be put together earlier.
  grpcAddr_ = "127.0.0.1:" + std::to_string(grpcPort);

  httplib::Server& svr = http_->server;
  svr.set_tcp_nodelay(true);
  svr.Get("/v1/devices", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.get_param_value("id");
    record([&](CoreRecord& r) { r.lookupIDs.push_back(id); });
    res.set_content(deviceBody(id), "application/json");
  });
  svr.Get("/v1/driver-messages", [this](const httplib::Request& req, httplib::Response& res) {
    BusPoll query{req.get_param_value("driver_id"), req.get_param_value("after_id"),
                  req.get_param_value("wait_ms")};
    res.set_content(poll(query), "application/json");
  });
  svr.Post("/v1/driver-messages", [this](const httplib::Request& req, httplib::Response& res) {
    record([&](CoreRecord& r) { r.posts.push_back(req.body); });
    res.set_content(R"({"delivered_to":[],"messages":[]})", "application/json");
  });
  const int httpPort = svr.bind_to_any_port("127.0.0.1");
  httpAddr_ = "http://127.0.0.1:" + std::to_string(httpPort);
  // The socket listens from here on; connections wait in its backlog until
  // the server thread accepts them.
  http_->thread = std::thread([&svr] { svr.listen_after_bind(); });
}

StandInCore::~StandInCore() {
  {
    std::lock_guard lock(mu_);
    // Must come before the server is stopped: a held poll occupies a server thread, and the join
    // below would wait for it.
    stopping_ = true;
  }
  changed_.notify_all();
  // stop() only takes effect once the server runs.
  while (!http_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  http_->server.stop();
  http_->thread.join();
  service_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

std::string StandInCore::GRPCAddr() const { return grpcAddr_; }
std::string StandInCore::HTTPAddr() const { return httpAddr_; }

void StandInCore::FailTelemetry(bool fail) {
  std::lock_guard lock(mu_);
  failTelemetry_ = fail;
}

void StandInCore::SetDesiredBrightness(std::optional<double> brightness) {
  std::lock_guard lock(mu_);
  desired_ = brightness;
}

void StandInCore::HoldPolls() {
  std::lock_guard lock(mu_);
  holding_ = true;
}

void StandInCore::ReleasePolls() {
  {
    std::lock_guard lock(mu_);
    holding_ = false;
  }
  changed_.notify_all();
}

CoreRecord StandInCore::Snapshot() const {
  std::lock_guard lock(mu_);
  return record_;
}

bool StandInCore::WaitUntil(const std::function<bool(const CoreRecord&)>& done,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The condition is tested before any waiting, so an event already recorded returns at once.
  // `done` runs under the mutex and must not call Snapshot or another locking member.
  return changed_.wait_for(lock, timeout, [&] { return done(record_); });
}

void StandInCore::record(const std::function<void(CoreRecord&)>& change) {
  {
    std::lock_guard lock(mu_);
    change(record_);
  }
  changed_.notify_all();
}

std::string StandInCore::deviceBody(const std::string& id) const {
  std::optional<double> desired;
  {
    std::lock_guard lock(mu_);
    desired = desired_;
  }
  // The id is a test's own text without characters that need escaping.
  std::string body = R"({"id":")" + id + R"(","meta_json":{)";
  if (desired) {
    char number[64];
    // Seventeen significant digits bring a double back exactly. With id d1 and 42.5 the body
    // becomes {"id":"d1","meta_json":{"controls":{"brightness":42.5}}}.
    std::snprintf(number, sizeof number, "%.17g", *desired);
    body += std::string(R"("controls":{"brightness":)") + number + "}";
  }
  return body + "}}";
}

// Records the query first, then waits with the mutex released, so other requests and the test can
// go on meanwhile. The reply carries no messages in either case.
std::string StandInCore::poll(const BusPoll& query) {
  std::unique_lock lock(mu_);
  record_.polls.push_back(query);
  if (holding_) {
    ++record_.heldPolls;
    // Lets a test waiting for heldPolls to rise see this poll before it blocks.
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holding_ || stopping_; });
    --record_.heldPolls;
  } else {
    // Only stopping cuts this wait short; notifications about other requests leave it running.
    changed_.wait_for(lock, kIdlePoll, [&] { return stopping_; });
  }
  changed_.notify_all();
  return R"({"driver_id":")" + query.driverID + R"(","messages":[]})";
}

}  // namespace testsupport
