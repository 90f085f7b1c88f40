// A trust store that failed to load (SSL_CERT_FILE names a missing file) is
// loaded again by a later request, once the retry interval has passed, so
// that fixing the file needs no restart. A program of its own: the store is
// the process's. The interval is shortened for the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "driversdk/http_client.hpp"
#include "http_tls.hpp"
#include "testkit/http_listener.hpp"
#include "testkit/result_matchers.hpp"
#include "testkit/tls.hpp"

namespace driversdk {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using testkit::ErrorIs;
using testkit::IsOk;

Result<HttpResponse> Get(const std::string& url) {
  auto ctx = Context::WithTimeout(Context::Background(), milliseconds(5000));
  return HttpClient::Shared().Do(ctx, HttpRequest{.url = url});
}

TEST(TlsTrust, AStoreThatFailedToLoadIsLoadedAgainAfterTheRetryInterval) {
  constexpr auto kRetryAfter = milliseconds(1000);
  http_detail::SetTrustRetryAfter(kRetryAfter);
  auto pki = testkit::TestPki::Create();
  ASSERT_THAT(pki, IsOk());
  auto cert = (*pki)->Issue("localhost", {.dnsNames = {"localhost"}});
  ASSERT_THAT(cert, IsOk());
  testkit::HttpListener http;
  http.Handle("GET", "/ok", [](const testkit::ServedRequest&, testkit::HttpResponder& res) {
    res.body = "hello";
  });
  ASSERT_TRUE(http.Start());
  testkit::TlsFront front(http.Port(), *cert);
  ASSERT_TRUE(front.Start());
  const std::string url = "https://localhost:" + std::to_string(front.Port()) + "/ok";

  const std::string missing = (*pki)->Folder() + "/missing.pem";
  ::setenv("SSL_CERT_FILE", missing.c_str(), 1);
  const auto failedAt = Clock::now();
  const auto failure = ErrorIs(ErrorCode::Unknown, HasSubstr("tls: cannot load certificates from " +
                                                             missing + " (SSL_CERT_FILE): "));
  EXPECT_THAT(Get(url), failure);

  // Fixed: the next request, well inside the interval, still has the store
  // that failed; a request after it loads the fixed one.
  ::setenv("SSL_CERT_FILE", (*pki)->CaFile().c_str(), 1);
  EXPECT_THAT(Get(url), failure);
  EXPECT_LT(Clock::now() - failedAt, kRetryAfter) << "the machine was too slow to tell";
  Result<HttpResponse> got = Get(url);
  while (!got && Clock::now() - failedAt < milliseconds(20'000)) {
    EXPECT_THAT(got, failure);
    std::this_thread::sleep_for(milliseconds(50));  // the pace of the tries, not a wait for them
    got = Get(url);
  }
  EXPECT_GE(Clock::now() - failedAt, kRetryAfter);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->body, "hello");
}

}  // namespace
}  // namespace driversdk
