/*
 * Answers the HTTP requests of drivers, users and the dev page from the state in DevCore. A
 * request is checked against the route table first, then driver-facing ones pass the fault switch,
 * and route picks the handler. Handlers check their input before they call the core, and answer
 * through the Exchange with text for errors and JSON for results. Long polls and slow faults do
 * not block: the Exchange is copied into a callback or timer that replies later, so the core must
 * outlive them.
 */
#include "http_api.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "driversdk/text.hpp"
#include "page.hpp"
#include "query.hpp"

namespace devcore {

using driversdk::Fail;
using driversdk::Result;

namespace {

constexpr std::int64_t kDefaultPollLimit = 200;
constexpr std::int64_t kMaxPollLimit = 500;
constexpr std::int64_t kMaxFeedLimit = 1000;

// Must list the kinds that are written to the journal: a kind missing here cannot be asked for in
// the feed, though its entries still show in an unfiltered read.
const std::set<std::string, std::less<>> kJournalKinds = {"telemetry", "state",   "event",
                                                          "log",       "message", "device"};

// path -> allowed methods (HEAD goes with GET).
const std::map<std::string, std::set<std::string>, std::less<>>& routes() {
  // Decides 404 and 405 before any handler runs. The handlers rely on it: route treats whatever is
  // not PUT or POST as a read, so a method added here needs a branch there.
  static const std::map<std::string, std::set<std::string>, std::less<>> table = {
      {"/", {"GET", "HEAD"}},
      {"/v1/devices", {"GET", "HEAD", "PUT"}},
      {"/v1/driver-messages", {"GET", "HEAD", "POST"}},
      {"/dev/devices", {"GET", "HEAD"}},
      {"/dev/feed", {"GET", "HEAD"}},
      {"/dev/bus", {"GET", "HEAD"}},
      {"/dev/faults", {"GET", "HEAD", "PUT"}},
  };
  return table;
}

using http::Exchange;
using http::Reply;
using http::Request;

void replyText(const Exchange& ex, int status, std::string message) {
  ex.Send(Reply{status, "text/plain; charset=utf-8", std::move(message) + "\n", {}});
}

void replyJson(const Exchange& ex, std::string body) {
  ex.Send(Reply{200, "application/json", std::move(body), {{"Cache-Control", "no-store"}}});
}

// An integer query parameter: absent gives `fallback`; anything but a whole
// decimal number within [lo, hi] is an error that names the parameter.
Result<std::int64_t> intParam(const Query& query, const char* name, std::int64_t fallback,
                              std::int64_t lo, std::int64_t hi) {
  const auto text = query.Get(name);
  if (!text) return fallback;
  std::int64_t v = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  const auto [end, ec] = std::from_chars(first, last, v);
  // from_chars stops at the first character that does not fit, hence the check of end: "12x"
  // parses 12 but is refused. An empty value, a leading "+" and a number too large for int64 are
  // refused here too.
  if (text->empty() || ec != std::errc() || end != last) {
    return Fail(std::string(name) + " must be an integer, not " + driversdk::Quote(*text));
  }
  // Separate from the check above so that a well-formed number out of range gets a message naming
  // the limits.
  if (v < lo || v > hi) {
    return Fail(std::string(name) + " must be from " + std::to_string(lo) + " to " +
                std::to_string(hi) + ", not " + *text);
  }
  return v;
}

Result<std::chrono::milliseconds> waitParam(const Query& query) {
  // Longer waits are cut to the cap rather than refused, as the client does.
  auto ms = intParam(query, "wait_ms", 0, 0, INT64_MAX);
  if (!ms) return Fail(ms.error());
  return std::min(std::chrono::milliseconds(*ms), kMaxWait);
}

Result<std::string> requiredParam(const Query& query, const char* name) {
  // A parameter that is present but empty counts as missing, so no handler sees an empty device
  // id.
  auto v = query.Get(name);
  if (!v || v->empty()) return Fail(std::string("missing query parameter ") + name);
  return *v;
}

// ---- Handlers ---------------------------------------------------------------

void getDevice(DevCore& core, const Request& req, const Exchange& ex) {
  const Query query(req.target);
  auto id = requiredParam(query, "id");
  if (!id) return replyText(ex, 400, id.error().message());
  auto d = core.devices().Find(*id);
  if (!d) return replyText(ex, 404, "unknown device " + driversdk::Quote(*id));
  replyJson(ex, RenderDevice(*d));
}

void putDevice(DevCore& core, const Request& req, const Exchange& ex) {
  const Query query(req.target);
  auto id = requiredParam(query, "id");
  if (!id) return replyText(ex, 400, id.error().message());
  // Decoded before the core is called, so a bad body neither creates the device nor changes it.
  auto brightness = DecodeBrightnessBody(req.body);
  if (!brightness) return replyText(ex, 400, brightness.error().message());
  replyJson(ex, RenderDevice(core.SetDesiredBrightness(*id, *brightness)));
}

void publishMessage(DevCore& core, const Request& req, const Exchange& ex) {
  auto pr = DecodePublishRequest(req.body);
  if (!pr) return replyText(ex, 400, "bad publish request: " + pr.error().message());
  auto published = core.PublishMessage(std::move(*pr));
  // A body that cannot be decoded is the sender's error and gets 400; a message the bus refuses
  // gets 503.
  if (!published) return replyText(ex, 503, published.error().message());
  replyJson(ex, RenderPublishResponse(*published));
}

void pollMessages(DevCore& core, const Request& req, const Exchange& ex) {
  const Query query(req.target);
  PollQuery q;
  auto driver = requiredParam(query, "driver_id");
  if (!driver) return replyText(ex, 400, driver.error().message());
  // Spaces around the id are dropped so that " hue " polls as "hue". An id made only of spaces
  // passes requiredParam and is caught by the next check.
  q.driver_id = std::string(driversdk::TrimSpace(*driver));
  if (q.driver_id.empty()) return replyText(ex, 400, "driver_id is blank");
  // The whole int64 range is accepted, negative values included; without the parameter the poll
  // starts after id 0.
  auto after = intParam(query, "after_id", 0, INT64_MIN, INT64_MAX);
  if (!after) return replyText(ex, 400, after.error().message());
  q.after_id = *after;
  auto limit = intParam(query, "limit", kDefaultPollLimit, 1, INT64_MAX);
  if (!limit) return replyText(ex, 400, limit.error().message());
  // A limit above the cap is lowered, not refused: 900 becomes 500. Zero and negative limits were
  // already answered with 400.
  q.limit = static_cast<std::size_t>(std::min(*limit, kMaxPollLimit));
  auto wait = waitParam(query);
  if (!wait) return replyText(ex, 400, wait.error().message());
  q.wait = *wait;

  // The callback may run after this function has returned, so it holds its own copies of the
  // exchange and the driver id instead of references to locals.
  const auto parked =
      core.bus().Poll(q, [ex, driver = q.driver_id](std::vector<DriverMessage> messages) {
        replyJson(ex, RenderPollResponse(driver, messages));
      });
  // A nonzero result is the handle of a parked poll, which the timer expires once the wait is
  // over. With zero nothing is parked and no timer is needed.
  if (parked != 0) ex.After(q.wait, [&core, parked] { core.bus().Expire(parked); });
}

void readFeed(DevCore& core, const Request& req, const Exchange& ex) {
  const Query query(req.target);
  JournalQuery q;
  // An absent kind and an empty one both mean no filter. A misspelt kind is refused, since it
  // would otherwise look like a feed with no entries.
  q.kind = query.Get("kind").value_or("");
  if (!q.kind.empty() && !kJournalKinds.contains(q.kind)) {
    return replyText(ex, 400,
                     "unknown kind " + driversdk::Quote(q.kind) +
                         " (telemetry, state, event, log, message or device)");
  }
  q.device = query.Get("device").value_or("");
  q.metric = query.Get("metric").value_or("");
  auto after = intParam(query, "after", 0, INT64_MIN, INT64_MAX);
  if (!after) return replyText(ex, 400, after.error().message());
  q.after = *after;
  auto limit = intParam(query, "limit", kDefaultPollLimit, 1, INT64_MAX);
  if (!limit) return replyText(ex, 400, limit.error().message());
  // The feed shares the default of 200 with the bus poll but has the higher cap of 1000.
  q.limit = static_cast<std::size_t>(std::min(*limit, kMaxFeedLimit));
  const std::string tail = query.Get("tail").value_or("0");
  if (tail != "0" && tail != "1" && tail != "true" && tail != "false") {
    return replyText(ex, 400, "tail must be 0, 1, true or false");
  }
  q.tail = tail == "1" || tail == "true";
  auto wait = waitParam(query);
  if (!wait) return replyText(ex, 400, wait.error().message());
  q.wait = *wait;
  // Works as in pollMessages: the journal either replies through the callback or parks the read,
  // and a parked read gets a timer that expires it.
  const auto parked =
      core.journal().Read(q, [ex](JournalPage page) { replyJson(ex, RenderJournalPage(page)); });
  if (parked != 0) ex.After(q.wait, [&core, parked] { core.journal().Expire(parked); });
}

// The requests a driver makes: its device lookup and the bus. Setting the
// desired value (the user's side) is left alone.
bool driverFacing(const Request& req) {
  // The /dev routes are left out, so the fault setting can still be read and changed while drivers
  // get broken replies.
  if (req.path == "/v1/driver-messages") return true;
  return req.path == "/v1/devices" && req.method != "PUT";
}

void putFaults(DevCore& core, const Request& req, const Exchange& ex) {
  auto setting = DecodeFaultSetting(req.body);
  if (!setting) return replyText(ex, 400, setting.error().message());
  // Replaces the whole setting, defaults included: after slow_ms 5000, a body of {"http":"ok"}
  // puts the delay back to 1500. The reply shows the values now in force.
  core.faults().Set(*setting);
  replyJson(ex, RenderFaultSetting(*setting));
}

// A request for a known path and an allowed method (HEAD is served as GET).
void route(DevCore& core, const Request& req, const Exchange& ex) {
  const std::string_view path = req.path;
  const bool put = req.method == "PUT";
  const bool post = req.method == "POST";
  if (path == "/") {
    ex.Send(Reply{
        200, "text/html; charset=utf-8", std::string(PageHtml()), {{"Cache-Control", "no-store"}}});
  } else if (path == "/v1/devices") {
    // HEAD takes the read branch here and below, as only PUT and POST are singled out.
    put ? putDevice(core, req, ex) : getDevice(core, req, ex);
  } else if (path == "/v1/driver-messages") {
    post ? publishMessage(core, req, ex) : pollMessages(core, req, ex);
  } else if (path == "/dev/devices") {
    replyJson(ex, RenderDeviceList(core.devices().List()));
  } else if (path == "/dev/feed") {
    readFeed(core, req, ex);
  } else if (path == "/dev/bus") {
    replyJson(ex, RenderBusStatus(core.bus().Status()));
  } else if (path == "/dev/faults") {
    put ? putFaults(core, req, ex) : replyJson(ex, RenderFaultSetting(core.faults().Get()));
  } else {
    // The route table filters unknown paths earlier, so this is reached only for a path listed
    // there without a branch here.
    replyText(ex, 404, "not found: " + req.path);
  }
}

// Applies the fault switch to a driver-facing request, then routes it.
void serveDriverFacing(DevCore& core, const Request& req, const Exchange& ex) {
  switch (core.faults().Get().http) {
    case HttpFault::Ok:
      break;
    case HttpFault::Slow:
      // The mode and the delay are read under separate locks, so the switch may change or close in
      // between. A zero delay, also possible with slow_ms 0, falls through to the normal answer.
      if (const auto delay = core.faults().Delay(); delay > std::chrono::milliseconds::zero()) {
        // The request is copied because the timer fires after this call has returned. It goes to
        // route directly, so the fault switch is not consulted a second time.
        ex.After(delay, [&core, req, ex] { route(core, req, ex); });
        return;
      }
      break;
    case HttpFault::Garbage:
      ex.Send(Reply{200, "application/json", std::string(kGarbageBody), {}});
      return;
    case HttpFault::Error5xx:
      replyText(ex, 503, "injected fault: service unavailable");
      return;
  }
  route(core, req, ex);
}

}  // namespace

// The handler keeps a reference to the core, not a copy, so the core must live as long as the
// handler and the timers it starts.
http::Handler MakeHttpApi(DevCore& core) {
  return [&core](const Request& req, const Exchange& ex) {
    const auto& table = routes();
    const auto it = table.find(req.path);
    if (it == table.end()) return replyText(ex, 404, "not found: " + req.path);
    if (!it->second.contains(req.method)) {
      std::string allowed;
      // The set is ordered, so the list comes out alphabetically, such as "GET, HEAD, PUT" for
      // /v1/devices.
      for (const auto& m : it->second) allowed += (allowed.empty() ? "" : ", ") + m;
      ex.Send(Reply{
          405,
          "text/plain; charset=utf-8",
          "method " + req.method + " not allowed on " + req.path + " (allowed: " + allowed + ")\n",
          {{"Allow", allowed}}});
      return;
    }
    // Comes after the path and method checks, so 404 and 405 answers from the table are the same
    // whatever fault is set.
    if (driverFacing(req)) return serveDriverFacing(core, req, ex);
    route(core, req, ex);
  };
}

}  // namespace devcore
