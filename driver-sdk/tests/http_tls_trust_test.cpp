// The process's trust store is made anew without a restart: after it failed
// to load (SSL_CERT_FILE names a missing file), once the interval has
// passed; and after a verification failed for want of an authority that the
// owner has since renewed, at once when the trust file or directory changed
// and otherwise once the interval has passed. A program of its own: the
// store is the process's. The interval is shortened for the tests, and
// setting it drops the store, so each test starts with a fresh one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "driversdk/http_client.hpp"
#include "http_tls.hpp"
#include "testkit/http_listener.hpp"
#include "testkit/result_matchers.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/tls.hpp"

namespace driversdk {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using testkit::ErrorIs;
using testkit::IsOk;
using CaKey = testkit::TestPki::CaKey;

constexpr auto kRemakeAfter = milliseconds(1000);
const std::string kVerify = "tls: failed to verify certificate: x509: ";

Result<HttpResponse> Get(const std::string& url) {
  auto ctx = Context::WithTimeout(Context::Background(), milliseconds(5000));
  return HttpClient::Shared().Do(ctx, HttpRequest{.url = url});
}

long long Ms(Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

// A loopback HTTP server behind a TLS front that shows a certificate for
// localhost issued by `pki` as it is now.
struct TlsServer {
  TlsServer(testkit::TestPki& pki, const std::string& name) {
    auto cert = pki.Issue(name, {.dnsNames = {"localhost"}});
    EXPECT_THAT(cert, IsOk());
    http.Handle("GET", "/ok", [](const testkit::ServedRequest&, testkit::HttpResponder& res) {
      res.body = "hello";
    });
    EXPECT_TRUE(http.Start());
    front = std::make_unique<testkit::TlsFront>(http.Port(), cert ? *cert : testkit::CertFiles{});
    EXPECT_TRUE(front->Start());
    url = "https://localhost:" + std::to_string(front->Port()) + "/ok";
  }
  testkit::HttpListener http;
  std::unique_ptr<testkit::TlsFront> front;
  std::string url;
};

// Requests `url` every 50 ms until one succeeds (for at most 20 s); every
// failure before it must match `failure`.
struct FirstSuccess {
  Clock::time_point at;
  int failures = 0;
};
FirstSuccess RequestUntilOk(const std::string& url,
                            const ::testing::Matcher<Result<HttpResponse>>& failure) {
  const auto start = Clock::now();
  FirstSuccess first;
  for (Result<HttpResponse> got = Get(url);; got = Get(url)) {
    if (got) {
      EXPECT_EQ(got->body, "hello");
      first.at = Clock::now();
      return first;
    }
    EXPECT_THAT(got, failure);
    ++first.failures;
    if (Clock::now() - start > milliseconds(20'000)) {
      ADD_FAILURE() << "no request succeeded in 20 s";
      first.at = Clock::now();
      return first;
    }
    std::this_thread::sleep_for(milliseconds(50));  // the pace of the tries, not a wait for them
  }
}

TEST(TlsTrust, AStoreThatFailedToLoadIsLoadedAgainAfterTheRetryInterval) {
  http_detail::SetTrustRetryAfter(kRemakeAfter);
  auto pki = testkit::TestPki::Create();
  ASSERT_THAT(pki, IsOk());
  TlsServer server(**pki, "localhost");

  const std::string missing = (*pki)->Folder() + "/missing.pem";
  ::setenv("SSL_CERT_FILE", missing.c_str(), 1);
  const auto failedAt = Clock::now();
  const auto failure = ErrorIs(ErrorCode::Unknown, HasSubstr("tls: cannot load certificates from " +
                                                             missing + " (SSL_CERT_FILE): "));
  EXPECT_THAT(Get(server.url), failure);

  // Fixed: the next request, well inside the interval, still has the store
  // that failed; a request after it loads the fixed one.
  ::setenv("SSL_CERT_FILE", (*pki)->CaFile().c_str(), 1);
  EXPECT_THAT(Get(server.url), failure);
  EXPECT_LT(Clock::now() - failedAt, kRemakeAfter) << "the machine was too slow to tell";
  const FirstSuccess first = RequestUntilOk(server.url, failure);
  EXPECT_GE(first.at - failedAt, kRemakeAfter);
}

TEST(TlsTrust, TrustFileReplacedByARenewedAuthorityIsTakenUpAtTheNextFailure) {
  // SSL_CERT_FILE names a file of the test's own, which the owner replaces
  // by the CA renewed with a new key (same subject); the directory is empty.
  testkit::TempDir dir("trust");
  std::filesystem::create_directory(dir / "certs");
  const std::string file = (dir / "house-ca.pem").string();
  auto pki = testkit::TestPki::Create();
  ASSERT_THAT(pki, IsOk());
  std::filesystem::copy_file((*pki)->CaFile(), file);
  ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  ::setenv("SSL_CERT_DIR", (dir / "certs").c_str(), 1);
  http_detail::SetTrustRetryAfter(kRemakeAfter);

  TlsServer before(**pki, "before");
  ASSERT_THAT(Get(before.url), IsOk());

  ASSERT_THAT((*pki)->RenewCa(CaKey::kNew), IsOk());
  std::filesystem::copy_file((*pki)->CaFile(), file + ".new");
  std::filesystem::rename(file + ".new", file);
  const auto renewedAt = Clock::now();
  TlsServer after(**pki, "after");

  // The first request fails as it always did, and makes the store anew
  // since the file changed; the next one succeeds.
  const FirstSuccess first = RequestUntilOk(
      after.url, ErrorIs(ErrorCode::Unknown,
                         HasSubstr(kVerify + "certificate signed by unknown authority (unable to "
                                             "get local issuer certificate)")));
  EXPECT_EQ(first.failures, 1);
  EXPECT_LT(first.at - renewedAt, kRemakeAfter);
  std::printf("SSL_CERT_FILE replaced: the first request succeeded %lld ms after, %d failed\n",
              Ms(first.at - renewedAt), first.failures);
}

TEST(TlsTrust, AuthorityRenewedInPlaceInTheHashedDirectoryIsTakenUpOnceTheIntervalPassed) {
  // The CA's certificate is written over its file in the hashed directory,
  // under the same name: the directory does not change, and the store,
  // which keeps what it looked up by subject, must be made anew to see it.
  struct Case {
    const char* name;
    testkit::CaValidity before;
    CaKey key;
    std::string firstFailure;  // of the request to the server of before the renewal
    std::string failure;       // of the requests to the server of after it
  };
  const Case cases[] = {
      {"same subject, new key",
       {},
       CaKey::kNew,
       "",
       kVerify + "certificate signed by unknown authority (unable to get local issuer "
                 "certificate)"},
      {"expired, renewed with the same key",
       {.validFrom = std::chrono::hours(-48), .validUntil = std::chrono::hours(-24)},
       CaKey::kSame,
       kVerify + "certificate has expired",
       kVerify + "certificate has expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pki = testkit::TestPki::Create(c.before);
    ASSERT_THAT(pki, IsOk());
    auto dir = (*pki)->HashedDir();
    ASSERT_THAT(dir, IsOk());
    ::unsetenv("SSL_CERT_FILE");
    ::setenv("SSL_CERT_DIR", dir->c_str(), 1);
    http_detail::SetTrustRetryAfter(kRemakeAfter);

    // The store is made by this request, and looks the CA up.
    const auto madeAfter = Clock::now();
    TlsServer before(**pki, "before");
    if (c.firstFailure.empty()) {
      ASSERT_THAT(Get(before.url), IsOk());
    } else {
      ASSERT_THAT(Get(before.url), ErrorIs(ErrorCode::Unknown, HasSubstr(c.firstFailure)));
    }

    ASSERT_THAT((*pki)->RenewCa(c.key), IsOk());
    const auto renewedAt = Clock::now();
    TlsServer after(**pki, "after");
    const FirstSuccess first =
        RequestUntilOk(after.url, ErrorIs(ErrorCode::Unknown, HasSubstr(c.failure)));
    // Failures inside the interval do not make the store anew when nothing
    // changed that a stat can see; the first request after it does.
    EXPECT_GE(first.at - madeAfter, kRemakeAfter);
    EXPECT_LT(first.at - renewedAt, kRemakeAfter + milliseconds(2'000));
    std::printf(
        "%s: the first request succeeded %lld ms after the renewal, %lld ms after the "
        "store was made, %d failed\n",
        c.name, Ms(first.at - renewedAt), Ms(first.at - madeAfter), first.failures);
  }
}

}  // namespace
}  // namespace driversdk
