// A house on one dev_core: more drivers than one thread per connection
// could serve all follow one change of their desired value within a
// second, and all stop with status 0 on SIGTERM.
//
// FLEET_GUARD_DRIVERS (40) and FLEET_GUARD_FOLLOW_MS (1000) set the count
// and the time; the sanitizer builds, whose drivers run several times
// slower, set them in the test's properties.
#include "house.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

namespace fleet {
namespace {

using namespace std::chrono_literals;

int fromEnvironment(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

TEST(HouseTest, EveryDriverFollowsOneChangeAndStopsWithStatusZero) {
  const int count = fromEnvironment("FLEET_GUARD_DRIVERS", 40);
  const auto followWithin =
      std::chrono::milliseconds(fromEnvironment("FLEET_GUARD_FOLLOW_MS", 1000));
  const auto t0 = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  auto house = StartHouse(FLEET_BIN_DIR, count, 20s);
  // Every driver is in its steady loop once its bus poll is held.
  ASSERT_TRUE(house) << house.error().message();
  std::cout << count << " drivers polling the bus after " << elapsed() << " s" << std::endl;

  bench::FeedFollower feed((*house)->core.httpBase, "");
  auto followed = SetAllAndFollow(**house, feed, 77, followWithin);
  ASSERT_TRUE(followed) << followed.error().message();
  double slowest = 0;
  for (const auto& ms : *followed) slowest = std::max(slowest, ms.value_or(0));
  std::cout << "slowest follow " << slowest << " ms" << std::endl;
  int late = 0;
  for (std::size_t i = 0; i < followed->size(); ++i) {
    if (!(*followed)[i]) {
      ++late;
      ADD_FAILURE() << (*house)->devices[i] << " did not follow within " << followWithin.count()
                    << " ms";
    }
  }
  EXPECT_EQ(late, 0) << "of " << count << " drivers";

  const auto statuses = StopDrivers(**house, 15s);
  std::cout << "drivers stopped after " << elapsed() << " s" << std::endl;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i], std::optional<int>(0))
        << (*house)->devices[i] << " (log in " << (*house)->workDir << ")";
  }
  // dev_core itself stops as before, with its held polls answered.
  const auto coreEnd = (*house)->core.process.Stop(5s);
  EXPECT_EQ(coreEnd.code, std::optional<int>(0)) << coreEnd.Text();
  if (!HasFailure()) {
    std::error_code ec;
    std::filesystem::remove_all((*house)->workDir, ec);
  }
}

}  // namespace
}  // namespace fleet
