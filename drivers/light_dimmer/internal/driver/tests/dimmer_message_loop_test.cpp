/*
 * Runs a started driver against a loopback HTTP core and checks how its message loop polls: which
 * ID it asks after, how it handles the messages of a reply, what a failed poll does and how Stop
 * treats an open one. Tests queue their replies before start, because the first poll goes out
 * right away. Most then wait for a later poll to be recorded: the loop handles one reply before it
 * asks again, so by then the earlier messages have taken effect.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/running_driver.hpp"
#include "testkit/result_matchers.hpp"

namespace driver {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testkit::CoreRecord;
using testkit::IsOk;
using testkit::LoopbackCore;

class MessageLoop : public testkit::RunningDriver {};

TEST_F(MessageLoop, HandlesRepliesInOrderAndAsksAfterTheHighestId) {
  // Ends an empty poll after 20 ms. Otherwise the core would hold it for the 10000 ms the driver
  // asks for, which is as long as the WaitFor below allows.
  core.SetIdleHold(milliseconds(20));
  // The IDs are out of order on purpose: the messages must be handled as they arrive, not sorted
  // by ID.
  core.QueuePollReply(
      {200, LoopbackCore::PollBody({message(7, R"({"value":7})"), message(3, R"({"value":3})"),
                                    message(9, R"({"value":9})")})});
  auto& harness = make();
  start();

  ASSERT_TRUE(core.WaitFor([](const CoreRecord& s) { return s.polls.size() >= 2; }, seconds(10)));
  const CoreRecord state = core.State();
  EXPECT_EQ(state.polls[0].driverID, "light_dimmer");
  EXPECT_EQ(state.polls[0].afterID, "0");
  EXPECT_EQ(state.polls[0].limit, "200");
  EXPECT_EQ(state.polls[0].waitMs, "10000");
  EXPECT_EQ(state.polls[1].afterID, "9");

  std::vector<std::string> reported;
  for (const auto& v : harness.publisher->Variables()) reported.push_back(v.text);
  // "100" is the report made at start from the default brightness; the other three follow the
  // order of the reply.
  EXPECT_EQ(reported, (std::vector<std::string>{"100", "7", "3", "9"}));
}

TEST_F(MessageLoop, IgnoredMessagesRaiseAfterIdToo) {
  core.SetIdleHold(milliseconds(20));
  // The higher ID comes first, so a loop that kept the last ID seen would ask after 4 instead of
  // 12. Both messages are ignored, one for its type and one for its null payload, yet they must
  // count, or the next poll would ask for them again.
  core.QueuePollReply({200, LoopbackCore::PollBody({message(12, R"({"value":5})", "dimming.get"),
                                                    message(4, "null")})});
  make(R"({"initial_brightness":20})");
  start();
  ASSERT_TRUE(core.WaitFor([](const CoreRecord& s) { return s.polls.size() >= 2; }, seconds(10)));
  EXPECT_EQ(core.State().polls[1].afterID, "12");
  EXPECT_EQ(h->driver->currentBrightness(), 20);
}

// A payload nested deep (600 levels, 603 in the reply) is read like any
// other: it neither blocks the bus nor hides the messages after it.
TEST_F(MessageLoop, DeeplyNestedPayloadIsHandledAndTheNextMessageToo) {
  core.SetIdleHold(milliseconds(20));
  // The 599 arrays sit inside the payload's object, which makes 600 levels, and the reply around
  // it adds three more.
  const std::string deep = std::string(599, '[') + std::string(599, ']');
  core.QueuePollReply(
      {200, LoopbackCore::PollBody({message(5, R"({"x":)" + deep + R"(,"value":33})"),
                                    message(6, R"({"value":61})")})});
  auto& harness = make(R"({"initial_brightness":20})");
  start();

  ASSERT_TRUE(core.WaitFor([](const CoreRecord& s) { return s.polls.size() >= 2; }, seconds(10)));
  EXPECT_EQ(core.State().polls[0].status, 200);
  EXPECT_EQ(core.State().polls[1].afterID, "6");
  std::vector<std::string> reported;
  for (const auto& v : harness.publisher->Variables()) reported.push_back(v.text);
  EXPECT_EQ(reported, (std::vector<std::string>{"20", "33", "61"}));
  EXPECT_EQ(harness.driver->currentBrightness(), 61);
  EXPECT_TRUE(harness.logger->Lines().empty());
}

// Beyond 10000 levels in all the reply is refused as malformed: the poll
// fails and asks for the same messages again.
TEST_F(MessageLoop, PayloadBeyondTheNestingLimitFailsThePoll) {
  core.SetIdleHold(milliseconds(20));
  // Here the payload is the arrays alone: 9998 levels plus the reply's three make 10001, one more
  // than the limit.
  const std::string tooDeep = std::string(9998, '[') + std::string(9998, ']');
  core.QueuePollReply({200, LoopbackCore::PollBody({message(5, tooDeep)})});
  make();
  start();

  ASSERT_TRUE(core.WaitFor([](const CoreRecord& s) { return s.polls.size() >= 2; }, seconds(10)));
  // The refused reply carried ID 5, but nothing from it may count, so the loop still asks after 0.
  EXPECT_EQ(core.State().polls[1].afterID, "0");
  const auto lines = h->logger->Lines();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0].msg, "driver-messages poll failed");
  ASSERT_EQ(lines[0].kv.size(), 2u);
  EXPECT_NE(lines[0].kv[1].find("nesting too deep (more than 10000 levels)"), std::string::npos)
      << lines[0].kv[1];
}

// The parameter says whether the driver is given a logger.
class FailedPoll : public MessageLoop, public ::testing::WithParamInterface<bool> {};

TEST_P(FailedPoll, LogsPausesAndKeepsAfterId) {
  const bool withLogger = GetParam();
  core.SetIdleHold(milliseconds(20));
  // Moves the ID to 5 first, so that keeping it after the failure can be told from falling back to
  // 0. The empty object has no value and changes nothing else.
  core.QueuePollReply({200, LoopbackCore::PollBody({message(5, "{}")})});
  core.QueuePollReply({500, "boom\n"});
  make("", withLogger);
  start();

  ASSERT_TRUE(core.WaitFor([](const CoreRecord& s) { return s.polls.size() >= 3; }, seconds(10)));
  const CoreRecord state = core.State();
  EXPECT_EQ(state.polls[1].status, 500);
  EXPECT_EQ(state.polls[1].afterID, "5");
  EXPECT_EQ(state.polls[2].afterID, "5");
  // The pause starts only after the failed reply has arrived.
  EXPECT_GE(state.polls[2].received - state.polls[1].answered, milliseconds(750));

  // The harness keeps its logger object even when the driver is not given it, so the lines can be
  // read in both cases.
  const auto lines = h->logger->Lines();
  if (withLogger) {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "DEBUG");
    EXPECT_EQ(lines[0].msg, "driver-messages poll failed");
    // The reply body was "boom\n"; the error text carries it without the line break.
    EXPECT_EQ(lines[0].kv,
              (std::vector<std::string>{
                  "err", "poll driver messages failed: 500 Internal Server Error: boom"}));
  } else {
    EXPECT_TRUE(lines.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutLogger, FailedPoll, ::testing::Bool());

// The bus holds an idle poll for the whole wait the driver asks for. The poll
// must end as an ordinary empty reply, not as a failure.
TEST_F(MessageLoop, IdlePollHeldForFullWaitIsNoFailure) {
  make();
  start();
  // The second poll arriving shows that the loop went on after the empty reply. The 20 s limit
  // leaves room for the full 10 s hold.
  ASSERT_TRUE(core.WaitFor(
      [](const CoreRecord& s) { return !s.polls.empty() && s.pollsReceived >= 2; }, seconds(20)));
  const CoreRecord state = core.State();
  EXPECT_EQ(state.polls[0].status, 200);
  // Allows 100 ms less than the 10000 ms asked for.
  EXPECT_GE(state.polls[0].answered - state.polls[0].received, milliseconds(9900));
  EXPECT_TRUE(h->logger->Lines().empty());
}

TEST_F(MessageLoop, StopWaitsForOpenPollAndHandlesItsReply) {
  // The reply is held for one second, so that Stop below is called while this poll is still open.
  core.QueuePollReply(
      {200, LoopbackCore::PollBody({message(11, R"({"brightness":61})")}), seconds(1)});
  core.SetIdleHold(milliseconds(20));
  make();
  start();
  // pollsReceived counts a request on arrival, before its answer, which is the moment this test
  // needs.
  ASSERT_TRUE(core.WaitFor([](const CoreRecord& s) { return s.pollsReceived >= 1; }, seconds(10)));

  ASSERT_THAT(h->driver->Stop(driversdk::Context::Background()), IsOk());
  const auto stopped = std::chrono::steady_clock::now();

  const CoreRecord state = core.State();
  ASSERT_FALSE(state.polls.empty());
  // Stop may not return before the open poll has been answered, and the checks below show that its
  // message was handled too.
  EXPECT_LE(state.polls[0].answered, stopped);
  EXPECT_EQ(h->driver->currentBrightness(), 61);
  const auto variables = h->publisher->Variables();
  ASSERT_FALSE(variables.empty());
  EXPECT_EQ(variables.back().text, "61");
  EXPECT_EQ(variables.back().source, "DRIVER");
}

}  // namespace
}  // namespace driver
