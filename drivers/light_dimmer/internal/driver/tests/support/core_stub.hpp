// A loopback stand-in for the core's HTTP interface: the device lookup
// (GET /v1/devices) and the driver-message bus (GET and POST
// /v1/driver-messages). It binds 127.0.0.1 on a free port and records every
// request it serves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corelink/http_core_link.hpp"

namespace httplib {
class Server;
}

namespace drivertest {

struct StubReply {
  int status = 200;
  std::string body;
  // How long the stand-in waits before it answers.
  std::chrono::milliseconds delay{0};
};

struct DeviceLookup {
  std::string id;      // the decoded query value `id`
  std::string target;  // path and query exactly as sent
};

struct PollRequest {
  std::string driverID;
  std::string afterID;
  std::string limit;
  std::string waitMs;  // empty when the parameter was not sent
  std::chrono::steady_clock::time_point received;
  std::chrono::steady_clock::time_point answered;
  int status = 0;
};

struct PostedMessage {
  std::string body;
  std::int64_t seq = 0;
};

struct StubState {
  std::vector<DeviceLookup> lookups;
  std::vector<PollRequest> polls;  // an entry appears when the poll is answered
  std::vector<PostedMessage> posts;
  int pollsReceived = 0;
};

class CoreStub {
 public:
  CoreStub();
  ~CoreStub();
  CoreStub(const CoreStub&) = delete;
  CoreStub& operator=(const CoreStub&) = delete;

  // "http://127.0.0.1:<port>"
  std::string URL() const;

  // The reply to every device lookup (default: 200 with "{}").
  void SetDeviceReply(StubReply r);
  // Computes the reply to each device lookup; overrides SetDeviceReply.
  void SetDeviceHandler(std::function<StubReply()> handler);

  // Poll replies, served in order. With none queued, a poll is held for
  // `idleHold` (default: the wait_ms it asked for) and answered with no
  // messages.
  void QueuePollReply(StubReply r);
  void SetIdleHold(std::chrono::milliseconds hold);
  // Computes the reply to each poll from its after_id; overrides the queue.
  void SetPollHandler(std::function<StubReply(std::int64_t afterID)> handler);

  // Answers every held or delayed request now, and holds none from here on,
  // so that a driver under test can stop promptly.
  void ReleaseHolds();

  // The reply to every publish (default: 200 with an empty delivery).
  void SetPublishReply(StubReply r);

  StubState State() const;
  bool WaitFor(const std::function<bool(const StubState&)>& cond,
               std::chrono::milliseconds timeout) const;

  // A poll reply body holding the given messages (already JSON objects).
  static std::string PollBody(const std::vector<std::string>& messages);

 private:
  // Waits `d` unless the stand-in is shutting down.
  void pause(std::chrono::milliseconds d);

  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closing_ = false;
  bool released_ = false;
  StubState state_;
  StubReply deviceReply_{200, "{}", {}};
  std::function<StubReply()> deviceHandler_;
  std::deque<StubReply> pollReplies_;
  std::optional<std::chrono::milliseconds> idleHold_;
  std::function<StubReply(std::int64_t)> pollHandler_;
  StubReply publishReply_{200, R"({"delivered_to":[],"messages":[]})", {}};
};

// The driver's HTTP link to `core`.
std::shared_ptr<corelink::HttpCoreLink> LinkTo(const CoreStub& core);

}  // namespace drivertest
