/*
 * Serves the device lookup and the message bus from an httplib server on its own thread, answering
 * with replies the test has scripted. A handler records the request and picks its reply under mu_,
 * sits out the reply's delay in pause, then answers. The same mutex and condition variable serve
 * tests blocked in WaitFor and requests being held, so a recorded request wakes the former, and
 * ReleaseHolds or destruction the latter.
 */
#include "support/core_stub.hpp"

#include <httplib.h>

#include <stdexcept>

#include "corelink/http_core_link.hpp"
#include "support/fakes.hpp"

namespace drivertest {

namespace {

std::string param(const httplib::Request& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name) : std::string();
}

void answer(httplib::Response& res, const StubReply& r) {
  res.status = r.status;
  res.set_content(r.body, "application/json");
}

}  // namespace

CoreStub::CoreStub() : server_(std::make_unique<httplib::Server>()) {
  server_->set_tcp_nodelay(true);
  // One request per connection: an idle kept-alive connection would hold the
  // shutdown for the server's keep-alive timeout.
  server_->set_keep_alive_max_count(1);

  server_->Get("/v1/devices", [this](const httplib::Request& req, httplib::Response& res) {
    StubReply reply;
    {
      std::lock_guard lock(mu_);
      state_.lookups.push_back(DeviceLookup{param(req, "id"), req.target});
      // The device handler runs with mu_ held, so it must not call this object's setters, State or
      // WaitFor: the mutex is not recursive.
      reply = deviceHandler_ ? deviceHandler_() : deviceReply_;
      cv_.notify_all();
    }
    pause(reply.delay);
    answer(res, reply);
  });

  server_->Get("/v1/driver-messages", [this](const httplib::Request& req, httplib::Response& res) {
    PollRequest poll{param(req, "driver_id"),
                     param(req, "after_id"),
                     param(req, "limit"),
                     param(req, "wait_ms"),
                     std::chrono::steady_clock::now(),
                     {},
                     0};
    StubReply reply;
    {
      std::lock_guard lock(mu_);
      ++state_.pollsReceived;
      cv_.notify_all();
      if (pollHandler_) {
        // A poll without after_id counts as after 0. This handler also runs under mu_.
        reply = pollHandler_(std::stoll(poll.afterID.empty() ? "0" : poll.afterID));
      } else if (!pollReplies_.empty()) {
        reply = pollReplies_.front();
        pollReplies_.pop_front();
      } else {
        const auto asked =
            std::chrono::milliseconds(poll.waitMs.empty() ? 0 : std::stoll(poll.waitMs));
        // The empty reply is chosen before the hold begins, so a message queued during the hold
        // goes to a later poll. With wait_ms=500 the delay is 500 ms, unless SetIdleHold gave
        // another.
        reply = StubReply{200, PollBody({}), idleHold_.value_or(asked)};
      }
    }
    pause(reply.delay);
    poll.answered = std::chrono::steady_clock::now();
    poll.status = reply.status;
    answer(res, reply);
    std::lock_guard lock(mu_);
    // Recorded before the handler returns, and so before the response goes out: a client that has
    // its answer finds the poll in the state.
    state_.polls.push_back(poll);
    cv_.notify_all();
  });

  server_->Post("/v1/driver-messages", [this](const httplib::Request& req, httplib::Response& res) {
    StubReply reply;
    {
      std::lock_guard lock(mu_);
      state_.posts.push_back(PostedMessage{req.body, NextSequence()});
      reply = publishReply_;
      cv_.notify_all();
    }
    pause(reply.delay);
    answer(res, reply);
  });

  port_ = server_->bind_to_any_port("127.0.0.1");
  // Thrown before the listener thread exists, so no joinable thread is left to destroy.
  if (port_ <= 0) throw std::runtime_error("core stub: cannot bind a loopback port");
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() that comes before the server runs is lost and the listener
  // never ends, so the stand-in is handed out only once it serves.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

CoreStub::~CoreStub() {
  {
    std::lock_guard lock(mu_);
    // Set before stop(), so that handlers waiting in pause end at once; otherwise the join would
    // last until their delays ran out.
    closing_ = true;
    cv_.notify_all();
  }
  server_->stop();
  if (listener_.joinable()) listener_.join();
}

std::string CoreStub::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void CoreStub::SetDeviceReply(StubReply r) {
  std::lock_guard lock(mu_);
  deviceReply_ = std::move(r);
}

void CoreStub::SetDeviceHandler(std::function<StubReply()> handler) {
  std::lock_guard lock(mu_);
  deviceHandler_ = std::move(handler);
}

void CoreStub::QueuePollReply(StubReply r) {
  std::lock_guard lock(mu_);
  pollReplies_.push_back(std::move(r));
}

void CoreStub::SetIdleHold(std::chrono::milliseconds hold) {
  std::lock_guard lock(mu_);
  idleHold_ = hold;
}

void CoreStub::SetPollHandler(std::function<StubReply(std::int64_t)> handler) {
  std::lock_guard lock(mu_);
  pollHandler_ = std::move(handler);
}

// The flag stays set, so later delays are skipped too.
void CoreStub::ReleaseHolds() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

void CoreStub::SetPublishReply(StubReply r) {
  std::lock_guard lock(mu_);
  publishReply_ = std::move(r);
}

StubState CoreStub::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

// The condition is evaluated under mu_ and must read only the state passed to it; calling State()
// from it would deadlock. On timeout the result is the condition's last value.
bool CoreStub::WaitFor(const std::function<bool(const StubState&)>& cond,
                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return cond(state_); });
}

std::string CoreStub::PollBody(const std::vector<std::string>& messages) {
  std::string body = R"({"driver_id":"light_dimmer","messages":[)";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) body += ',';
    body += messages[i];
  }
  body += "]}";
  return body;
}

void CoreStub::pause(std::chrono::milliseconds d) {
  if (d <= std::chrono::milliseconds::zero()) return;
  // The wait gives up mu_, so other requests and the test carry on meanwhile. Other notifications
  // only recheck the flags and do not shorten the delay.
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [this] { return closing_ || released_; });
}

// The link's resolver owns a copy of the URL and keeps no reference to the core.
std::shared_ptr<corelink::HttpCoreLink> LinkTo(const CoreStub& core) {
  return std::make_shared<corelink::HttpCoreLink>([url = core.URL()] { return url; });
}

}  // namespace drivertest
