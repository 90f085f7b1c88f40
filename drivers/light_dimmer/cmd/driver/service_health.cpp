/*
 * Records how calls to the core turn out and renders the record as a one-line status. The
 * decorators forward each call to the wrapped object, then note success or failure for variable
 * updates, lookups and polls; the other calls are forwarded without a note. The shared record is
 * locked only while a note or a copy is made, never during a forwarded call. The text is built
 * from such a copy, so formatting holds no lock.
 */
#include "service_health.hpp"

#include <charconv>
#include <ctime>
#include <utility>

namespace cmd {
namespace {

void Note(std::optional<Outcome>& slot, bool ok, WallClock::time_point now) {
  // A repeated outcome keeps its first time: ok at 12:00, failing at 12:01 and again at 12:02
  // leaves `since` at 12:01.
  if (slot && slot->ok == ok) return;
  slot = Outcome{.ok = ok, .since = now};
}

// "12:01:03" in local time.
std::string TimeOfDay(WallClock::time_point t) {
  const std::time_t secs = WallClock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's `tm`, whereas localtime would share a static one between
  // threads.
  localtime_r(&secs, &tm);
  char buf[16];
  const std::size_t n = std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return {buf, n};
}

std::string Number(double v) {
  char buf[32];
  // Without a precision, to_chars writes the shortest text that reads back as the same value,
  // whatever the locale: 40.0 gives "40", 33.3 gives "33.3". No double needs more than the 32
  // bytes, so `ec` is not examined.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return {buf, r.ptr};
}

void AppendKind(std::string& out, std::string_view name, const std::optional<Outcome>& outcome) {
  if (!outcome) return;
  // A trailing ": " means that no kind has been written yet, so the first one gets no comma. The
  // prefixes in StatusText must therefore end in exactly these two characters.
  if (!out.ends_with(": ")) out += ", ";
  out.append(name);
  out += outcome->ok ? " ok" : " failing";
}

}  // namespace

void HealthRecord::NoteTelemetry(bool ok, WallClock::time_point now) {
  driversdk::MutexLock lock(mu_);
  Note(facts_.telemetry, ok, now);
}

void HealthRecord::NoteLookup(bool ok, WallClock::time_point now) {
  driversdk::MutexLock lock(mu_);
  Note(facts_.lookups, ok, now);
}

void HealthRecord::NotePoll(bool ok, WallClock::time_point now) {
  driversdk::MutexLock lock(mu_);
  Note(facts_.polls, ok, now);
}

// Returns a copy taken under one lock, so the three outcomes belong to the same moment.
HealthFacts HealthRecord::Facts() const {
  driversdk::MutexLock lock(mu_);
  return facts_;
}

// Telemetry is listed but has no say in whether the core counts as unreachable. A poll that
// succeeded last is enough to avoid that verdict, even while lookups fail.
std::string StatusText(double brightness, const HealthFacts& facts) {
  std::string out = "brightness " + Number(brightness) + " %; ";
  const bool lookupsFailing = facts.lookups && !facts.lookups->ok;
  const bool pollsAnswer = facts.polls && facts.polls->ok;
  if (lookupsFailing && !pollsAnswer) {
    WallClock::time_point since = facts.lookups->since;
    // Both must have stopped answering, so the later start counts: lookups failing since 12:00:00
    // and polls since 12:01:03 give 12:01:03. Polls not tried yet have no time, and the lookups'
    // time stands.
    if (facts.polls && facts.polls->since > since) since = facts.polls->since;
    out += "core unreachable since " + TimeOfDay(since) + ": ";
  } else {
    out += "core: ";
  }
  AppendKind(out, "telemetry", facts.telemetry);
  AppendKind(out, "lookups", facts.lookups);
  AppendKind(out, "bus", facts.polls);
  // Still ending in the prefix means that all three kinds were absent.
  if (out.ends_with(": ")) out += "not tried yet";
  return out;
}

ObservedPublisher::ObservedPublisher(std::shared_ptr<driversdk::Publisher> inner,
                                     std::shared_ptr<HealthRecord> record)
    : inner_(std::move(inner)), record_(std::move(record)) {}

driversdk::Result<void> ObservedPublisher::PublishVariable(const driversdk::Context& ctx,
                                                           driversdk::VariableUpdate v) {
  driversdk::Result<void> r = inner_->PublishVariable(ctx, std::move(v));
  // Noted after the inner call has returned, so the recorded time is that of the result, not of
  // the request.
  record_->NoteTelemetry(r.has_value());
  return r;
}

driversdk::Result<void> ObservedPublisher::PublishEvent(const driversdk::Context& ctx,
                                                        driversdk::DeviceEvent e) {
  return inner_->PublishEvent(ctx, std::move(e));
}

driversdk::Result<void> ObservedPublisher::PublishState(const driversdk::Context& ctx,
                                                        driversdk::StateUpdate s) {
  return inner_->PublishState(ctx, std::move(s));
}

driversdk::Result<void> ObservedPublisher::UpsertDevice(const driversdk::Context& ctx,
                                                        driversdk::DeviceDescriptor d) {
  return inner_->UpsertDevice(ctx, std::move(d));
}

driversdk::Result<void> ObservedPublisher::UpsertEndpoints(const driversdk::Context& ctx,
                                                           std::string deviceID,
                                                           std::vector<driversdk::Endpoint> eps) {
  return inner_->UpsertEndpoints(ctx, std::move(deviceID), std::move(eps));
}

driversdk::Result<void> ObservedPublisher::UpsertVariables(const driversdk::Context& ctx,
                                                           std::string deviceID,
                                                           std::vector<driversdk::Variable> vars) {
  return inner_->UpsertVariables(ctx, std::move(deviceID), std::move(vars));
}

ObservedCoreLink::ObservedCoreLink(std::shared_ptr<driver::CoreLink> inner,
                                   std::shared_ptr<HealthRecord> record)
    : inner_(std::move(inner)), record_(std::move(record)) {}

driversdk::Result<void> ObservedCoreLink::LookUpDevice(std::string_view deviceID,
                                                       std::string& record) {
  driversdk::Result<void> r = inner_->LookUpDevice(deviceID, record);
  // `record_` is the health record; the parameter `record` is the caller's string and goes to the
  // inner link untouched.
  record_->NoteLookup(r.has_value());
  return r;
}

driversdk::Result<std::vector<driversdk::DriverMessage>> ObservedCoreLink::PollBus(
    std::int64_t afterID) {
  auto r = inner_->PollBus(afterID);
  // Success is judged by the result alone, so a poll that returns an empty list of messages still
  // counts as the bus answering.
  record_->NotePoll(r.has_value());
  return r;
}

// Announcements leave the record alone, so a failing one does not show in the status line.
driversdk::Result<void> ObservedCoreLink::Announce(std::string_view type, std::string payload) {
  return inner_->Announce(type, std::move(payload));
}

}  // namespace cmd
