// The cost of a pass that finds nothing new: a lookup whose record holds the
// brightness the light has. Such passes are nearly all a light ever makes, so
// none of them may allocate: this program's operator new counts every
// allocation of the thread that makes it, and the passes below run on the
// test's thread (the loopback core's threads are not counted).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "corelink/http_core_link.hpp"
#include "driversdk/sync.hpp"
#include "support/harness.hpp"
#include "testkit/result_matchers.hpp"
#include "testkit/scripted_listener.hpp"
#include "testkit/tls.hpp"

namespace {

thread_local std::size_t tAllocations = 0;

void* Allocate(std::size_t n) {
  ++tAllocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* AllocateAligned(std::size_t n, std::align_val_t align) {
  ++tAllocations;
  const auto a = static_cast<std::size_t>(align);
  const std::size_t size = n == 0 ? a : (n + a - 1) / a * a;  // a multiple of the alignment
  if (void* p = std::aligned_alloc(a, size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++tAllocations;
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  ++tAllocations;
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new(std::size_t n, std::align_val_t a) { return AllocateAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return AllocateAligned(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace driver {
namespace {

using testkit::IsOk;
using testkit::ScriptedListener;

constexpr int kWarmUpPasses = 5;
constexpr int kCountedPasses = 20;

// dev_core's record of a device, with `brightness` as the desired value.
std::string Record(int brightness) {
  return R"({"id":"D","driver_id":"","display_name":"Hall","device_type":"light","meta":{},)"
         R"("endpoints":[],"meta_json":{"controls":{"brightness":)" +
         std::to_string(brightness) +
         R"(}},"reported":{},"created_unix_ms":1797550379996,"updated_unix_ms":1797550379996})";
}

// The passes as the loop makes them, each after a wait on a stop signal
// (which watches the kept connection meanwhile), over http and https to a
// core that keeps its connections. After a few passes that grow the buffers,
// a pass allocates nothing; one that adopts a new value still works.
TEST(SteadyPass, AllocatesNothing) {
  static const auto pki = testkit::TestPki::Create();
  ASSERT_THAT(pki, IsOk());
  auto cert = (*pki)->Issue("core", {.dnsNames = {"localhost"}});
  ASSERT_THAT(cert, IsOk());
  ::setenv("SSL_CERT_FILE", (*pki)->CaFile().c_str(), 1);  // before the first https request
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    std::atomic<int> desired{40};
    ScriptedListener core([&](const ScriptedListener::Request&) {
      return ScriptedListener::Ok(Record(desired.load()));
    });
    const int corePort = core.Port();
    testkit::TlsFront front(corePort, *cert);
    ASSERT_TRUE(front.Start());
    const std::string url = tls ? "https://localhost:" + std::to_string(front.Port()) : core.URL();
    testkit::Harness h("{\"initial_brightness\":40}", "D", true,
                       std::make_shared<corelink::HttpCoreLink>(
                           corelink::BaseURLResolver([url](std::string& u) { u.assign(url); })));
    driversdk::StopSignal stop;
    const auto pass = [&] {
      EXPECT_FALSE(
          stop.WaitUntil(driversdk::StopSignal::Clock::now() + std::chrono::milliseconds(1)));
      return h.driver->applyDesiredControl();
    };

    for (int i = 0; i < kWarmUpPasses; ++i) ASSERT_THAT(pass(), IsOk());
    // Nothing here but the passes: a matcher would allocate on its own.
    int failed = 0;
    const std::size_t before = tAllocations;
    for (int i = 0; i < kCountedPasses; ++i) failed += pass().has_value() ? 0 : 1;
    const std::size_t allocations = tAllocations - before;
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(allocations, 0U) << "in " << kCountedPasses << " steady passes";
    EXPECT_EQ(h.driver->currentBrightness(), 40);
    const auto requests = core.Requests();
    ASSERT_EQ(requests.size(), std::size_t{kWarmUpPasses + kCountedPasses});
    EXPECT_EQ(requests.back().connection, 0) << "the passes shared one connection";

    desired = 70;
    ASSERT_THAT(pass(), IsOk());
    EXPECT_EQ(h.driver->currentBrightness(), 70);
    EXPECT_EQ(h.publisher->Variables().size(), 1U);
  }
}

}  // namespace
}  // namespace driver
