// The HTTP client over TLS, against the test kit's TLS front with
// certificates made for the run. SSL_CERT_FILE names the test CA before the
// program's first https request, as an owner with a private CA would set it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "driversdk/http_client.hpp"
#include "testkit/http_listener.hpp"
#include "testkit/net_probe.hpp"
#include "testkit/net_relay.hpp"
#include "testkit/raw_listener.hpp"
#include "testkit/result_matchers.hpp"
#include "testkit/scripted_listener.hpp"
#include "testkit/tls.hpp"

namespace driversdk {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Optional;
using ::testing::StartsWith;
using testkit::CertFiles;
using testkit::CertSpec;
using testkit::ErrorIs;
using testkit::IsOk;

testkit::TestPki* pki = nullptr;

class PkiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto made = testkit::TestPki::Create();
    ASSERT_THAT(made, IsOk());
    owned_ = std::move(*made);
    pki = owned_.get();
    ::setenv("SSL_CERT_FILE", pki->CaFile().c_str(), 1);
  }
  void TearDown() override {
    pki = nullptr;
    owned_.reset();
  }

 private:
  std::unique_ptr<testkit::TestPki> owned_;
};
const auto* const kPkiEnvironment = ::testing::AddGlobalTestEnvironment(new PkiEnvironment);

CertFiles Issue(const std::string& name, const CertSpec& spec) {
  auto files = pki->Issue(name, spec);
  EXPECT_THAT(files, IsOk());
  return files ? *files : CertFiles{};
}

// A loopback HTTP server behind a TLS front that shows `cert`.
struct TlsServer {
  explicit TlsServer(const CertFiles& cert) {
    http.Handle("GET", "/ok", [](const testkit::ServedRequest&, testkit::HttpResponder& res) {
      res.body = "hello";
    });
    http.Handle("POST", "/echo",
                [](const testkit::ServedRequest& req, testkit::HttpResponder& res) {
                  res.body = "got " + req.body;
                });
    EXPECT_TRUE(http.Start());
    front = std::make_unique<testkit::TlsFront>(http.Port(), cert);
    EXPECT_TRUE(front->Start());
  }
  std::string Url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(front->Port()) + path;
  }
  testkit::HttpListener http;
  std::unique_ptr<testkit::TlsFront> front;
};

Result<HttpResponse> Get(const std::string& url, milliseconds deadline = milliseconds(5000)) {
  auto ctx = Context::WithTimeout(Context::Background(), deadline);
  return HttpClient::Shared().Do(ctx, HttpRequest{.url = url});
}

TEST(TlsClient, TrustedServerAnswersOverOneKeptConnectionWithSni) {
  TlsServer server(Issue("localhost", {.dnsNames = {"localhost"}}));

  for (int i = 0; i < 3; ++i) {
    auto got = Get(server.Url("localhost", "/ok"));
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->status, "200 OK");
    EXPECT_EQ(got->body, "hello");
  }
  auto ctx = Context::WithTimeout(Context::Background(), milliseconds(5000));
  auto posted = HttpClient::Shared().Do(
      ctx, HttpRequest{.method = "POST", .url = server.Url("localhost", "/echo"), .body = "{}"});
  ASSERT_THAT(posted, IsOk());
  EXPECT_EQ(posted->body, "got {}");

  EXPECT_EQ(server.front->Connections(), 1);
  EXPECT_EQ(server.front->ServerNames(), std::vector<std::string>{"localhost"});
}

TEST(TlsClient, HttpAndHttpsNeverShareAConnection) {
  TlsServer server(Issue("localhost", {.dnsNames = {"localhost"}}));
  ASSERT_TRUE(Get(server.Url("localhost", "/ok")));

  // Plain HTTP to the TLS port: a new connection, which the front cannot
  // read, never the kept TLS one.
  const auto plain = "http://localhost:" + std::to_string(server.front->Port()) + "/ok";
  auto got = Get(plain, milliseconds(1000));
  EXPECT_FALSE(got && got->body == "hello");
  EXPECT_EQ(server.front->Connections(), 2);
}

TEST(TlsClient, AddressLiteralIsCheckedAgainstIpNamesAndSendsNoSni) {
  TlsServer server(Issue("ip", {.ipAddresses = {"127.0.0.1"}}));
  auto got = Get(server.Url("127.0.0.1", "/ok"));
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->body, "hello");
  EXPECT_EQ(server.front->ServerNames(), std::vector<std::string>{""});
}

TEST(TlsClient, NameWithATrailingDotIsSentAndCheckedWithoutIt) {
  // "localhost." is dialled as written (the resolver takes it as the fully
  // qualified name); SNI and the name check drop the dot.
  TlsServer server(Issue("dotted", {.dnsNames = {"localhost"}}));
  auto got = Get(server.Url("localhost.", "/ok"));
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->body, "hello");
  EXPECT_EQ(server.front->ServerNames(), std::vector<std::string>{"localhost"});

  TlsServer other(Issue("dotted-other", {.dnsNames = {"core.example"}}));
  EXPECT_THAT(Get(other.Url("localhost.", "/ok")),
              ErrorIs(ErrorCode::Unknown, HasSubstr("tls: failed to verify certificate: x509: "
                                                    "certificate is valid for core.example, not "
                                                    "localhost")));
}

TEST(TlsClient, EveryFormOfAnAddressIsDialledAndVerifiedAsThatAddress) {
  // getaddrinfo reads each of these as 127.0.0.1, and so does the dial.
  TlsServer server(Issue("ip-forms", {.ipAddresses = {"127.0.0.1"}}));
  for (const char* host : {"127.0.0.1", "127.1", "127.0.0.01", "0x7f.0.0.1", "2130706433"}) {
    SCOPED_TRACE(host);
    auto got = Get(server.Url(host, "/ok"));
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->body, "hello");
  }
  // Five forms, five connections, and no name sent as SNI on any of them.
  EXPECT_EQ(server.front->ServerNames(), std::vector<std::string>(5, ""));
}

TEST(TlsClient, CertificatesItCannotTrustFailEveryRequestWithTheReason) {
  const std::string verify = "tls: failed to verify certificate: x509: ";
  struct Case {
    const char* name;
    CertSpec spec;
    std::string host;
    std::string reason;
  };
  const Case cases[] = {
      {"other-name",
       {.dnsNames = {"other.example", "core.example"}},
       "localhost",
       verify + "certificate is valid for other.example, core.example, not localhost"},
      {"expired",
       {.dnsNames = {"localhost"},
        .validFrom = std::chrono::hours(-48),
        .validUntil = std::chrono::hours(-24)},
       "localhost",
       verify + "certificate has expired: valid until 20"},
      {"self-signed",
       {.dnsNames = {"localhost"}, .selfSigned = true},
       "localhost",
       verify + "certificate signed by unknown authority (self-signed certificate)"},
      {"name-for-an-address",
       {.dnsNames = {"localhost"}},
       "127.0.0.1",
       verify + "certificate is valid for localhost, not 127.0.0.1"},
      {"name-only-in-the-common-name",
       {.commonName = "localhost"},
       "localhost",
       verify + "certificate names no subjectAltName, only the common name localhost, which is "
                "not used to match names; issue it again with subjectAltName DNS:localhost"},
      {"address-only-in-the-common-name",
       {.commonName = "127.0.0.1"},
       "127.0.0.1",
       verify + "certificate names no subjectAltName, only the common name 127.0.0.1, which is "
                "not used to match names; issue it again with subjectAltName IP:127.0.0.1"},
      {"an-address-written-as-a-name",
       {.dnsNames = {"127.1"}},
       "127.1",
       verify + "certificate is valid for 127.1, not 127.0.0.1 (127.1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(Issue(c.name, c.spec));
    const std::string url = server.Url(c.host, "/ok");
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto got = Get(url);
      EXPECT_THAT(got, ErrorIs(ErrorCode::Unknown, StartsWith("Get \"" + url + "\": " + c.reason)));
    }
    EXPECT_EQ(server.front->Connections(), 2);  // nothing of a refused peer is kept
    EXPECT_TRUE(server.front->ServerNames().empty());
  }
}

TEST(TlsClient, SilentHandshakeEndsAtTheDeadlineAndACancelEndsItAtOnce) {
  testkit::SilentListener silent;
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.Port()) + "/v1/devices";

  const auto start = Clock::now();
  auto got = Get(url, milliseconds(750));
  const auto took = Clock::now() - start;
  EXPECT_THAT(
      got, ErrorIs(ErrorCode::DeadlineExceeded, "Get \"" + url + "\": context deadline exceeded"));
  EXPECT_GE(took, milliseconds(740));
  EXPECT_LT(took, milliseconds(3000));

  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    silent.WaitForConnection(milliseconds(5000));
    ctx.Cancel();
  });
  const auto cancelStart = Clock::now();
  auto cancelled = HttpClient::Shared().Do(ctx, HttpRequest{.url = url});
  canceller.join();
  EXPECT_THAT(cancelled, ErrorIs(ErrorCode::Canceled));
  EXPECT_LT(Clock::now() - cancelStart, milliseconds(4000));
}

TEST(TlsClient, StatusTextAsSentAndACutOffBodyWithItsError) {
  // A backend that answers every connection with the reply and closes it.
  testkit::RawListener backend("HTTP/1.1 418 I'm a teapot\r\nContent-Length: 10\r\n\r\nabc");
  testkit::TlsFront front(backend.Port(), Issue("localhost", {.dnsNames = {"localhost"}}));
  ASSERT_TRUE(front.Start());

  auto got = Get("https://localhost:" + std::to_string(front.Port()) + "/teapot");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->statusCode, 418);
  EXPECT_EQ(got->status, "418 I'm a teapot");
  EXPECT_EQ(got->body, "abc");
  EXPECT_THAT(got->bodyError, Optional(ErrorIs(ErrorCode::Unknown, HasSubstr("unexpected EOF"))));
}

// CPU time this thread has used.
Clock::duration ThreadCpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A TLS server reached through the relay, over a connection this thread
// already keeps (its handshake went in clear weather).
struct RelayedTlsServer {
  RelayedTlsServer() : server(Issue("relayed", {.dnsNames = {"localhost"}})) {
    auto started = testkit::NetRelay::Start(static_cast<std::uint16_t>(server.front->Port()));
    EXPECT_THAT(started, IsOk());
    if (started) relay = std::move(*started);
    url = "https://localhost:" + std::to_string(relay ? relay->Port() : 0) + "/ok";
    EXPECT_THAT(Get(url), IsOk());
  }
  TlsServer server;
  std::unique_ptr<testkit::NetRelay> relay;
  std::string url;
};

TEST(TlsClient, ReplyCutInsideARecordIsWaitedForOnTheSocketNotSpunFor) {
  constexpr auto kPause = milliseconds(300);
  struct Case {
    const char* name;
    std::size_t splitAt;
  };
  const Case cases[] = {{"inside the record header", 3}, {"inside the record body", 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayedTlsServer s;
    ASSERT_TRUE(s.relay);
    s.relay->SetWeather({}, {.splitAt = c.splitAt, .splitPause = kPause});

    const auto cpuBefore = ThreadCpu();
    const auto start = Clock::now();
    auto got = Get(s.url, milliseconds(10'000));
    const auto took = Clock::now() - start;
    const auto cpu = ThreadCpu() - cpuBefore;
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->body, "hello");
    EXPECT_GE(s.relay->Splits(), 1);
    EXPECT_GE(took, kPause);
    // Waiting on the socket costs next to nothing; reading again and again
    // until the rest comes costs the whole pause.
    EXPECT_LT(cpu, milliseconds(50)) << "over a pause of " << kPause.count() << " ms";
    EXPECT_EQ(s.server.front->Connections(), 1);
  }
}

TEST(TlsClient, CancelAndDeadlineEndAReadWaitingForTheRestOfARecord) {
  struct Case {
    const char* name;
    bool cancel;
    ErrorCode code;
  };
  const Case cases[] = {{"cancel", true, ErrorCode::Canceled},
                        {"deadline", false, ErrorCode::DeadlineExceeded}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayedTlsServer s;
    ASSERT_TRUE(s.relay);
    // The rest of the record would come long after the test's limits.
    s.relay->SetWeather({}, {.splitAt = 20, .splitPause = milliseconds(20'000)});

    const auto limit = c.cancel ? milliseconds(30'000) : milliseconds(1'000);
    auto ctx = Context::WithTimeout(Context::Background(), limit);
    Clock::time_point cancelledAt = Clock::now();
    std::thread canceller([&] {
      if (!c.cancel) return;
      EXPECT_TRUE(s.relay->WaitForSplits(1, milliseconds(10'000)));
      // The first part is on its way to the client; the cancel comes well
      // inside the pause, once the client has had time to read that part
      // and is waiting for the rest (the result does not depend on it: a
      // cancel that came sooner must end the read at once too).
      std::this_thread::sleep_for(milliseconds(200));
      cancelledAt = Clock::now();
      ctx.Cancel();
    });
    const auto start = Clock::now();
    auto got = HttpClient::Shared().Do(ctx, HttpRequest{.url = s.url});
    const auto end = Clock::now();
    canceller.join();
    EXPECT_THAT(got, ErrorIs(c.code));
    EXPECT_LT(end - (c.cancel ? cancelledAt : start), milliseconds(5'000));
  }
}

TEST(TlsClient, FloodOfPostHandshakeMessagesEndsAReadAtItsDeadlineOrCancel) {
  // The front makes messages for half a second, then sends them faster than
  // the client takes them in: without its own checks, the read would go on
  // for seconds past the deadline or the cancel. With them, it ends within
  // one socket read's worth of records.
  using Flood = testkit::TlsFront::Flood;
  constexpr auto kHeadStart = milliseconds(500);
  constexpr auto kEndsAfter = milliseconds(1'000);
  struct Case {
    const char* name;
    Flood flood;
    bool cancel;
  };
  const Case cases[] = {{"key updates, deadline", Flood::kKeyUpdates, false},
                        {"key updates, cancel", Flood::kKeyUpdates, true},
                        {"session tickets, deadline", Flood::kSessionTickets, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::HttpListener http;
    ASSERT_TRUE(http.Start());
    testkit::TlsFront front(http.Port(), Issue("flood", {.dnsNames = {"localhost"}}));
    front.SetFlood(c.flood, kHeadStart);
    ASSERT_TRUE(front.Start());
    const std::string url = "https://localhost:" + std::to_string(front.Port()) + "/ok";

    auto ctx =
        Context::WithTimeout(Context::Background(), c.cancel ? milliseconds(30'000) : kEndsAfter);
    const auto start = Clock::now();
    std::thread canceller([&] {
      if (!c.cancel) return;
      std::this_thread::sleep_until(start + kEndsAfter);
      ctx.Cancel();
    });
    auto got = HttpClient::Shared().Do(ctx, HttpRequest{.url = url});
    const auto late = Clock::now() - (start + kEndsAfter);
    canceller.join();
    EXPECT_THAT(got, ErrorIs(c.cancel ? ErrorCode::Canceled : ErrorCode::DeadlineExceeded));
    EXPECT_LT(late, milliseconds(500));
    std::printf("%s: the read ended %lld ms after its %s\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<milliseconds>(late).count()),
                c.cancel ? "cancel" : "deadline");
  }
}

TEST(TlsClient, KeptConnectionHoldingAReplyNobodyAskedForIsNeverReused) {
  // The first request on the first connection is answered twice in one TCP
  // write (over TLS, in two records): its own reply, and one nobody asked
  // for. Every later request gets a fresh reply.
  using testkit::ScriptedListener;
  const std::string own = ScriptedListener::Ok("{\"value\":40}").reply.value();
  const std::string stale = ScriptedListener::Ok("{\"value\":99}").reply.value();
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    ScriptedListener backend([&](const ScriptedListener::Request& req) {
      if (req.connection == 0) return ScriptedListener::Answer{own + stale, false};
      return ScriptedListener::Ok("{\"value\":41}");
    });
    const int backendPort = backend.Port();
    testkit::TlsFront front(backendPort, Issue("stale", {.dnsNames = {"localhost"}}));
    front.SetRecordSize(own.size());
    ASSERT_TRUE(front.Start());
    const std::string url =
        tls ? "https://localhost:" + std::to_string(front.Port()) + "/v" : backend.URL() + "/v";

    auto first = Get(url);
    ASSERT_THAT(first, IsOk());
    EXPECT_EQ(first->body, "{\"value\":40}");
    auto next = Get(url);
    ASSERT_THAT(next, IsOk());
    EXPECT_EQ(next->body, "{\"value\":41}");
    const auto requests = backend.Requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[1].connection, 1);
  }
}

// A fresh connection over a link that delivers every write of the server
// in two parts 300 ms apart: the server's handshake flight, the session
// tickets it sends after the handshake and the reply cost at least 900 ms, so
// a request with a short deadline ends while the handshake (200 ms) or the
// wait for the tickets and the reply (a light's 750 ms lookup) is under way.
// The connection goes on without it, and the next request of the thread,
// within a few seconds, is served over it: the server sees one connection.
TEST(TlsClient, AConnectionItsRequestGaveUpOnServesTheNextRequest) {
  for (const milliseconds first : {milliseconds(200), milliseconds(750)}) {
    SCOPED_TRACE("first deadline " + std::to_string(first.count()) + " ms");
    TlsServer server(Issue("slow-link", {.dnsNames = {"localhost"}}));
    auto relay = testkit::NetRelay::Start(static_cast<std::uint16_t>(server.front->Port()));
    ASSERT_THAT(relay, IsOk());
    (*relay)->SetWeather({}, {.splitAt = 1, .splitPause = milliseconds(300)});
    const std::string url = "https://localhost:" + std::to_string((*relay)->Port()) + "/ok";

    auto gaveUp = Get(url, first);
    if (first < milliseconds(300)) {
      EXPECT_THAT(gaveUp, ErrorIs(ErrorCode::DeadlineExceeded));
    }  // else it may, rarely, have been fast enough (the tickets and the reply in one read)
    auto next = Get(url, milliseconds(5000));
    ASSERT_THAT(next, IsOk());
    EXPECT_EQ(next->body, "hello");
    EXPECT_EQ((*relay)->Connections(), 1);
    EXPECT_EQ(server.front->Connections(), 1);
  }
}

// A reply that comes after its request's deadline is read to its end by the
// finisher and dropped: the next request over that connection gets its own
// reply, never the late one. A late reply followed by bytes nobody asked for
// leaves the connection unusable: the next request goes over a new one.
TEST(TlsClient, ALateReplyIsDroppedBeforeTheConnectionIsUsedAgain) {
  using testkit::ScriptedListener;
  const std::string late = ScriptedListener::Ok("{\"value\":40}").reply.value();
  const std::string unasked = ScriptedListener::Ok("{\"value\":99}").reply.value();
  struct Case {
    const char* name;
    bool tls;
    bool extra;  // bytes nobody asked for after the late reply
  };
  const Case cases[] = {{"http", false, false},
                        {"https", true, false},
                        {"http, then unasked bytes", false, true},
                        {"https, then unasked bytes", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    ScriptedListener backend([&](const ScriptedListener::Request& req) {
      if (req.target != "/late") return ScriptedListener::Ok("{\"value\":41}");
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
      return ScriptedListener::Answer{c.extra ? late + unasked : late, false};
    });
    const int backendPort = backend.Port();
    testkit::TlsFront front(backendPort, Issue("late", {.dnsNames = {"localhost"}}));
    ASSERT_TRUE(front.Start());
    const std::string base =
        c.tls ? "https://localhost:" + std::to_string(front.Port()) : backend.URL();

    EXPECT_THAT(Get(base + "/late", milliseconds(300)), ErrorIs(ErrorCode::DeadlineExceeded));
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    auto next = Get(base + "/v", milliseconds(5000));
    ASSERT_THAT(next, IsOk());
    EXPECT_EQ(next->body, "{\"value\":41}");
    const auto requests = backend.Requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[1].connection, c.extra ? 1 : 0);
  }
}

}  // namespace
}  // namespace driversdk
