// The HTTP client's bounded name lookups, with a resolver that answers only
// when the test lets it: one lookup thread per host and port however many
// callers wait for it, every caller ending at its own deadline or wake, and
// a late answer going to whoever still waits.
#include "name_lookup.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace driversdk::http_detail {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous: the machine may be busy.
constexpr auto kLimit = 20s;

// A resolver that holds every lookup until Release, then answers 127.0.0.1
// (or fails with `failure`). It counts its calls per host; each call is a
// lookup thread of its own.
class HeldResolver {
 public:
  Resolver Fn(std::optional<std::string> failure = std::nullopt) {
    return [self = shared_, failure](
               const std::string& host,
               const std::string& service) -> std::expected<AddrList, std::string> {
      {
        std::unique_lock lock(self->mu);
        ++self->calls[host];
        self->cv.notify_all();
        self->cv.wait(lock, [&] { return self->released; });
      }
      if (failure) return std::unexpected(*failure);
      addrinfo hints{};
      hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* list = nullptr;
      if (::getaddrinfo("127.0.0.1", service.c_str(), &hints, &list) != 0) {
        return std::unexpected(std::string("numeric lookup failed"));
      }
      return AddrList(list, ::freeaddrinfo);
    };
  }

  void Release() {
    std::lock_guard lock(shared_->mu);
    shared_->released = true;
    shared_->cv.notify_all();
  }

  int Calls(const std::string& host) const {
    std::lock_guard lock(shared_->mu);
    auto it = shared_->calls.find(host);
    return it == shared_->calls.end() ? 0 : it->second;
  }

  bool WaitForCalls(const std::string& host, int n) const {
    std::unique_lock lock(shared_->mu);
    return shared_->cv.wait_for(lock, kLimit, [&] { return shared_->calls[host] >= n; });
  }

 private:
  struct Shared {
    mutable std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::map<std::string, int> calls;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

std::string FirstAddress(const AddrList& list) {
  if (!list || list->ai_family != AF_INET) return "no IPv4 address";
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(in4->sin_port));
}

// What one caller saw: how its wait ended and when.
struct Outcome {
  std::optional<IoError::Kind> error;
  std::string text;
  Clock::time_point ended;
};

Outcome Call(NameLookups& lookups, const std::string& host, std::uint16_t port,
             const Deadline& deadline, const Waker& waker) {
  auto r = lookups.Resolve(host, port, deadline, waker);
  Outcome out{std::nullopt, "", Clock::now()};
  if (r) {
    out.text = FirstAddress(*r);
  } else {
    out.error = r.error().kind;
    out.text = r.error().text;
  }
  return out;
}

TEST(NameLookupsTest, CallersOfOneHostShareOneLookupAndEachEndsAtItsOwnDeadlineOrWake) {
  HeldResolver resolver;
  NameLookups lookups(resolver.Fn());

  // Concurrent callers with deadlines 100 ms apart, and one without a
  // deadline that only a wake ends.
  const auto start = Clock::now();
  const std::vector<Clock::duration> waits = {100ms, 200ms, 300ms, 400ms};
  std::vector<Outcome> outcomes(waits.size() + 1);
  std::vector<std::unique_ptr<Waker>> wakers;
  for (std::size_t i = 0; i <= waits.size(); ++i) wakers.push_back(std::make_unique<Waker>());
  std::mutex mu;
  std::condition_variable cv;
  std::size_t ended = 0;
  auto run = [&](std::size_t i, const Deadline& deadline) {
    Outcome out = Call(lookups, "slow.test", 80, deadline, *wakers[i]);
    std::lock_guard lock(mu);
    outcomes[i] = out;
    ++ended;
    cv.notify_all();
  };
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < waits.size(); ++i) {
    callers.emplace_back(run, i, start + waits[i]);
  }
  callers.emplace_back(run, waits.size(), std::nullopt);
  EXPECT_TRUE(resolver.WaitForCalls("slow.test", 1));
  bool deadlinesKept = false;
  {
    std::unique_lock lock(mu);
    deadlinesKept = cv.wait_for(lock, kLimit, [&] { return ended == waits.size(); });
  }
  EXPECT_TRUE(deadlinesKept) << "a caller waited past its deadline";
  const auto woken = Clock::now();
  wakers.back()->Wake();
  if (!deadlinesKept) {
    resolver.Release();
    for (const auto& w : wakers) w->Wake();
  }
  for (auto& t : callers) t.join();

  for (std::size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE("caller " + std::to_string(i));
    EXPECT_EQ(outcomes[i].error, IoError::Kind::Timeout) << outcomes[i].text;
    EXPECT_GE(outcomes[i].ended, start + waits[i]);
  }
  EXPECT_EQ(outcomes.back().error, IoError::Kind::Woken) << outcomes.back().text;
  EXPECT_GE(outcomes.back().ended, woken);
  EXPECT_EQ(resolver.Calls("slow.test"), 1);

  // A caller after all of them gave up still joins the lookup that runs;
  // another port of the same host, and another host, get lookups of their
  // own.
  Waker waker;
  EXPECT_EQ(Call(lookups, "slow.test", 80, Clock::now() + 10ms, waker).error,
            IoError::Kind::Timeout);
  EXPECT_EQ(Call(lookups, "slow.test", 8080, Clock::now() + 10ms, waker).error,
            IoError::Kind::Timeout);
  EXPECT_EQ(Call(lookups, "other.test", 80, Clock::now() + 10ms, waker).error,
            IoError::Kind::Timeout);
  EXPECT_EQ(lookups.Running(), 3u);
  EXPECT_EQ(resolver.Calls("slow.test"), 2);
  EXPECT_EQ(resolver.Calls("other.test"), 1);

  // Answers nobody waits for are dropped: once the lookups are over, the
  // next caller starts a fresh one.
  resolver.Release();
  ASSERT_TRUE(lookups.WaitIdle(kLimit));
  auto fresh = Call(lookups, "slow.test", 80, Clock::now() + kLimit, waker);
  EXPECT_EQ(fresh.error, std::nullopt) << fresh.text;
  EXPECT_EQ(resolver.Calls("slow.test"), 3);
  EXPECT_TRUE(lookups.WaitIdle(kLimit));
}

// The answer of a lookup that outlasted the first caller's deadline goes to
// the callers still waiting, success or failure alike.
TEST(NameLookupsTest, LateAnswerGoesToTheCallerStillWaiting) {
  struct Case {
    std::optional<std::string> failure;
    std::optional<IoError::Kind> error;
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "127.0.0.1:8443"},
      {"Name or service not known", IoError::Kind::Failed,
       "dial tcp: lookup late.test: Name or service not known"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HeldResolver resolver;
    NameLookups lookups(resolver.Fn(c.failure));
    // The waiting caller starts the lookup; a caller with a short deadline
    // joins it and gives up; only then does the answer come.
    Outcome late;
    std::thread waiting([&] {
      Waker waker;
      late = Call(lookups, "late.test", 8443, Clock::now() + kLimit, waker);
    });
    EXPECT_TRUE(resolver.WaitForCalls("late.test", 1));
    Waker waker;
    EXPECT_EQ(Call(lookups, "late.test", 8443, Clock::now() + 50ms, waker).error,
              IoError::Kind::Timeout);
    resolver.Release();
    waiting.join();
    EXPECT_EQ(late.error, c.error);
    EXPECT_EQ(late.text, c.text);
    EXPECT_EQ(resolver.Calls("late.test"), 1);
    EXPECT_TRUE(lookups.WaitIdle(kLimit));
  }
}

// A lookup that ends after its NameLookups is gone (as the process-wide one
// is left at exit) finishes on state of its own and frees it.
TEST(NameLookupsTest, LookupOutlivesItsNameLookups) {
  HeldResolver resolver;
  std::mutex mu;
  std::condition_variable cv;
  bool stateFreed = false;
  struct Farewell {
    std::function<void()> onFree;
    ~Farewell() { onFree(); }
  };
  auto farewell = std::make_shared<Farewell>();
  farewell->onFree = [&] {
    std::lock_guard lock(mu);
    stateFreed = true;
    cv.notify_all();
  };
  {
    Resolver held = resolver.Fn();
    NameLookups lookups([held, farewell](const std::string& host, const std::string& service) {
      return held(host, service);
    });
    farewell.reset();
    Waker waker;
    EXPECT_EQ(Call(lookups, "gone.test", 80, Clock::now() + 10ms, waker).error,
              IoError::Kind::Timeout);
    EXPECT_EQ(lookups.Running(), 1u);
  }
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(stateFreed);
  }
  resolver.Release();
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, kLimit, [&] { return stateFreed; }));
}

}  // namespace
}  // namespace driversdk::http_detail
