// The pieces that speak to a service manager: the notification socket's
// address and datagrams, the watchdog's settings and decisions, the status
// line and what feeds it, and the journal stream's recognition.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "journal_stream.hpp"
#include "notify_socket.hpp"
#include "service_health.hpp"
#include "support/env_and_lines.hpp"
#include "testkit/fakes.hpp"
#include "testkit/notify_listener.hpp"
#include "testkit/result_matchers.hpp"
#include "testkit/temp_dir.hpp"
#include "watchdog.hpp"

namespace {

using Env = testkit::EnvTable;
using testkit::LookupIn;

using namespace std::chrono_literals;
using cmd::SteadyClock;
using testkit::IsOk;

// --- The socket's address ------------------------------------------------------

TEST(NotifyAddress, PathsAndAbstractNames) {
  // The path has 19 characters; its terminating NUL makes the 20 counted in the length below.
  auto path = cmd::ParseNotifyAddress("/run/systemd/notify");
  ASSERT_THAT(path, IsOk());
  EXPECT_EQ(std::string(path->addr.sun_path), "/run/systemd/notify");
  EXPECT_EQ(path->length, offsetof(sockaddr_un, sun_path) + 20);  // with its NUL

  // The "@" becomes the leading NUL that marks an abstract name. That byte and the 8 characters of
  // "notify/1" make 9. The kernel takes each counted byte as part of such a name, so counting a
  // closing NUL would address a different socket.
  auto abstract = cmd::ParseNotifyAddress("@notify/1");
  ASSERT_THAT(abstract, IsOk());
  EXPECT_EQ(abstract->addr.sun_path[0], '\0');
  EXPECT_EQ(std::string(abstract->addr.sun_path + 1, 8), "notify/1");
  EXPECT_EQ(abstract->length, offsetof(sockaddr_un, sun_path) + 9);  // no NUL

  // With Linux's 108-byte sun_path this string has 107 characters. Replacing its first character
  // by "/" keeps 107, which fits with the NUL; putting "/" in front gives 108 and leaves no room
  // for it, so that one is among the refused addresses.
  const std::string longest(sizeof(sockaddr_un::sun_path) - 1, 'x');
  EXPECT_THAT(cmd::ParseNotifyAddress("/" + longest.substr(1)), IsOk());
  for (const std::string& bad :
       std::vector<std::string>{"", "/", "@", "run/notify", "vsock:2:1", "/" + longest}) {
    EXPECT_FALSE(cmd::ParseNotifyAddress(bad)) << bad;
  }
}

// --- Datagrams -----------------------------------------------------------------

TEST(NotifySocket, OnlyWhenNamedInTheEnvironment) {
  // Unset, empty and blank all give a null pointer rather than a socket that fails. In contrast,
  // "@x" gives a socket although nothing here listens on it: creation does not depend on a
  // listener.
  for (const Env& env : {Env{}, Env{{"NOTIFY_SOCKET", ""}}, Env{{"NOTIFY_SOCKET", " \t"}}}) {
    EXPECT_EQ(cmd::NotifySocket::FromEnvironment(nullptr, LookupIn(env)), nullptr);
  }
  EXPECT_NE(cmd::NotifySocket::FromEnvironment(nullptr, LookupIn({{"NOTIFY_SOCKET", "@x"}})),
            nullptr);
}

TEST(NotifySocket, SendsOneDatagramPerMessageToPathAndAbstractName) {
  testkit::TempDir dir("cmd_notify_test");
  // An abstract name lives outside the temporary directory, so the process ID keeps runs that
  // overlap from sharing a socket.
  const std::string abstract = "@cmd_notify_test." + std::to_string(::getpid());
  for (const std::string& name : {(dir / "notify").string(), abstract}) {
    // Has to exist before the first Send: a datagram to a name nobody has bound is refused, not
    // kept.
    testkit::NotifyListener listener(name);
    auto log = std::make_shared<testkit::FakeLogger>();
    cmd::NotifySocket socket(name, log);
    EXPECT_TRUE(socket.Send("READY=1\nSTATUS=up"));
    EXPECT_TRUE(socket.Send("WATCHDOG=1"));
    // Unix datagram sockets keep message boundaries and order, so the two-line message arrives
    // whole and first. The 5 s only bound the wait when a datagram is missing.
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
  testkit::TempDir dir("cmd_notify_test");
  const std::string notADatagramSocket = (dir / "plain-file").string();
  { std::ofstream(notADatagramSocket) << "x"; }
  // Three ways to be unusable: a path that does not exist, a file that is not a socket, and a name
  // that is no valid address. Not even the last stops the construction; it shows as a refused
  // Send.
  for (const std::string& name :
       {(dir / "missing").string(), notADatagramSocket, std::string("relative/name")}) {
    // Each name gets a new socket and logger and must log its own line, so "once" holds per socket
    // and not for the process.
    auto log = std::make_shared<testkit::FakeLogger>();
    cmd::NotifySocket socket(name, log);
    EXPECT_FALSE(socket.Send("READY=1"));
    EXPECT_FALSE(socket.Send("WATCHDOG=1"));
    const auto lines = log->Lines();
    ASSERT_EQ(lines.size(), 1u) << name;
    EXPECT_EQ(lines[0].level, "DEBUG");
    EXPECT_EQ(lines[0].msg, "notify socket unusable");
    // Two pairs stored flat, keys and values in turn, so index 1 is the value of the first pair.
    ASSERT_EQ(lines[0].kv.size(), 4u);
    EXPECT_EQ(lines[0].kv[1], name);
  }
  // A full socket: the listener never reads, the sender goes on.
  testkit::NotifyListener full((dir / "full").string());
  cmd::NotifySocket socket(full.Name(), std::make_shared<testkit::FakeLogger>());
  int refused = 0;
  // The loop ends at the first refusal, so the count can only be 0 or 1. The 10000 messages, 10 MB
  // in all, are a ceiling far beyond what the socket is expected to queue; a Send that waited for
  // room would hang here.
  for (int i = 0; i < 10000 && refused == 0; ++i) refused += !socket.Send(std::string(1000, 'x'));
  EXPECT_EQ(refused, 1);
}

// --- The watchdog ----------------------------------------------------------------

struct WatchdogEnvCase {
  std::string name;
  Env env;
  // Nothing means that this process is not expected to send keep-alives.
  std::optional<std::chrono::microseconds> interval;
};
void PrintTo(const WatchdogEnvCase& c, std::ostream* os) { *os << c.name; }

class WatchdogIntervalTest : public ::testing::TestWithParam<WatchdogEnvCase> {};

// A fixed number in place of the real process ID, so that the table can spell out both a matching
// and a foreign WATCHDOG_PID.
constexpr pid_t kSelf = 4242;

TEST_P(WatchdogIntervalTest, FromTheEnvironment) {
  EXPECT_EQ(cmd::WatchdogInterval(kSelf, LookupIn(GetParam().env)), GetParam().interval);
}

// The value is in microseconds: 400000 is 400 ms. Without WATCHDOG_PID the interval applies; with
// a foreign or unreadable one it does not. A zero, negative or malformed value switches the
// watchdog off instead of failing the start. "TooLarge" is 2^64 - 1, which a signed 64-bit count
// of microseconds cannot hold.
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
        WatchdogEnvCase{"Empty", {{"WATCHDOG_USEC", ""}}, std::nullopt}),
    [](const auto& test) { return test.param.name; });

TEST(Watchdog, LoopsAliveWithinTheirLimits) {
  // An hour past the clock's epoch, so that each beat time computed from an age below still lies
  // after it.
  const SteadyClock::time_point now{1h};
  struct Case {
    // Nothing stands for a loop that has not beaten yet, and such a loop counts as not alive.
    std::optional<SteadyClock::duration> controlAge, messageAge;
    bool alive;
  };
  // The limits are inclusive: an age equal to the limit is alive, 1 ms more is not. One stale loop
  // is enough for the answer to be false, however recent the other's beat.
  const std::vector<Case> cases = {
      {0s, 0s, true},
      {cmd::kControlLoopLimit, cmd::kMessageLoopLimit, true},
      {cmd::kControlLoopLimit + 1ms, 0s, false},
      {0s, cmd::kMessageLoopLimit + 1ms, false},
      // A poll held for its full 12 s, then the pause: still alive.
      {1s, 12750ms, true},
      {std::nullopt, 0s, false},
      {0s, std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto at = [&](std::optional<SteadyClock::duration> age) {
      return age ? std::optional(now - *age) : std::nullopt;
    };
    EXPECT_EQ(cmd::LoopsAlive(now, at(c.controlAge), at(c.messageAge)), c.alive)
        << (c.controlAge ? c.controlAge->count() : -1) << " "
        << (c.messageAge ? c.messageAge->count() : -1);
  }
  // The control loop's limit lies above its longest pass, the message
  // loop's above a held poll and the pause after it.
  EXPECT_GT(cmd::kControlLoopLimit, 250ms + 750ms + 2s + 750ms);
  // The sum is 12.75 s, the message age that the table above expects to be alive. A longer poll or
  // pause needs a higher limit, or a healthy driver would lose its keep-alives.
  EXPECT_GT(cmd::kMessageLoopLimit, 12s + 750ms);
}

// Looks every `period` over a minute (each one late by `lateness`) and
// takes the keep-alives KeepAliveDue allows: their gaps stay within half the
// interval and one period, and there are no more of them than that spacing
// allows.
TEST(Watchdog, KeepAlivesEveryHalfInterval) {
  struct Case {
    std::optional<std::chrono::microseconds> interval;
    SteadyClock::duration period;
  };
  // The period is half the interval but at most 1 s: 30 s gives 1 s and not 15 s, while 400 ms
  // gives 200 ms.
  const std::vector<Case> cases = {{30s, 1s}, {2s, 1s}, {400ms, 200ms}, {1s, 500ms}};
  for (const Case& c : cases) {
    EXPECT_EQ(cmd::NotifierPeriod(c.interval), c.period);
    for (SteadyClock::duration lateness : {SteadyClock::duration(0), SteadyClock::duration(30ms)}) {
      std::optional<SteadyClock::time_point> last;
      // The shortest gap starts at an hour, above what a simulated minute can produce, so the
      // first real gap replaces it.
      SteadyClock::duration longest{0}, shortest = 1h;
      const SteadyClock::time_point start{1h};
      for (SteadyClock::time_point at = start; at < start + 60s; at += c.period) {
        // Every other look comes late, as a busy machine wakes it.
        const SteadyClock::time_point now =
            at + ((at - start) / c.period % 2 == 1 ? lateness : SteadyClock::duration(0));
        // The last time moves only when a keep-alive is taken, as it does in the notifier; moving
        // it at each look would put the next one off again and again.
        if (!cmd::KeepAliveDue(now, last, *c.interval, c.period)) continue;
        if (last) {
          longest = std::max(longest, now - *last);
          shortest = std::min(shortest, now - *last);
        }
        last = now;
      }
      // For 30 s looked at every 1 s the longest gap allowed is 15 + 0.5 = 15.5 s, for 400 ms
      // looked at every 200 ms it is 200 + 100 = 300 ms, plus the 30 ms when looks are late. Both
      // stay well inside the interval.
      EXPECT_LE(longest, *c.interval / 2 + c.period / 2 + lateness) << c.interval->count();
      // The lower bound keeps KeepAliveDue from passing by answering yes at each look: for 30 s no
      // gap may be under 14.5 s, less the lateness.
      EXPECT_GE(shortest, *c.interval / 2 - c.period / 2 - lateness) << c.interval->count();
    }
  }
  // Without a watchdog the looks still go on, since the status line needs them.
  EXPECT_EQ(cmd::NotifierPeriod(std::nullopt), 1s);
}

// --- The status line ---------------------------------------------------------------

class StatusTextTest : public ::testing::Test {
 protected:
  // The time of day in the line is local: UTC here, for the expected texts.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied, because the setenv below may invalidate the pointer that getenv returned.
    savedTZ_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    // Unset and empty are different settings for the C library, so a variable that was not there
    // is removed and not set to "".
    if (savedTZ_) {
      ::setenv("TZ", savedTZ_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // 12:01:03 UTC on some day, plus `plus`.
  static cmd::WallClock::time_point At(std::chrono::seconds plus = 0s) {
    // Only the first operand needs the year type; it makes the slashes build a calendar date, and
    // sys_days turns that into midnight UTC.
    return cmd::WallClock::time_point(std::chrono::sys_days(std::chrono::year(2026) / 12 / 16)) +
           12h + 1min + 3s + plus;
  }
  std::optional<std::string> savedTZ_;
};

TEST_F(StatusTextTest, Table) {
  // Only the start of a failure appears in the texts: failing began at 12:01:03 and failingLater
  // at 12:01:08.
  const cmd::Outcome ok{.ok = true, .since = At(-60s)};
  const cmd::Outcome failing{.ok = false, .since = At()};
  const cmd::Outcome failingLater{.ok = false, .since = At(5s)};
  struct Case {
    double brightness;
    cmd::HealthFacts facts;
    std::string text;
  };
  // The facts stand in the order telemetry, lookups, bus, and one without an outcome is left out
  // of the line. When lookups and bus both fail the core is unreachable, even with telemetry ok,
  // and the time is the later of their two starts, the moment from which neither worked: 12:01:03
  // and 12:01:08 give 12:01:08 in either order.
  const std::vector<Case> cases = {
      {40, {ok, ok, ok}, "brightness 40 %; core: telemetry ok, lookups ok, bus ok"},
      {42.5, {ok, std::nullopt, std::nullopt}, "brightness 42.5 %; core: telemetry ok"},
      {0, {}, "brightness 0 %; core: not tried yet"},
      {100, {failing, ok, ok}, "brightness 100 %; core: telemetry failing, lookups ok, bus ok"},
      // Lookups fail but the bus answers: reachable, something is wrong.
      {40, {ok, failing, ok}, "brightness 40 %; core: telemetry ok, lookups failing, bus ok"},
      {40,
       {ok, failing, failingLater},
       "brightness 40 %; core unreachable since 12:01:08: telemetry ok, lookups failing, bus "
       "failing"},
      {40,
       {ok, failingLater, failing},
       "brightness 40 %; core unreachable since 12:01:08: telemetry ok, lookups failing, bus "
       "failing"},
      // The first poll not answered yet.
      {40,
       {failing, failing, std::nullopt},
       "brightness 40 %; core unreachable since 12:01:03: telemetry failing, lookups failing"},
  };
  for (const Case& c : cases) EXPECT_EQ(cmd::StatusText(c.brightness, c.facts), c.text);
}

TEST_F(StatusTextTest, RecordKeepsTheMomentOfEachChange) {
  cmd::HealthRecord record;
  record.NoteLookup(true, At());
  record.NoteLookup(false, At(10s));
  record.NoteLookup(false, At(20s));  // still failing: since stays
  record.NotePoll(false, At(12s));
  // Lookups have failed since 10 s and the bus since 12 s after 12:01:03, and the later one gives
  // 12:01:15. Had the repeated failure at 20 s moved the start, the line would say 12:01:23.
  EXPECT_EQ(cmd::StatusText(7, record.Facts()),
            "brightness 7 %; core unreachable since 12:01:15: lookups failing, bus failing");
  record.NoteLookup(true, At(30s));
  const cmd::HealthFacts facts = record.Facts();
  ASSERT_TRUE(facts.lookups);
  // Going back to ok is a change as well, so it starts a new time.
  EXPECT_EQ(facts.lookups->since, At(30s));
  // Nothing was noted for telemetry, and that stays distinct from a failure.
  EXPECT_EQ(facts.telemetry, std::nullopt);
}

TEST(ObservedPublisher, PassesEverythingThroughAndNotesTelemetry) {
  auto inner = std::make_shared<testkit::FakePublisher>();
  auto record = std::make_shared<cmd::HealthRecord>();
  cmd::ObservedPublisher publisher(inner, record);
  const auto& ctx = driversdk::Context::Background();
  const driversdk::VariableUpdate variable{};
  const driversdk::StateUpdate state{};
  const driversdk::DeviceEvent event{};

  // These calls go through the wrapper, whose record starts empty, so the telemetry outcome
  // checked below can only come from them.
  EXPECT_THAT(publisher.PublishVariable(ctx, variable), IsOk());
  EXPECT_THAT(publisher.PublishState(ctx, state), IsOk());
  ASSERT_TRUE(record->Facts().telemetry);
  EXPECT_TRUE(record->Facts().telemetry->ok);

  inner->SetFailing(true);
  EXPECT_FALSE(publisher.PublishVariable(ctx, variable));
  EXPECT_FALSE(record->Facts().telemetry->ok);
  // Other reports fail too but say nothing about telemetry.
  EXPECT_FALSE(publisher.PublishEvent(ctx, event));
  inner->SetFailing(false);
  EXPECT_THAT(publisher.PublishEvent(ctx, event), IsOk());
  // The event just went through, yet telemetry stays failing: its last outcome was the refused
  // variable, and an event must not cover that up.
  EXPECT_FALSE(record->Facts().telemetry->ok);
  // Two reports that passed, two refused and the last event: the wrapper hands a report on even
  // while the inner publisher fails.
  EXPECT_EQ(inner->Reports().size(), 5u);
}

// --- The journal's stream ------------------------------------------------------------

TEST(JournalStream, MatchesOnlyTheFileItNames) {
  testkit::TempDir dir("cmd_notify_test");
  const std::string path = (dir / "out").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Both files exist at once, so their inodes differ; this one supplies a well-formed pair that
  // names the wrong file.
  const int other = ::open((dir / "other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  struct stat st {
  }, otherSt{};
  ASSERT_EQ(::fstat(fd, &st), 0);
  ASSERT_EQ(::fstat(other, &otherSt), 0);
  // The expected form is the device number, a colon and the inode number, both in decimal.
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);

  EXPECT_TRUE(cmd::IsJournalStream(fd, dev + ":" + ino));
  // Beyond the absent value and the wrong files, each entry spoils the form in one way: a missing
  // half, no colon, or a stray character before or after. A parser that skipped blanks or ignored
  // a tail would accept some of them.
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
  for (const auto& value : others) EXPECT_FALSE(cmd::IsJournalStream(fd, value)) << *value;
  // The value is the one that matched above, but -1 is no open descriptor, so there is no file to
  // compare and the answer is false.
  EXPECT_FALSE(cmd::IsJournalStream(-1, dev + ":" + ino));
  ::close(fd);
  ::close(other);
}

}  // namespace
