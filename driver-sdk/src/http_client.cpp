#include "driversdk/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <string_view>

#include "driversdk/text.hpp"

namespace driversdk {
namespace {

using std::chrono::milliseconds;

// ---- curl resources ---------------------------------------------------------

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// curl's global state is set up once, on first use; curl 7.84 and later make
// that call thread-safe, so no thread needs to run before the others.
bool curlReady() {
  static std::once_flag once;
  static CURLcode rc = CURLE_FAILED_INIT;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return rc == CURLE_OK;
}

// One easy handle per thread: its connection cache keeps the thread's
// keep-alive connections for the next request, and no handle (nor cache) is
// ever touched by two threads.
CURL* threadHandle() {
  thread_local std::unique_ptr<CURL, EasyDeleter> handle;
  if (!handle) {
    handle.reset(curl_easy_init());
  } else {
    curl_easy_reset(handle.get());
  }
  return handle.get();
}

// ---- error texts ------------------------------------------------------------

// "Get", "Post": the method as it leads an error message.
std::string displayMethod(std::string_view method) {
  std::string out(method.empty() ? "GET" : method);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (i == 0 && c >= 'a' && c <= 'z') out[i] = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// `Get "http://host/path": ` — every error names the request it belongs to.
std::string errorPrefix(const HttpRequest& req) {
  return displayMethod(req.method) + " " + Quote(req.url) + ": ";
}

Error requestError(const HttpRequest& req, std::string_view reason) {
  return Error(errorPrefix(req) + std::string(reason));
}

// Which bound was handed to curl as its timeout.
enum class Bound { None, Client, Context };

Error mapCurlError(CURLcode rc, const char* errbuf, const HttpRequest& req, const Context& ctx,
                   Bound bound, milliseconds client_limit) {
  // A Context that ended explains the failure better than curl can (an abort
  // from the progress callback, a timeout that was the Context's deadline).
  if (auto err = ctx.Err()) return Error::Wrap(errorPrefix(req), *err);
  if (rc == CURLE_OPERATION_TIMEDOUT && bound == Bound::Context) {
    return Error::Wrap(errorPrefix(req),
                       Error("context deadline exceeded", ErrorCode::DeadlineExceeded));
  }
  if (rc == CURLE_OPERATION_TIMEDOUT && bound == Bound::Client) {
    return requestError(req, "client timeout of " + std::to_string(client_limit.count()) +
                                 " ms exceeded");
  }
  std::string detail = (errbuf != nullptr && errbuf[0] != '\0') ? errbuf : curl_easy_strerror(rc);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  return requestError(req, detail);
}

// ---- request checks ---------------------------------------------------------

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

bool equalsAsciiFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool hasHeader(const HttpRequest& req, std::string_view name) {
  return std::any_of(req.headers.begin(), req.headers.end(),
                     [&](const auto& h) { return equalsAsciiFold(h.first, name); });
}

// Parses the URL without guessing a scheme: "localhost:8090/x" and "ftp://x"
// are refused here, before anything is sent.
Result<UrlHandle> parseUrl(const HttpRequest& req) {
  UrlHandle url(curl_url());
  if (!url) return Fail(requestError(req, "out of memory"));
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, req.url.c_str(), 0); rc != CURLUE_OK) {
    return Fail(requestError(req, std::string("invalid URL: ") + curl_url_strerror(rc)));
  }
  char* scheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
    return Fail(requestError(req, "invalid URL: no scheme"));
  }
  const std::string s(scheme);
  curl_free(scheme);
  if (s != "http" && s != "https") {
    return Fail(requestError(req, "unsupported protocol scheme " + Quote(s)));
  }
  return url;
}

// Header lines as curl takes them. A field that could split the request
// (a line break in a value, a malformed name) is refused rather than sent.
Result<HeaderList> buildHeaders(const HttpRequest& req, bool sends_body) {
  HeaderList list;
  auto add = [&](const std::string& line) {
    // curl appends in place: the head only changes from empty to the first node.
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (head == nullptr) return false;
    if (!list) list.reset(head);
    return true;
  };
  for (const auto& [name, value] : req.headers) {
    if (!isToken(name)) return Fail(requestError(req, "invalid header field name " + Quote(name)));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Fail(requestError(req, "invalid header field value for " + Quote(name)));
    }
    // curl drops "Name:" with nothing after it; "Name;" sends an empty value.
    if (!add(value.empty() ? name + ";" : name + ": " + value)) {
      return Fail(requestError(req, "out of memory"));
    }
  }
  // Without this, curl holds a POST body back for up to a second waiting for
  // "100 Continue".
  if (!hasHeader(req, "Expect") && !add("Expect:")) return Fail(requestError(req, "out of memory"));
  // curl would label a body as a form; the request's own headers decide.
  if (sends_body && !hasHeader(req, "Content-Type") && !add("Content-Type:")) {
    return Fail(requestError(req, "out of memory"));
  }
  return list;
}

// ---- the exchange -----------------------------------------------------------

struct Exchange {
  const Context* ctx = nullptr;
  HttpResponse response;
  // The final status line and the blank line after its headers arrived:
  // from then on a failure is a cut-off body, not a missing reply.
  bool headers_complete = false;
};

size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line (the final one follows any 1xx interim replies).
    std::string_view status = line.substr(std::min(line.find(' '), line.size()));
    if (!status.empty()) status.remove_prefix(1);
    while (!status.empty() && (status.back() == '\n' || status.back() == '\r')) {
      status.remove_suffix(1);
    }
    ex->response.status.assign(status);
    int code = 0;
    for (std::size_t i = 0; i < 3 && i < status.size() && status[i] >= '0' && status[i] <= '9';
         ++i) {
      code = code * 10 + (status[i] - '0');
    }
    ex->response.status_code = code;
    ex->headers_complete = false;
  } else if ((line == "\r\n" || line == "\n") && ex->response.status_code >= 200) {
    ex->headers_complete = true;
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  ex->response.body.append(data, size * count);
  return size * count;
}

// curl calls this often while data moves and about once a second while it
// waits, which bounds how long a cancelled request lingers.
int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Exchange*>(userdata)->ctx->Done() ? 1 : 0;
}

}  // namespace

HttpClient::HttpClient(std::optional<std::chrono::milliseconds> overall_limit)
    : overall_limit_(overall_limit) {}

HttpClient& HttpClient::Shared() {
  static HttpClient shared;
  return shared;
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) const {
  if (auto err = ctx.Err()) return Fail(Error::Wrap(errorPrefix(req), *err));

  const std::string method = req.method.empty() ? "GET" : req.method;
  if (!isToken(method)) return Fail(requestError(req, "invalid method " + Quote(method)));
  auto url = parseUrl(req);
  if (!url) return Fail(url.error());
  const bool head = method == "HEAD";
  const bool sends_body = !head && (method == "POST" || !req.body.empty());
  auto headers = buildHeaders(req, sends_body);
  if (!headers) return Fail(headers.error());

  // The tighter of the client's limit and the Context's remaining time.
  Bound bound = Bound::None;
  milliseconds timeout{0};
  const milliseconds client_limit = overall_limit_.value_or(milliseconds(0));
  if (client_limit > milliseconds(0)) {
    bound = Bound::Client;
    timeout = client_limit;
  }
  if (auto left = ctx.Remaining()) {
    // Rounded up so that curl gives up no earlier than the deadline.
    const auto ms = std::chrono::ceil<milliseconds>(*left);
    if (ms <= milliseconds(0)) {
      return Fail(Error::Wrap(errorPrefix(req),
                              ctx.Err().value_or(Error("context deadline exceeded",
                                                       ErrorCode::DeadlineExceeded))));
    }
    if (bound == Bound::None || ms < timeout) {
      bound = Bound::Context;
      timeout = ms;
    }
  }

  if (!curlReady()) return Fail(requestError(req, "curl could not be initialised"));
  CURL* h = threadHandle();
  if (h == nullptr) return Fail(requestError(req, "curl could not be initialised"));

  Exchange ex;
  ex.ctx = &ctx;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_CURLU, url->get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
  if (head) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (bound != Bound::None) {
    const long ms = static_cast<long>(std::min<milliseconds::rep>(timeout.count(), LONG_MAX));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);

  const CURLcode rc = curl_easy_perform(h);

  // The handle outlives this call; nothing of this request may stay in it.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_CURLU, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

  if (rc == CURLE_OK || ex.headers_complete) {
    long code = 0;
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code > 0) {
      ex.response.status_code = static_cast<int>(code);
    }
    if (rc != CURLE_OK) {
      ex.response.body_error = mapCurlError(rc, errbuf, req, ctx, bound, client_limit);
    }
    return std::move(ex.response);
  }
  return Fail(mapCurlError(rc, errbuf, req, ctx, bound, client_limit));
}

}  // namespace driversdk
