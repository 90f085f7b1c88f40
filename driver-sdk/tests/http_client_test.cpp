#include "driversdk/http_client.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driversdk/sync.hpp"
#include "testkit/http_listener.hpp"
#include "testkit/net_probe.hpp"
#include "testkit/raw_listener.hpp"
#include "testkit/result_matchers.hpp"
#include "testkit/scripted_listener.hpp"

namespace driversdk {
namespace {

using ::testing::HasSubstr;
using ::testing::Optional;
using ::testing::StartsWith;
using testkit::ErrorIs;
using testkit::IsOk;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// How long a held reply waits at most before the server lets go by itself.
constexpr auto kHoldLimit = seconds(20);

// The routes these tests script on the kit's HTTP listener. Handlers that
// hold their reply wait until the test ends (or kHoldLimit), so a client
// bound must end them. Without keep-alive every reply closes its connection.
class ScriptedServer {
 public:
  explicit ScriptedServer(bool keep_alive = false)
      : http_(testkit::HttpListenerOptions{.keepAlive = keep_alive,
                                           .idleTimeout = std::chrono::seconds(1)}) {
    http_.Handle("GET", "/ok", [](const testkit::ServedRequest&, testkit::HttpResponder& res) {
      res.body = "hello";
    });
    http_.Handle("GET", "/big-error",
                 [](const testkit::ServedRequest&, testkit::HttpResponder& res) {
                   res.status = 500;
                   res.body = bigBody();
                 });
    // Reflects what arrived: a summary line, then the body.
    const auto echo = [](const testkit::ServedRequest& req, testkit::HttpResponder& res) {
      res.contentType = "application/octet-stream";
      res.body = echoLine(req.method, req.HasHeader("Expect"), req.Header("Content-Type"),
                          req.Header("X-Trace")) +
                 req.body;
    };
    http_.Handle("POST", "/echo", echo);
    http_.Handle("PUT", "/echo", echo);
    http_.Handle("DELETE", "/echo", echo);
    http_.Handle("GET", "/port",
                 [](const testkit::ServedRequest& req, testkit::HttpResponder& res) {
                   res.body = std::to_string(req.remotePort);
                 });
    http_.Handle("GET", "/hold",
                 [this](const testkit::ServedRequest&, testkit::HttpResponder& res) {
                   noteRequest();
                   waitForRelease();
                   res.body = "late";
                 });
    // Headers and the first piece of the body, then nothing until released.
    http_.Handle("GET", "/stall-body",
                 [this](const testkit::ServedRequest&, testkit::HttpResponder& res) {
                   res.WriteChunk("partial");
                   noteRequest();
                   waitForRelease();
                 });
    EXPECT_TRUE(http_.Start());
  }

  ~ScriptedServer() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    http_.Stop();
  }

  std::string url(const std::string& path) const { return http_.URL() + path; }

  // Blocks until a held handler has taken its request (and, for /stall-body,
  // sent the first piece).
  void waitForHeldRequest() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_ > 0; });
  }

  static std::string bigBody() {
    std::string body;
    for (int i = 0; body.size() < (1 << 20); ++i) body += "line " + std::to_string(i) + "\n";
    return body;
  }

  static std::string echoLine(const std::string& method, bool expect,
                              const std::string& content_type, const std::string& trace) {
    return method + " expect=" + (expect ? "yes" : "no") + " type=" + content_type +
           " trace=" + trace + "\n";
  }

 private:
  void noteRequest() {
    {
      std::lock_guard lock(mu_);
      ++held_;
    }
    cv_.notify_all();
  }
  void waitForRelease() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kHoldLimit, [&] { return released_; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
  testkit::HttpListener http_;
};

HttpRequest get(const std::string& url) { return HttpRequest{"GET", url, {}, {}}; }

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

TEST(HttpClientTest, StatusTextIsTheStatusLineAsSent) {
  struct Case {
    std::string head;  // everything before the blank line, status line first
    int code;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK", 200, "200 OK"},
      {"HTTP/1.1 299 Whatever", 299, "299 Whatever"},
      {"HTTP/1.1 404 Not Found", 404, "404 Not Found"},
      {"HTTP/1.0 503 Service  Unavailable", 503, "503 Service  Unavailable"},
      {"HTTP/1.1 418 I'm a teapot", 418, "418 I'm a teapot"},
      {"HTTP/1.1 204", 204, "204"},
      // Interim replies come first; the final status line counts.
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created", 201, "201 Created"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const bool no_body = c.code == 204;
    testkit::RawListener server(c.head + "\r\nContent-Length: " + (no_body ? "0" : "3") +
                                "\r\nConnection: close\r\n\r\n" + (no_body ? "" : "abc"));
    auto resp = HttpClient().Do(Context::Background(), get(server.URL() + "/x"));
    ASSERT_THAT(resp, IsOk());
    EXPECT_EQ(resp->statusCode, c.code);
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, no_body ? "" : "abc");
    EXPECT_FALSE(resp->bodyError.has_value());
  }
}

TEST(HttpClientTest, ErrorBodyIsReadWhole) {
  ScriptedServer server;
  auto resp = HttpClient::Shared().Do(Context::Background(), get(server.url("/big-error")));
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->statusCode, 500);
  EXPECT_EQ(resp->status, "500 Internal Server Error");
  EXPECT_EQ(resp->body, ScriptedServer::bigBody());
  EXPECT_FALSE(resp->bodyError.has_value());
}

TEST(HttpClientTest, SendsMethodHeadersAndBodyWithoutWaitingForContinue) {
  ScriptedServer server;
  // Above the 1 MiB from which curl would otherwise send "Expect: 100-continue".
  const std::string big(2 * 1024 * 1024, 'x');
  struct Case {
    std::string name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string want_type;
    std::string want_trace;
  };
  const std::vector<Case> cases = {
      {"json",
       "POST",
       {{"Content-Type", "application/json"}, {"X-Trace", "t 1"}},
       R"({"a":1})",
       "application/json",
       "t 1"},
      {"big body without content type", "POST", {}, big, "", ""},
      {"empty body", "POST", {{"Content-Type", "application/json"}}, "", "application/json", ""},
      {"put", "PUT", {{"Content-Type", "text/plain"}}, "new", "text/plain", ""},
      {"delete without body", "DELETE", {{"X-Trace", "d"}}, "", "", "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req{c.method, server.url("/echo"), c.headers, c.body};
    auto resp = HttpClient(milliseconds(5000)).Do(Context::Background(), req);
    ASSERT_THAT(resp, IsOk());
    EXPECT_EQ(resp->status, "200 OK");
    EXPECT_EQ(resp->body,
              ScriptedServer::echoLine(c.method, false, c.want_type, c.want_trace) + c.body);
    EXPECT_FALSE(resp->bodyError.has_value());
  }
}

TEST(HttpClientTest, CutOffBodyIsAReplyWithBodyError) {
  testkit::RawListener server(
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n0123456789");
  auto resp = HttpClient().Do(Context::Background(), get(server.URL() + "/cut"));
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->statusCode, 200);
  EXPECT_EQ(resp->body, "0123456789");
  EXPECT_THAT(resp->bodyError,
              Optional(ErrorIs(ErrorCode::Unknown,
                               StartsWith("Get " + quoted(server.URL() + "/cut") + ": "))));
}

// The body's room comes from its Content-Length only as far as what has
// arrived vouches for it: a stated length that lies costs at most a few
// times what was sent (not the length claimed), and a true one is taken in
// one step rather than by doubling.
TEST(HttpClientTest, ABodyGetsTheRoomItsLengthStatesOnlyAsItArrives) {
  const std::string sent(4096, 'x');
  for (const std::string length : {"1000000000000", "67108864", "18446744073709551615"}) {
    testkit::RawListener server("HTTP/1.1 200 OK\r\nContent-Length: " + length +
                                "\r\nConnection: close\r\n\r\n" + sent);
    auto resp = HttpClient().Do(Context::Background(), get(server.URL() + "/lies"));
    ASSERT_THAT(resp, IsOk()) << length;
    EXPECT_EQ(resp->body, sent) << length;
    EXPECT_THAT(resp->bodyError, Optional(ErrorIs(ErrorCode::Unknown, HasSubstr("EOF")))) << length;
    EXPECT_LT(resp->body.capacity(), std::size_t{1} << 20) << length;
  }

  const std::string body((5 << 20) + 123, 'b');
  testkit::HttpListener http;
  http.Handle("GET", "/big", [&body](const testkit::ServedRequest&, testkit::HttpResponder& res) {
    res.body = body;
  });
  ASSERT_TRUE(http.Start());
  auto resp = HttpClient().Do(Context::Background(), get(http.URL() + "/big"));
  ASSERT_THAT(resp, IsOk());
  EXPECT_TRUE(resp->body == body);
  EXPECT_FALSE(resp->bodyError.has_value());
  EXPECT_EQ(resp->body.capacity(), body.size());  // doubling would have left 8 MiB
}

TEST(HttpClientTest, RequestsThatCannotBeMadeOrGetNoReplyFail) {
  testkit::RefusingPort idle;
  const std::string refused = "http://" + idle.Address() + "/x";
  testkit::RawListener hangs_up("");

  struct Case {
    std::string url;
    std::string method;
    std::string want_in_message;
  };
  const std::vector<Case> cases = {
      {"localhost:8090/x", "GET", "Get \"localhost:8090/x\": "},
      {"ftp://x", "GET", "unsupported protocol scheme \"ftp\""},
      {"mailto:someone@example.com", "GET", "Get "},
      {"", "GET", "Get \"\": "},
      {"http://", "POST", "Post \"http://\": "},
      {"http://a b/", "GET", "invalid URL"},
      {"http://127.0.0.1:99999/", "GET", "invalid URL"},
      {"not a url at all", "GET", "invalid URL"},
      {refused, "GET", "Get " + quoted(refused) + ": "},
      {hangs_up.URL() + "/x", "GET", "Get " + quoted(hangs_up.URL() + "/x") + ": "},
      {"http://127.0.0.1:1/x", "BAD METHOD", "invalid method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto resp = HttpClient(milliseconds(5000))
                    .Do(Context::Background(), HttpRequest{c.method, c.url, {}, {}});
    EXPECT_THAT(resp, ErrorIs(ErrorCode::Unknown, HasSubstr(c.want_in_message)));
  }
}

TEST(HttpClientTest, HeadersThatWouldSplitTheRequestAreRefused) {
  ScriptedServer server;
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"X-Bad", "a\r\nInjected: 1"}, {"Bad Name", "v"}, {"", "v"}, {"X:Y", "v"}};
  for (const auto& header : bad) {
    SCOPED_TRACE(header.first);
    auto resp = HttpClient().Do(Context::Background(),
                                HttpRequest{"POST", server.url("/echo"), {header}, "x"});
    EXPECT_THAT(resp, ErrorIs(ErrorCode::Unknown, HasSubstr("invalid header field")));
  }
}

TEST(HttpClientTest, AContextAlreadyDoneSendsNothing) {
  testkit::RawListener server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  auto expired = Context::WithDeadline(Context::Background(), Clock::now() - milliseconds(1));
  auto cancelled = Context::WithCancel(Context::Background());
  cancelled.Cancel();
  struct Case {
    const Context* ctx;
    ErrorCode code;
    std::string reason;
  };
  for (const auto& c : {Case{&expired, ErrorCode::DeadlineExceeded, "context deadline exceeded"},
                        Case{&cancelled, ErrorCode::Canceled, "context canceled"}}) {
    auto resp = HttpClient().Do(*c.ctx, get(server.URL() + "/x"));
    ASSERT_THAT(resp, ErrorIs(c.code, "Get " + quoted(server.URL() + "/x") + ": " + c.reason));
    EXPECT_TRUE(resp.error().Is(c.code));
  }
}

// Which bound ends a reply that never comes: the client's limit or the
// Context's deadline, whichever is tighter.
TEST(HttpClientTest, TheTighterOfLimitAndDeadlineEndsASlowReply) {
  struct Case {
    std::string name;
    std::optional<milliseconds> limit;
    std::optional<milliseconds> deadline;
    milliseconds expected;
    bool context_error;
  };
  const std::vector<Case> cases = {
      {"limit only", milliseconds(300), std::nullopt, milliseconds(300), false},
      {"limit tighter", milliseconds(300), milliseconds(10000), milliseconds(300), false},
      {"deadline only", std::nullopt, milliseconds(300), milliseconds(300), true},
      {"deadline tighter", milliseconds(10000), milliseconds(300), milliseconds(300), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    HttpClient client(c.limit);
    auto ctx = c.deadline ? Context::WithTimeout(Context::Background(), *c.deadline)
                          : Context::WithCancel(Context::Background());
    const auto start = Clock::now();
    auto resp = client.Do(ctx, get(server.url("/hold")));
    const auto took = Clock::now() - start;
    ASSERT_FALSE(resp.has_value());
    EXPECT_GE(took, c.expected - milliseconds(5));
    EXPECT_LT(took, c.expected + seconds(3));
    const std::string prefix = "Get " + quoted(server.url("/hold")) + ": ";
    if (c.context_error) {
      EXPECT_THAT(resp, ErrorIs(ErrorCode::DeadlineExceeded, prefix + "context deadline exceeded"));
    } else {
      ASSERT_THAT(resp, ErrorIs(ErrorCode::Unknown, prefix + "client timeout of 300 ms exceeded"));
      EXPECT_FALSE(resp.error().Is(ErrorCode::DeadlineExceeded));
    }
  }
}

TEST(HttpClientTest, LimitReachedWhileReadingTheBodyKeepsThePartReadSoFar) {
  ScriptedServer server;
  auto resp =
      HttpClient(milliseconds(300)).Do(Context::Background(), get(server.url("/stall-body")));
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->status, "200 OK");
  EXPECT_EQ(resp->body, "partial");
  EXPECT_THAT(resp->bodyError, Optional(ErrorIs(ErrorCode::Unknown, HasSubstr("client timeout"))));
}

// Cancel from another thread once the server holds the request (waiting for
// the reply, or in the middle of the body).
TEST(HttpClientTest, CancelFromAnotherThreadEndsTheRequest) {
  for (const std::string path : {"/hold", "/stall-body"}) {
    SCOPED_TRACE(path);
    ScriptedServer server;
    auto ctx = Context::WithCancel(Context::Background());
    Clock::time_point cancelledAt;
    std::thread canceller([&] {
      server.waitForHeldRequest();
      cancelledAt = Clock::now();
      ctx.Cancel();
    });
    auto resp = HttpClient::Shared().Do(ctx, get(server.url(path)));
    const auto ended_at = Clock::now();
    canceller.join();
    // curl looks at the Context at least about once a second while it waits.
    EXPECT_LT(ended_at - cancelledAt, milliseconds(1500));
    const std::string want = "Get " + quoted(server.url(path)) + ": context canceled";
    if (path == "/hold") {
      EXPECT_THAT(resp, ErrorIs(ErrorCode::Canceled, want));
    } else {
      ASSERT_THAT(resp, IsOk());
      EXPECT_EQ(resp->body, "partial");
      EXPECT_THAT(resp->bodyError, Optional(ErrorIs(ErrorCode::Canceled, want)));
    }
  }
}

TEST(HttpClientTest, SequentialRequestsOnOneThreadReuseTheConnection) {
  ScriptedServer server(/*keep_alive=*/true);
  std::vector<std::string> ports;
  for (int i = 0; i < 3; ++i) {
    auto resp = HttpClient::Shared().Do(Context::Background(), get(server.url("/port")));
    ASSERT_THAT(resp, IsOk());
    ports.push_back(resp->body);
  }
  EXPECT_EQ(ports[1], ports[0]);
  EXPECT_EQ(ports[2], ports[0]);
}

TEST(HttpClientTest, ConcurrentRequestsFromSeveralThreads) {
  ScriptedServer server;
  HttpClient client(milliseconds(10000));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string body = "thread " + std::to_string(t) + " request " + std::to_string(i);
        auto ctx = Context::WithTimeout(Context::Background(), seconds(10));
        auto resp = client.Do(ctx, HttpRequest{"POST", server.url("/echo"), {}, body});
        if (!resp || resp->body != ScriptedServer::echoLine("POST", false, "", "") + body) ++wrong;
        auto ok = HttpClient::Shared().Do(Context::Background(), get(server.url("/ok")));
        if (!ok || ok->body != "hello") ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A host name is looked up as the system does it (here /etc/hosts), and
// requests made at the same time share its lookup.
TEST(HttpClientTest, AHostNameIsLookedUp) {
  ScriptedServer server;
  std::string url = server.url("/ok");
  url.replace(url.find("127.0.0.1"), 9, "localhost");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      auto ctx = Context::WithTimeout(Context::Background(), seconds(10));
      auto resp = HttpClient::Shared().Do(ctx, get(url));
      if (!resp || resp->body != "hello") ++wrong;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A caller that has what it needs ends the reading: the reply comes back at
// once with the body so far and no read error, and its connection is not
// reused. Left alone, the same reply waits for the rest until the limit.
TEST(HttpClientTest, ACallerCanEndTheReadingOfTheBody) {
  ScriptedServer server(/*keep_alive=*/true);
  const std::string url = server.url("/stall-body");
  std::vector<std::string> seen;
  const auto start = Clock::now();
  auto resp = HttpClient(milliseconds(10000))
                  .Do(Context::Background(), get(url), [&](const HttpResponse& soFar) {
                    seen.push_back(soFar.status + "|" + soFar.body);
                    return soFar.body.find("partial") != std::string::npos;
                  });
  EXPECT_LT(Clock::now() - start, seconds(5));
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->status, "200 OK");
  EXPECT_EQ(resp->body, "partial");
  EXPECT_FALSE(resp->bodyError.has_value());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "200 OK|partial");

  // The connection left mid-body is closed: the next request has another.
  auto first = HttpClient::Shared().Do(Context::Background(), get(server.url("/port")));
  ASSERT_THAT(first, IsOk());
  auto again = HttpClient::Shared().Do(Context::Background(), get(server.url("/port")));
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->body, first->body) << "kept-alive connections are still reused";

  // A caller that never has enough gets the whole body.
  int calls = 0;
  auto whole = HttpClient().Do(Context::Background(), get(server.url("/big-error")),
                               [&](const HttpResponse&) {
                                 ++calls;
                                 return false;
                               });
  ASSERT_THAT(whole, IsOk());
  EXPECT_EQ(whole->body, ScriptedServer::bigBody());
  EXPECT_GT(calls, 0);
}

// A kept-alive connection that the server closed while it was idle is
// replaced without the caller seeing an error.
TEST(HttpClientTest, AConnectionTheServerClosedIsReplaced) {
  std::string first_port;
  {
    ScriptedServer server(/*keep_alive=*/true);
    const std::string url = server.url("/port");
    auto a = HttpClient::Shared().Do(Context::Background(), get(url));
    ASSERT_THAT(a, IsOk());
    first_port = a->body;
    // The server lets idle connections go after 1 s.
    std::this_thread::sleep_for(milliseconds(1500));
    auto b = HttpClient::Shared().Do(Context::Background(), get(url));
    ASSERT_THAT(b, IsOk());
    EXPECT_EQ(b->status, "200 OK");
    EXPECT_NE(b->body, first_port);
  }
}

// A kept connection that turns stale while its thread idles in a wait on a
// StopSignal (its server sends bytes nobody asked for, or closes it) is
// dropped by that wait, and the next request, one that must not go twice,
// goes over a new connection and gets its own reply. A request that only
// reads, sent at once on a connection closed right after its reply, goes
// again over a new one.
TEST(HttpClientTest, AKeptConnectionThatTurnsStaleWhileIdleCarriesNoRequest) {
  using testkit::ScriptedListener;
  struct Case {
    const char* name;
    bool serverCloses;  // else it sends an unasked reply 20 ms after the first
    bool idles;         // waits on a StopSignal before the next request
    const char* method;
  };
  const Case cases[] = {
      {"unasked reply while waiting", false, true, "POST"},
      {"closed while waiting", true, true, "POST"},
      {"closed, asked again at once", true, false, "GET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedListener server([&](const ScriptedListener::Request& req) {
      if (req.connection > 0) return ScriptedListener::Ok("second");
      ScriptedListener::Answer first = ScriptedListener::Ok("first");
      first.close = c.serverCloses;
      if (!c.serverCloses) {
        first.unasked = ScriptedListener::Ok("stale").reply;
        first.unaskedAfter = milliseconds(20);
      }
      return first;
    });
    auto first = HttpClient::Shared().Do(Context::Background(), get(server.URL() + "/a"));
    ASSERT_THAT(first, IsOk());
    EXPECT_EQ(first->body, "first");

    if (c.idles) {
      StopSignal stop;
      if (c.serverCloses) {
        ASSERT_TRUE(server.WaitForClosed(1, seconds(10)));
        EXPECT_FALSE(stop.WaitUntil(Clock::now() + milliseconds(50)));
      } else {
        // Only the wait's watch can close the connection while the client
        // idles: the client hangs up once the unasked bytes arrive.
        const auto limit = Clock::now() + seconds(10);
        while (!server.WaitForClosed(1, milliseconds(0)) && Clock::now() < limit) {
          EXPECT_FALSE(stop.WaitUntil(Clock::now() + milliseconds(20)));
        }
        EXPECT_TRUE(server.WaitForClosed(1, milliseconds(0)))
            << "the wait did not drop the connection";
      }
    }
    HttpRequest next{c.method, server.URL() + "/b", {}, {}};
    auto second = HttpClient::Shared().Do(Context::Background(), next);
    ASSERT_THAT(second, IsOk());
    EXPECT_EQ(second->body, "second");
    const auto requests = server.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().connection, 1);
  }
}

TEST(HttpClientTest, SharedClientHasNoLimit) {
  EXPECT_FALSE(HttpClient::Shared().OverallLimit().has_value());
  EXPECT_EQ(&HttpClient::Shared(), &HttpClient::Shared());
}

}  // namespace
}  // namespace driversdk
