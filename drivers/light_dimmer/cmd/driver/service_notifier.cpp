/*
 * Reports readiness, status and liveness to the service manager from one background thread. Run
 * calls Look at its start and on each tick; Look compares the sources with what was last sent and
 * joins the lines that are due into one message. The record of what was sent has no lock: it
 * belongs to the thread, or to Ready when the thread could not start. EndThread joins before
 * Stopping sends, which keeps STOPPING=1 the last message.
 */
#include "service_notifier.hpp"

#include <string_view>
#include <system_error>
#include <utility>

namespace cmd {
namespace {

constexpr std::chrono::seconds kStatusMinGap{1};

}  // namespace

ServiceNotifier::ServiceNotifier(std::unique_ptr<driversdk::NotifySocket> socket,
                                 std::optional<std::chrono::microseconds> watchdog,
                                 NotifierSources sources)
    : socket_(std::move(socket)),
      watchdog_(watchdog),
      sources_(std::move(sources)),
      period_(driversdk::NotifierPeriod(watchdog)) {}

ServiceNotifier::~ServiceNotifier() { EndThread(); }

void ServiceNotifier::Ready() {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // Without the thread: one READY=1 now, and then no status and no
    // keep-alive; a watchdog restarts the process, as it would a hung one.
    Look(SteadyClock::now());
  }
}

void ServiceNotifier::Stopping() {
  EndThread();
  (void)socket_->Send("STOPPING=1\nSTATUS=stopping");
}

void ServiceNotifier::EndThread() {
  // Closing first ends the wait in Run; without it the join would not return. The joinable check
  // lets the destructor repeat this after Stopping, or run when no thread was started.
  stop_.Close();
  if (thread_.joinable()) thread_.join();
}

void ServiceNotifier::Run() {
  const SteadyClock::time_point start = SteadyClock::now();
  Look(start);
  driversdk::Ticker ticker(period_, start);
  while (!stop_.WaitUntil(ticker.NextDue())) {
    const SteadyClock::time_point now = SteadyClock::now();
    ticker.Take(now);
    Look(now);
  }
}

void ServiceNotifier::Look(SteadyClock::time_point now) {
  const std::string status = StatusText(sources_.brightness(), sources_.health->Facts());
  const bool ready = !readySent_;
  // A change 0.4 s after the last sent status is held back and goes at a later look, if the line
  // still differs then.
  const bool statusDue =
      ready || (status != lastStatus_ && (!lastStatusAt_ || now - *lastStatusAt_ >= kStatusMinGap));
  const bool keepAlive =
      watchdog_ && driversdk::KeepAliveDue(now, lastKeepAlive_, *watchdog_, period_) &&
      driver::LoopsAlive(now, sources_.beats->LastControl(), sources_.beats->LastMessage());

  std::string message;
  auto add = [&message](std::string_view line) {
    if (!message.empty()) message += '\n';
    message.append(line);
  };
  if (ready) add("READY=1");
  if (statusDue) add("STATUS=" + status);
  if (keepAlive) add("WATCHDOG=1");
  // Only what the socket took counts as sent; the rest is due again.
  if (message.empty() || !socket_->Send(message)) return;
  // Right for any accepted message: until this is set, each message contains READY=1.
  readySent_ = true;
  if (statusDue) {
    lastStatus_ = status;
    lastStatusAt_ = now;
  }
  if (keepAlive) lastKeepAlive_ = now;
}

}  // namespace cmd
