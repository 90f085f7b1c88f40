// The finisher's bounds, seen through the HTTP client: dials that requests
// gave up on at their deadlines (to a listener that drops every SYN, so they
// stay under way) are held one per thread and key, and no more than
// Finisher::kMostHeld in all; each is closed with its thread, kHeldFor after
// it was handed over, or at once when a request is cancelled.
#include "http_finisher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driversdk/http_client.hpp"
#include "testkit/net_probe.hpp"
#include "testkit/result_matchers.hpp"

namespace driversdk::http_detail {
namespace {

using namespace std::chrono_literals;
using testkit::ErrorIs;

// Generous: the machine may be busy.
constexpr auto kLimit = 10s;

Finisher& Fin() { return Finisher::Process(); }

// Waits until `done` holds; false when `limit` passes first.
bool Eventually(const std::function<bool()>& done, Clock::duration limit = kLimit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);  // a polling period, not a wait for an event
  }
  return true;
}

Result<HttpResponse> Get(const std::string& url, Clock::duration deadline) {
  auto ctx = Context::WithTimeout(Context::Background(), deadline);
  return HttpClient::Shared().Do(ctx, HttpRequest{.url = url});
}

// A thread that makes requests when told to and lives until let go, so that
// what the finisher holds for it stays held while the test looks.
class RequestThread {
 public:
  RequestThread() : thread_([this] { Loop(); }) {}
  ~RequestThread() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  RequestThread(const RequestThread&) = delete;
  RequestThread& operator=(const RequestThread&) = delete;

  // Runs `fn` on the thread and waits for it.
  void Run(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    job_ = std::move(fn);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !job_; });
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return quit_ || job_; });
      if (quit_) return;
      lock.unlock();
      job_();
      lock.lock();
      job_ = nullptr;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool quit_ = false;
  std::thread thread_;
};

class FinisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // What earlier tests of this program left has ended with their threads
    // or its time.
    ASSERT_TRUE(Eventually([] { return Fin().Held() == 0; }, Finisher::kHeldFor + kLimit));
    url_ = "http://127.0.0.1:" + std::to_string(dead_.Port()) + "/v1/devices";
  }
  int Connecting() const { return testkit::ConnectingTo(dead_.Port()); }

  testkit::DroppingListener dead_{"127.0.0.1"};
  std::string url_;
};

// The next request of the thread waits for the dial under way instead of
// starting another; another thread has its own.
TEST_F(FinisherTest, OneDialPerThreadAndKeyGoesOnAndTheNextRequestWaitsForIt) {
  RequestThread a;
  RequestThread b;
  for (int i = 0; i < 3; ++i) {
    a.Run([&] { EXPECT_THAT(Get(url_, 100ms), ErrorIs(ErrorCode::DeadlineExceeded)); });
  }
  EXPECT_EQ(Fin().Held(), 1u);
  EXPECT_EQ(Connecting(), 1);
  b.Run([&] { EXPECT_THAT(Get(url_, 100ms), ErrorIs(ErrorCode::DeadlineExceeded)); });
  EXPECT_EQ(Fin().Held(), 2u);
  EXPECT_EQ(Connecting(), 2);
}

TEST_F(FinisherTest, NoMoreThanTheBoundAreHeldAndEachIsClosedWithItsThread) {
  {
    std::vector<std::unique_ptr<RequestThread>> threads;
    for (std::size_t i = 0; i < Finisher::kMostHeld + 3; ++i) {
      threads.push_back(std::make_unique<RequestThread>());
      threads.back()->Run(
          [&] { EXPECT_THAT(Get(url_, 50ms), ErrorIs(ErrorCode::DeadlineExceeded)); });
    }
    EXPECT_EQ(Fin().Held(), Finisher::kMostHeld);
    // The dials the bound refused were closed as their requests ended.
    EXPECT_EQ(Connecting(), static_cast<int>(Finisher::kMostHeld));
  }
  EXPECT_TRUE(Eventually([] { return Fin().Held() == 0; }, 3s));
  EXPECT_EQ(Connecting(), 0);
}

TEST_F(FinisherTest, ADialIsClosedOnceItsTimeIsUp) {
  RequestThread a;
  const auto handedOver = Clock::now();
  a.Run([&] { EXPECT_THAT(Get(url_, 50ms), ErrorIs(ErrorCode::DeadlineExceeded)); });
  EXPECT_EQ(Fin().Held(), 1u);
  ASSERT_TRUE(Eventually([] { return Fin().Held() == 0; }, Finisher::kHeldFor + kLimit));
  EXPECT_GE(Clock::now() - handedOver, Finisher::kHeldFor);
  EXPECT_EQ(Connecting(), 0);
}

// A cancel means the owner is stopping: its dial is closed, whether the
// request made it or waited for one the finisher holds.
TEST_F(FinisherTest, ACancelClosesTheDial) {
  RequestThread a;
  auto cancelled = [&] {
    auto ctx = Context::WithCancel(Context::Background());
    std::thread canceller([&] {
      // Once the request waits: its dial is under way, or (the second
      // time) it waits for the one the finisher holds, which shows nowhere;
      // 100 ms is long enough to be in that wait.
      EXPECT_TRUE(Eventually([&] { return Connecting() >= 1; }));
      std::this_thread::sleep_for(100ms);
      ctx.Cancel();
    });
    auto got = HttpClient::Shared().Do(ctx, HttpRequest{.url = url_});
    canceller.join();
    EXPECT_THAT(got, ErrorIs(ErrorCode::Canceled));
  };
  a.Run(cancelled);
  EXPECT_EQ(Fin().Held(), 0u);
  EXPECT_EQ(Connecting(), 0);

  a.Run([&] { EXPECT_THAT(Get(url_, 50ms), ErrorIs(ErrorCode::DeadlineExceeded)); });
  EXPECT_EQ(Fin().Held(), 1u);
  a.Run(cancelled);
  EXPECT_EQ(Fin().Held(), 0u);
  EXPECT_EQ(Connecting(), 0);
}

}  // namespace
}  // namespace driversdk::http_detail
