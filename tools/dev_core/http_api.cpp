#include "http_api.hpp"

#include <httplib.h>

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

constexpr std::size_t kMaxBody = 1 << 20;
constexpr std::int64_t kDefaultPollLimit = 200;
constexpr std::int64_t kMaxPollLimit = 500;
constexpr std::int64_t kMaxFeedLimit = 1000;

const std::set<std::string, std::less<>> kJournalKinds = {"telemetry", "state",   "event",
                                                          "log",       "message", "device"};

// path -> allowed methods (HEAD goes with GET).
const std::map<std::string, std::set<std::string>, std::less<>>& routes() {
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

void replyText(httplib::Response& res, int status, std::string message) {
  res.status = status;
  res.set_content(message + "\n", "text/plain; charset=utf-8");
}

void replyJson(httplib::Response& res, std::string body) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::move(body), "application/json");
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
  if (text->empty() || ec != std::errc() || end != last) {
    return Fail(std::string(name) + " must be an integer, not " + driversdk::Quote(*text));
  }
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
  auto v = query.Get(name);
  if (!v || v->empty()) return Fail(std::string("missing query parameter ") + name);
  return *v;
}

// ---- Handlers ---------------------------------------------------------------

void getDevice(DevCore& core, const httplib::Request& req, httplib::Response& res) {
  const Query query(req.target);
  auto id = requiredParam(query, "id");
  if (!id) return replyText(res, 400, id.error().message());
  auto d = core.devices().Find(*id);
  if (!d) return replyText(res, 404, "unknown device " + driversdk::Quote(*id));
  replyJson(res, RenderDevice(*d));
}

void putDevice(DevCore& core, const httplib::Request& req, httplib::Response& res) {
  const Query query(req.target);
  auto id = requiredParam(query, "id");
  if (!id) return replyText(res, 400, id.error().message());
  auto brightness = DecodeBrightnessBody(req.body);
  if (!brightness) return replyText(res, 400, brightness.error().message());
  replyJson(res, RenderDevice(core.SetDesiredBrightness(*id, *brightness)));
}

void publishMessage(DevCore& core, const httplib::Request& req, httplib::Response& res) {
  auto pr = DecodePublishRequest(req.body);
  if (!pr) return replyText(res, 400, "bad publish request: " + pr.error().message());
  replyJson(res, RenderPublishResponse(core.PublishMessage(std::move(*pr))));
}

void pollMessages(DevCore& core, const httplib::Request& req, httplib::Response& res) {
  const Query query(req.target);
  PollQuery q;
  auto driver = requiredParam(query, "driver_id");
  if (!driver) return replyText(res, 400, driver.error().message());
  q.driver_id = std::string(driversdk::TrimSpace(*driver));
  if (q.driver_id.empty()) return replyText(res, 400, "driver_id is blank");
  auto after = intParam(query, "after_id", 0, INT64_MIN, INT64_MAX);
  if (!after) return replyText(res, 400, after.error().message());
  q.after_id = *after;
  auto limit = intParam(query, "limit", kDefaultPollLimit, 1, INT64_MAX);
  if (!limit) return replyText(res, 400, limit.error().message());
  q.limit = static_cast<std::size_t>(std::min(*limit, kMaxPollLimit));
  auto wait = waitParam(query);
  if (!wait) return replyText(res, 400, wait.error().message());
  q.wait = *wait;

  const auto messages = core.PollMessages(q);
  replyJson(res, RenderPollResponse(q.driver_id, messages));
}

void readFeed(DevCore& core, const httplib::Request& req, httplib::Response& res) {
  const Query query(req.target);
  JournalQuery q;
  q.kind = query.Get("kind").value_or("");
  if (!q.kind.empty() && !kJournalKinds.contains(q.kind)) {
    return replyText(res, 400,
                     "unknown kind " + driversdk::Quote(q.kind) +
                         " (telemetry, state, event, log, message or device)");
  }
  q.device = query.Get("device").value_or("");
  q.metric = query.Get("metric").value_or("");
  auto after = intParam(query, "after", 0, INT64_MIN, INT64_MAX);
  if (!after) return replyText(res, 400, after.error().message());
  q.after = *after;
  auto limit = intParam(query, "limit", kDefaultPollLimit, 1, INT64_MAX);
  if (!limit) return replyText(res, 400, limit.error().message());
  q.limit = static_cast<std::size_t>(std::min(*limit, kMaxFeedLimit));
  const std::string tail = query.Get("tail").value_or("0");
  if (tail != "0" && tail != "1" && tail != "true" && tail != "false") {
    return replyText(res, 400, "tail must be 0, 1, true or false");
  }
  q.tail = tail == "1" || tail == "true";
  auto wait = waitParam(query);
  if (!wait) return replyText(res, 400, wait.error().message());
  q.wait = *wait;
  replyJson(res, RenderJournalPage(core.journal().Read(q)));
}

// The requests a driver makes: its device lookup and the bus. Setting the
// desired value (the user's side) is left alone.
bool driverFacing(const httplib::Request& req) {
  if (req.path == "/v1/driver-messages") return true;
  return req.path == "/v1/devices" && req.method != "PUT";
}

// Applies the fault switch to a driver-facing request: Handled when the
// fault replies in place of the route.
httplib::Server::HandlerResponse applyFault(DevCore& core, const httplib::Request& req,
                                            httplib::Response& res) {
  if (!driverFacing(req)) return httplib::Server::HandlerResponse::Unhandled;
  switch (core.faults().Get().http) {
    case HttpFault::Ok:
      break;
    case HttpFault::Slow:
      core.faults().Delay();
      break;
    case HttpFault::Garbage:
      res.status = 200;
      res.set_content(std::string(kGarbageBody), "application/json");
      return httplib::Server::HandlerResponse::Handled;
    case HttpFault::Error5xx:
      replyText(res, 503, "injected fault: service unavailable");
      return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

void putFaults(DevCore& core, const httplib::Request& req, httplib::Response& res) {
  auto setting = DecodeFaultSetting(req.body);
  if (!setting) return replyText(res, 400, setting.error().message());
  core.faults().Set(*setting);
  replyJson(res, RenderFaultSetting(*setting));
}

}  // namespace

void InstallHttpApi(httplib::Server& server, DevCore& core) {
  server.set_tcp_nodelay(true);
  server.set_payload_max_length(kMaxBody);
  // An idle kept-alive connection holds its worker, and the server's stop
  // waits for it, for up to this long. Drivers call far more often.
  server.set_keep_alive_timeout(2);
  // Drivers call several times a second; closing after a handful of
  // requests (httplib's default) would make them reconnect all the time.
  server.set_keep_alive_max_count(100000);
  // httplib takes ownership of the queue it is handed and deletes it.
  server.new_task_queue = [] { return new httplib::ThreadPool(kHttpWorkers); };

  server.set_pre_routing_handler([&core](const httplib::Request& req, httplib::Response& res) {
    const auto& table = routes();
    const auto it = table.find(req.path);
    if (it == table.end()) {
      replyText(res, 404, "not found: " + req.path);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!it->second.contains(req.method)) {
      std::string allowed;
      for (const auto& m : it->second) allowed += (allowed.empty() ? "" : ", ") + m;
      res.set_header("Allow", allowed);
      replyText(
          res, 405,
          "method " + req.method + " not allowed on " + req.path + " (allowed: " + allowed + ")");
      return httplib::Server::HandlerResponse::Handled;
    }
    return applyFault(core, req, res);
  });

  // Errors that httplib itself answers (a malformed request line, a body
  // over the limit) get a text that says so; replies of the handlers keep
  // theirs.
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        std::string what = "request refused (status " + std::to_string(res.status) + ")";
        if (res.status == 400) what = "malformed HTTP request";
        if (res.status == 413) what = "request body too large: at most 1 MiB";
        if (res.status == 414) what = "request line too long";
        replyText(res, res.status, what);
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "internal error";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what += ": ";
          what += e.what();
        } catch (...) {
        }
        replyText(res, 500, what);
      });

  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::string(PageHtml()), "text/html; charset=utf-8");
  });
  server.Get("/v1/devices", [&core](const httplib::Request& req, httplib::Response& res) {
    getDevice(core, req, res);
  });
  server.Put("/v1/devices", [&core](const httplib::Request& req, httplib::Response& res) {
    putDevice(core, req, res);
  });
  server.Post("/v1/driver-messages", [&core](const httplib::Request& req, httplib::Response& res) {
    publishMessage(core, req, res);
  });
  server.Get("/v1/driver-messages", [&core](const httplib::Request& req, httplib::Response& res) {
    pollMessages(core, req, res);
  });
  server.Get("/dev/devices", [&core](const httplib::Request&, httplib::Response& res) {
    const auto list = core.devices().List();
    replyJson(res, RenderDeviceList(list));
  });
  server.Get("/dev/feed", [&core](const httplib::Request& req, httplib::Response& res) {
    readFeed(core, req, res);
  });
  server.Get("/dev/bus", [&core](const httplib::Request&, httplib::Response& res) {
    replyJson(res, RenderBusStatus(core.bus().Status()));
  });
  server.Get("/dev/faults", [&core](const httplib::Request&, httplib::Response& res) {
    replyJson(res, RenderFaultSetting(core.faults().Get()));
  });
  server.Put("/dev/faults", [&core](const httplib::Request& req, httplib::Response& res) {
    putFaults(core, req, res);
  });
}

}  // namespace devcore
