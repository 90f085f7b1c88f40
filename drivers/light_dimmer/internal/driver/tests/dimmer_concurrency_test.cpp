// Both loops adopt values at a high rate at once. Run under ThreadSanitizer
// this shows that the brightness and the shared dependencies are used safely.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "driversdk/json.hpp"
#include "support/running_driver.hpp"
#include "testkit/result_matchers.hpp"

namespace driver {
namespace {

using std::chrono::seconds;
using testkit::CoreRecord;
using testkit::HttpReply;
using testkit::IsOk;
using testkit::LoopbackCore;
using testkit::Report;

class BothLoops : public testkit::RunningDriver {};

TEST_F(BothLoops, AdoptAtOnce) {
  // Every lookup returns the other of two desired values, so each pass adopts.
  std::atomic<int> lookups{0};
  core.SetDeviceHandler([&] {
    const int n = lookups.fetch_add(1);
    const std::string v = n % 2 == 0 ? "10" : "90";
    return HttpReply{200, R"({"meta_json":{"controls":{"brightness":)" + v + "}}}"};
  });
  // Every poll returns at once with a batch of messages of varying values.
  core.SetPollHandler([](std::int64_t after) {
    std::vector<std::string> batch;
    for (int i = 1; i <= 20; ++i) {
      const std::int64_t id = after + i;
      batch.push_back(
          message(static_cast<int>(id), R"({"value":)" + std::to_string(id % 101) + "}"));
    }
    return HttpReply{200, LoopbackCore::PollBody(batch)};
  });
  make();
  start();

  auto count = [](const std::vector<Report>& rs, const char* source) {
    std::size_t n = 0;
    for (const Report& r : rs) n += r.kind == Report::Kind::Variable && r.source == source;
    return n;
  };
  ASSERT_TRUE(h->publisher->WaitFor(
      [&](const auto& rs) { return count(rs, "USER") >= 6 && count(rs, "DRIVER") >= 500; },
      seconds(60)));
  ASSERT_THAT(h->driver->Stop(driversdk::Context::Background()), IsOk());

  // Each call reports state, event and variable, in order, on its own thread,
  // all three with the same value.
  const auto reports = h->publisher->Reports();
  std::map<std::thread::id, std::vector<Report>> byThread;
  for (const Report& r : reports) byThread[r.thread].push_back(r);
  std::set<std::string> reportedValues;
  for (const auto& [thread, rs] : byThread) {
    ASSERT_EQ(rs.size() % 3, 0u);
    for (std::size_t i = 0; i < rs.size(); i += 3) {
      ASSERT_EQ(rs[i].kind, Report::Kind::State);
      ASSERT_EQ(rs[i + 1].kind, Report::Kind::Event);
      ASSERT_EQ(rs[i + 2].kind, Report::Kind::Variable);
      EXPECT_EQ(rs[i].text, R"({"brightness":)" + rs[i + 2].text + "}");
      EXPECT_EQ(rs[i + 1].text,
                R"({"brightness":)" + rs[i + 2].text + R"(,"source":")" + rs[i + 2].source + "\"}");
      reportedValues.insert(rs[i + 2].text);
    }
  }
  // Every USER value was announced, and nothing else was.
  EXPECT_EQ(core.State().posts.size(), count(reports, "USER"));
  // The last stored value is one that was reported.
  std::string last;
  ASSERT_TRUE(driversdk::json::AppendNumber(last, h->driver->currentBrightness()));
  EXPECT_TRUE(reportedValues.count(last)) << last;
}

}  // namespace
}  // namespace driver
