// Speaking to a service manager: the notification socket's address and
// datagrams, the watchdog's settings and the keep-alives' pace, and the
// journal stream's recognition.
#include "driversdk/service_manager.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testkit/env_table.hpp"
#include "testkit/fakes.hpp"
#include "testkit/notify_listener.hpp"
#include "testkit/result_matchers.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using Env = testkit::EnvTable;
using testkit::LookupIn;

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using testkit::IsOk;

// --- The socket's address ------------------------------------------------------

TEST(NotifyAddress, PathsAndAbstractNames) {
  auto path = driversdk::ParseNotifyAddress("/run/systemd/notify");
  ASSERT_THAT(path, IsOk());
  EXPECT_EQ(std::string(path->addr.sun_path), "/run/systemd/notify");
  // The path has 19 characters, and its terminating NUL makes 20.
  EXPECT_EQ(path->length, offsetof(sockaddr_un, sun_path) + 20);  // with its NUL

  auto abstract = driversdk::ParseNotifyAddress("@notify/1");
  ASSERT_THAT(abstract, IsOk());
  // The leading @ stands for the NUL byte that marks an abstract name on Linux. The length has to
  // be exact, because every byte it covers is part of such a name: one NUL and the 8 characters of
  // "notify/1" make 9.
  EXPECT_EQ(abstract->addr.sun_path[0], '\0');
  EXPECT_EQ(std::string(abstract->addr.sun_path + 1, 8), "notify/1");
  EXPECT_EQ(abstract->length, offsetof(sockaddr_un, sun_path) + 9);  // no NUL

  // One character less than the array holds, so a path of this length still has room for its NUL.
  // Replacing the first character with a slash keeps the length and is accepted; putting a slash
  // in front fills the array and is refused.
  const std::string longest(sizeof(sockaddr_un::sun_path) - 1, 'x');
  EXPECT_THAT(driversdk::ParseNotifyAddress("/" + longest.substr(1)), IsOk());
  for (const std::string& bad :
       std::vector<std::string>{"", "/", "@", "run/notify", "vsock:2:1", "/" + longest}) {
    EXPECT_FALSE(driversdk::ParseNotifyAddress(bad)) << bad;
  }
}

// --- Datagrams -----------------------------------------------------------------

TEST(NotifySocket, OnlyWhenNamedInTheEnvironment) {
  // An empty or blank value counts as no socket at all, and the result is a null pointer.
  for (const Env& env : {Env{}, Env{{"NOTIFY_SOCKET", ""}}, Env{{"NOTIFY_SOCKET", " \t"}}}) {
    EXPECT_EQ(driversdk::NotifySocket::FromEnvironment(nullptr, LookupIn(env)), nullptr);
  }
  EXPECT_NE(driversdk::NotifySocket::FromEnvironment(nullptr, LookupIn({{"NOTIFY_SOCKET", "@x"}})),
            nullptr);
}

TEST(NotifySocket, SendsOneDatagramPerMessageToPathAndAbstractName) {
  testkit::TempDir dir("service_manager_test");
  // An abstract name does not live in the temporary directory, so the process id keeps test runs
  // at the same time apart.
  const std::string abstract = "@service_manager_test." + std::to_string(::getpid());
  for (const std::string& name : {(dir / "notify").string(), abstract}) {
    testkit::NotifyListener listener(name);
    auto log = std::make_shared<testkit::FakeLogger>();
    driversdk::NotifySocket socket(name, log);
    EXPECT_TRUE(socket.Send("READY=1\nSTATUS=up"));
    EXPECT_TRUE(socket.Send("WATCHDOG=1"));
    // Two separate receives show that the messages stay apart, and that the line feed inside the
    // first one does not split it.
    auto first = listener.Next(5s);
    auto second = listener.Next(5s);
    ASSERT_TRUE(first && second) << name;
    EXPECT_EQ(first->text, "READY=1\nSTATUS=up");
    EXPECT_EQ(second->text, "WATCHDOG=1");
    EXPECT_TRUE(log->Lines().empty());
  }
}

// A socket that cannot take the message: the message is dropped at once, and
// only the first failure is logged, at debug level.
TEST(NotifySocket, UnusableSocketIsLoggedOnceAndNeverBlocks) {
  testkit::TempDir dir("service_manager_test");
  const std::string notADatagramSocket = (dir / "plain-file").string();
  { std::ofstream(notADatagramSocket) << "x"; }
  // Three ways to fail: nothing at the path, a file that is no socket, and a name that is not a
  // valid address. The constructor accepts all of them, and the failure shows only in Send.
  for (const std::string& name :
       {(dir / "missing").string(), notADatagramSocket, std::string("relative/name")}) {
    auto log = std::make_shared<testkit::FakeLogger>();
    driversdk::NotifySocket socket(name, log);
    EXPECT_FALSE(socket.Send("READY=1"));
    EXPECT_FALSE(socket.Send("WATCHDOG=1"));
    const auto lines = log->Lines();
    ASSERT_EQ(lines.size(), 1u) << name;
    EXPECT_EQ(lines[0].level, "DEBUG");
    EXPECT_EQ(lines[0].msg, "notify socket unusable");
    // Keys and values alternate, so the entry at index 1 is the first value, here the socket's
    // name as it was given.
    ASSERT_EQ(lines[0].kv.size(), 4u);
    EXPECT_EQ(lines[0].kv[1], name);
  }
  // A full socket: the listener never reads, the sender goes on.
  testkit::NotifyListener full((dir / "full").string());
  driversdk::NotifySocket socket(full.Name(), std::make_shared<testkit::FakeLogger>());
  int refused = 0;
  // Stops at the first refused message, with 10000 as the bound should none be refused. A Send
  // that waited for room would hang here, since nobody empties the queue.
  for (int i = 0; i < 10000 && refused == 0; ++i) refused += !socket.Send(std::string(1000, 'x'));
  EXPECT_EQ(refused, 1);
}

// --- The watchdog ----------------------------------------------------------------

struct WatchdogEnvCase {
  std::string name;
  Env env;
  std::optional<std::chrono::microseconds> interval;
};
// GoogleTest finds this overload by the argument's type and prints the case's name in place of its
// raw bytes.
void PrintTo(const WatchdogEnvCase& c, std::ostream* os) { *os << c.name; }

class WatchdogIntervalTest : public ::testing::TestWithParam<WatchdogEnvCase> {};

// The process id is an argument of WatchdogInterval, so the table can use a fixed one instead of
// that of the running test.
constexpr pid_t kSelf = 4242;

TEST_P(WatchdogIntervalTest, FromTheEnvironment) {
  EXPECT_EQ(driversdk::WatchdogInterval(kSelf, LookupIn(GetParam().env)), GetParam().interval);
}

// The interval is given in microseconds, so 400000 means 400 ms. A process id is optional, but one
// that is present must be a plain number equal to kSelf, or the watchdog is off for this process.
// The value in TooLarge is the largest unsigned 64-bit number, more than a signed 64-bit count of
// microseconds can hold.
INSTANTIATE_TEST_SUITE_P(
    Table, WatchdogIntervalTest,
    ::testing::Values(
        WatchdogEnvCase{"Unset", {}, std::nullopt},
        WatchdogEnvCase{"UsecOnly", {{"WATCHDOG_USEC", "30000000"}}, 30s},
        WatchdogEnvCase{"OwnPid", {{"WATCHDOG_USEC", "400000"}, {"WATCHDOG_PID", "4242"}}, 400ms},
        WatchdogEnvCase{
            "AnotherPid", {{"WATCHDOG_USEC", "400000"}, {"WATCHDOG_PID", "4243"}}, std::nullopt},
        WatchdogEnvCase{
            "PidNotANumber", {{"WATCHDOG_USEC", "400000"}, {"WATCHDOG_PID", "x"}}, std::nullopt},
        WatchdogEnvCase{"Zero", {{"WATCHDOG_USEC", "0"}}, std::nullopt},
        WatchdogEnvCase{"Negative", {{"WATCHDOG_USEC", "-5"}}, std::nullopt},
        WatchdogEnvCase{"Trailing", {{"WATCHDOG_USEC", "5s"}}, std::nullopt},
        WatchdogEnvCase{"TooLarge", {{"WATCHDOG_USEC", "18446744073709551615"}}, std::nullopt},
        WatchdogEnvCase{"Empty", {{"WATCHDOG_USEC", ""}}, std::nullopt},
        // The settings are trimmed; a sign is no part of a number.
        WatchdogEnvCase{
            "Blanks", {{"WATCHDOG_USEC", " 400000\t"}, {"WATCHDOG_PID", " 4242 "}}, 400ms},
        WatchdogEnvCase{"PlusSign", {{"WATCHDOG_USEC", "+400000"}}, std::nullopt},
        WatchdogEnvCase{
            "SignedPid", {{"WATCHDOG_USEC", "400000"}, {"WATCHDOG_PID", "+4242"}}, std::nullopt}),
    [](const auto& test) { return test.param.name; });

// Looks every `period` over a minute (each one late by `lateness`) and
// takes the keep-alives KeepAliveDue allows: their gaps stay within half the
// interval and one period, and there are no more of them than that spacing
// allows.
TEST(Watchdog, KeepAlivesEveryHalfInterval) {
  struct Case {
    std::optional<std::chrono::microseconds> interval;
    SteadyClock::duration period;
  };
  // The expected period is half the interval but at most one second: 400 ms gives 200 ms, while 30
  // s gives 1 s and not 15 s.
  const std::vector<Case> cases = {{30s, 1s}, {2s, 1s}, {400ms, 200ms}, {1s, 500ms}};
  for (const Case& c : cases) {
    EXPECT_EQ(driversdk::NotifierPeriod(c.interval), c.period);
    for (SteadyClock::duration lateness : {SteadyClock::duration(0), SteadyClock::duration(30ms)}) {
      std::optional<SteadyClock::time_point> last;
      // The shortest gap starts at an hour, longer than the simulated minute, so the first real
      // gap replaces it.
      SteadyClock::duration longest{0}, shortest = 1h;
      const SteadyClock::time_point start{1h};
      for (SteadyClock::time_point at = start; at < start + 60s; at += c.period) {
        // Every other look comes late, as a busy machine wakes it.
        const SteadyClock::time_point now =
            at + ((at - start) / c.period % 2 == 1 ? lateness : SteadyClock::duration(0));
        // A look that sends nothing leaves last alone, so gaps are measured between keep-alives
        // and not between looks.
        if (!driversdk::KeepAliveDue(now, last, *c.interval, c.period)) continue;
        if (last) {
          longest = std::max(longest, now - *last);
          shortest = std::min(shortest, now - *last);
        }
        last = now;
      }
      // For 30 s, looks every 1 s and 30 ms of lateness, gaps must lie between 14.47 s and 15.53
      // s. For 400 ms with looks every 200 ms the upper bound is 330 ms, still inside the
      // interval.
      EXPECT_LE(longest, *c.interval / 2 + c.period / 2 + lateness) << c.interval->count();
      EXPECT_GE(shortest, *c.interval / 2 - c.period / 2 - lateness) << c.interval->count();
    }
  }
  // Without a watchdog the notifier keeps the one-second period.
  EXPECT_EQ(driversdk::NotifierPeriod(std::nullopt), 1s);
}

// --- The journal's stream ------------------------------------------------------------

TEST(JournalStream, MatchesOnlyTheFileItNames) {
  testkit::TempDir dir("service_manager_test");
  const std::string path = (dir / "out").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const int other = ::open((dir / "other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  struct stat st {
  }, otherSt{};
  ASSERT_EQ(::fstat(fd, &st), 0);
  ASSERT_EQ(::fstat(other, &otherSt), 0);
  // The value names a file by its device and inode numbers in decimal with a colon between, which
  // is what fstat reports for the descriptor.
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);

  EXPECT_TRUE(driversdk::IsJournalStream(fd, dev + ":" + ino));
  // Next to a missing value and other files' numbers, these are near misses of the right text:
  // half of the pair, no colon, or an extra character. Blanks are not trimmed here, unlike in the
  // watchdog's settings.
  const std::vector<std::optional<std::string>> others = {
      std::nullopt,
      "",
      std::to_string(otherSt.st_dev) + ":" + std::to_string(otherSt.st_ino),
      dev + ":" + std::to_string(st.st_ino + 1),
      dev + ":",
      ":" + ino,
      dev + ino,
      " " + dev + ":" + ino,
      dev + ":" + ino + "x",
      "-" + dev + ":" + ino,
  };
  for (const auto& value : others) EXPECT_FALSE(driversdk::IsJournalStream(fd, value)) << *value;
  // The value is right, but -1 is no open file to compare it with.
  EXPECT_FALSE(driversdk::IsJournalStream(-1, dev + ":" + ino));

  // The standard logger's prefix follows the same check.
  const Env named = {{"JOURNAL_STREAM", dev + ":" + ino}};
  EXPECT_EQ(driversdk::JournalLinePrefix(fd, LookupIn(named)),
            driversdk::LinePrefix::SyslogPriority);
  // The same environment with a descriptor for another file gives no prefix, so output redirected
  // away from the journal stays plain even though the variable is still set.
  EXPECT_EQ(driversdk::JournalLinePrefix(other, LookupIn(named)), driversdk::LinePrefix::None);
  EXPECT_EQ(driversdk::JournalLinePrefix(fd, LookupIn({})), driversdk::LinePrefix::None);
  ::close(fd);
  ::close(other);
}

}  // namespace
