#include "service_notifier.hpp"

#include <system_error>
#include <utility>

namespace cmd {
namespace {

constexpr std::chrono::seconds kStatusMinGap{1};

}  // namespace

ServiceNotifier::ServiceNotifier(std::unique_ptr<NotifySocket> socket,
                                 std::optional<std::chrono::microseconds> watchdog,
                                 NotifierSources sources)
    : socket_(std::move(socket)),
      watchdog_(watchdog),
      sources_(std::move(sources)),
      period_(NotifierPeriod(watchdog)) {}

ServiceNotifier::~ServiceNotifier() { EndThread(); }

void ServiceNotifier::Ready() {
  lastStatus_ = StatusText(sources_.brightness(), sources_.health->Facts());
  lastStatusAt_ = SteadyClock::now();
  (void)socket_->Send("READY=1\nSTATUS=" + lastStatus_);
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // Without the thread the status stays as it is and no keep-alive goes
    // out: a watchdog restarts the process, as it would a hung one.
  }
}

void ServiceNotifier::Stopping() {
  EndThread();
  (void)socket_->Send("STOPPING=1\nSTATUS=stopping");
}

void ServiceNotifier::EndThread() {
  stop_.Close();
  if (thread_.joinable()) thread_.join();
}

void ServiceNotifier::Run() {
  driversdk::Ticker ticker(period_, SteadyClock::now());
  while (!stop_.WaitUntil(ticker.NextDue())) {
    const SteadyClock::time_point now = SteadyClock::now();
    ticker.Take(now);
    if (std::string message = Look(now); !message.empty()) (void)socket_->Send(message);
  }
}

std::string ServiceNotifier::Look(SteadyClock::time_point now) {
  std::string message;
  const std::string status = StatusText(sources_.brightness(), sources_.health->Facts());
  if (status != lastStatus_ && (!lastStatusAt_ || now - *lastStatusAt_ >= kStatusMinGap)) {
    message = "STATUS=" + status;
    lastStatus_ = status;
    lastStatusAt_ = now;
  }
  if (watchdog_ && KeepAliveDue(now, lastKeepAlive_, *watchdog_, period_) &&
      LoopsAlive(now, sources_.beats->LastControl(), sources_.beats->LastMessage())) {
    if (!message.empty()) message += '\n';
    message += "WATCHDOG=1";
    lastKeepAlive_ = now;
  }
  return message;
}

}  // namespace cmd
