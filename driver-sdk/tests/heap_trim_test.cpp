#include "driversdk/heap_trim.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace driversdk {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Resident memory read from a script, one reading per call (the last one
// repeats); the trims are counted.
struct Script {
  std::vector<std::optional<std::size_t>> readings;
  std::size_t next = 0;
  int trims = 0;

  HeapTrimmer::Hooks Hooks() {
    return {[this] { return readings[std::min(next++, readings.size() - 1)]; },
            [this] { ++trims; }};
  }
};

TEST(HeapTrimmerTest, TrimsOnceResidentMemoryGrewByTheThresholdSinceTheLastTrim) {
  Script s;
  s.readings = {
      100 * kMiB,             // at construction: the mark
      100 * kMiB + kMiB / 2,  // grown by less than the threshold
      99 * kMiB,              // shrunk
      101 * kMiB,             // grown by the threshold: trim...
      100 * kMiB + kMiB / 4,  // ...after which this is the new mark
      101 * kMiB,             // less than a threshold above the new mark
      400 * kMiB,             // a large reply's worth: trim
      100 * kMiB,
  };
  HeapTrimmer t(kMiB, s.Hooks());
  EXPECT_FALSE(t.AfterBurst());
  EXPECT_FALSE(t.AfterBurst());
  EXPECT_EQ(s.trims, 0);
  EXPECT_TRUE(t.AfterBurst());
  EXPECT_EQ(s.trims, 1);
  EXPECT_FALSE(t.AfterBurst());
  EXPECT_TRUE(t.AfterBurst());
  EXPECT_EQ(s.trims, 2);
  EXPECT_FALSE(t.AfterBurst());  // 100 MiB again
  EXPECT_EQ(s.trims, 2);
}

TEST(HeapTrimmerTest, WithoutAReadingNothingIsTrimmed) {
  Script s;
  s.readings = {std::nullopt, std::nullopt, 50 * kMiB, 500 * kMiB, std::nullopt};
  HeapTrimmer t(kMiB, s.Hooks());
  EXPECT_FALSE(t.AfterBurst());  // nothing to go by
  EXPECT_FALSE(t.AfterBurst());  // the first reading is the mark
  EXPECT_TRUE(t.AfterBurst());
  EXPECT_EQ(s.trims, 1);
  // A reading missing after the trim leaves the reading before it as the mark.
  s.readings = {std::nullopt, 500 * kMiB + kMiB / 2, 501 * kMiB};
  s.next = 0;
  EXPECT_FALSE(t.AfterBurst());
  EXPECT_FALSE(t.AfterBurst());
  EXPECT_TRUE(t.AfterBurst());
  EXPECT_EQ(s.trims, 2);
}

// The process's own reading is its resident set as the kernel states it.
TEST(HeapTrimmerTest, ResidentBytesIsTheProcesssResidentSet) {
  std::ifstream status("/proc/self/status");
  if (!status) GTEST_SKIP() << "no /proc/self/status here";
  const std::optional<std::size_t> resident = ResidentBytes();
  long rssKb = -1;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) rssKb = std::stol(line.substr(6));
  }
  ASSERT_TRUE(resident.has_value());
  ASSERT_GT(rssKb, 0);
  const auto kernel = static_cast<std::size_t>(rssKb) * 1024;
  EXPECT_LT(*resident > kernel ? *resident - kernel : kernel - *resident, 4 * kMiB)
      << *resident << " bytes against VmRSS " << kernel;
  TrimHeap();  // callable at any time
}

}  // namespace
}  // namespace driversdk
