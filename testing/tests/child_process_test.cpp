// The child process helper against small shell scripts: where output goes
// in each mode, exit statuses, the environment the child sees, signals, and
// that no child outlives its object.
#include "testkit/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/result_matchers.hpp"
#include "testkit/temp_dir.hpp"

namespace testkit {
namespace {

using namespace std::chrono_literals;

// Generous: the machine may be busy with other builds.
constexpr auto kWait = 30s;

Command Shell(const std::string& script) {
  return Command{.path = "/bin/sh", .args = {"-c", script}};
}

std::vector<std::string> Texts(const std::vector<OutputLine>& lines) {
  std::vector<std::string> out;
  // A last line without its line feed is marked, so "tail" comes out as "tail<partial>".
  for (const auto& l : lines) out.push_back(l.text + (l.complete ? "" : "<partial>"));
  return out;
}

// A file that can't be opened gives an empty string, so a missing file shows up as a failed
// comparison.
std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// True once no process has the pid (it was killed and reaped).
bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class ChildProcessTest : public ::testing::Test {
 protected:
  // Each test gets its own folder, so a log or marker left by one can't satisfy another.
  TempDir dir_{"child_process_test"};
};

// --- Output ------------------------------------------------------------------

struct OutputCase {
  const char* name;
  Output output;
  std::vector<std::string> lines;  // kept lines, "<partial>" marks the last without a line feed
  std::string stderrText;
  // Compared only in the kLogFile case.
  std::string logText;
};
// GoogleTest finds this overload by its name and prints the case's name where it would otherwise
// dump bytes.
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class OutputTest : public ChildProcessTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(OutputTest, GoesWhereTheModeSays) {
  const OutputCase& c = GetParam();
  // Output alternates between both streams to show the order when they are merged, and printf
  // leaves a last line without a line feed.
  Command command = Shell("echo one; echo two >&2; echo three; printf tail");
  command.output = c.output;
  // Set in every mode, so that the last check can show that the other modes create no log file.
  command.logPath = (dir_ / "child.log").string();
  auto child = ChildProcess::Start(command);
  ASSERT_THAT(child, IsOk());

  // This has to work in log file mode too, where Lines() stays empty.
  auto line = child->WaitForLine([](const std::string& l) { return l == "three"; }, kWait);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, "three");
  EXPECT_TRUE(line->complete);
  // The comparisons below need all the output, including the tail written after "three", so they
  // come after the exit.
  auto exited = child->WaitExit(kWait);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, 0);
  EXPECT_EQ(Texts(child->Lines()), c.lines);
  EXPECT_EQ(child->Stderr(), c.stderrText);
  if (c.output == Output::kLogFile) {
    EXPECT_EQ(FileText(command.logPath), c.logText);
  }
  EXPECT_EQ(std::filesystem::exists(command.logPath), c.output == Output::kLogFile);
}

// The function at the end supplies the test name's suffix, such as Separate, in place of an index.
INSTANTIATE_TEST_SUITE_P(
    Table, OutputTest,
    ::testing::Values(
        OutputCase{"Separate", Output::kSeparate, {"one", "three", "tail<partial>"}, "two\n", ""},
        OutputCase{"Merged", Output::kMerged, {"one", "two", "three", "tail<partial>"}, "", ""},
        OutputCase{"LogFile", Output::kLogFile, {}, "", "one\ntwo\nthree\ntail"}),
    [](const auto& test) { return std::string(test.param.name); });

// The trap makes the shell and the programs it starts ignore SIGPIPE, so writing to the closed
// pipe fails with a status and kills nobody. The loop ends only on such a failure: if standard
// output stayed open, WaitExit would time out.
TEST_F(ChildProcessTest, ClosedStandardOutputFailsEveryWrite) {
  // Writes succeed only until the read end is closed, just after the start.
  Command command = Shell(
      "trap '' PIPE; while /bin/echo lost 2>/dev/null; do sleep 0.01; done; "
      "echo 'write failed' >&2");
  command.output = Output::kStdoutClosed;
  auto child = ChildProcess::Start(command);
  ASSERT_THAT(child, IsOk());
  auto exited = child->WaitExit(kWait);
  ASSERT_TRUE(exited);
  EXPECT_NE(child->Stderr().find("write failed"), std::string::npos) << child->Stderr();
  EXPECT_TRUE(child->Lines().empty());
}

TEST_F(ChildProcessTest, LineCallbackTakesEveryLineInsteadOfKeepingIt) {
  // Declared before the child, whose callback refers to it, so that it is destroyed after the
  // child.
  std::vector<std::string> seen;  // written by the reader thread only until the end
  Command command = Shell("echo a; echo b >&2; printf c");
  command.output = Output::kMerged;
  command.onLine = [&](std::string_view l) { seen.emplace_back(l); };
  auto child = ChildProcess::Start(command);
  ASSERT_THAT(child, IsOk());
  ASSERT_TRUE(child->WaitExit(kWait));
  // Read without a lock, which relies on the last callback having returned before WaitExit does.
  // The unfinished "c" is delivered as well.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(child->Lines().empty());
}

TEST_F(ChildProcessTest, WaitForLineGivesUpOnceTheOutputHasEnded) {
  for (Output output : {Output::kSeparate, Output::kLogFile}) {
    Command command = Shell("echo a");
    command.output = output;
    command.logPath = (dir_ / "child.log").string();
    auto child = ChildProcess::Start(command);
    ASSERT_THAT(child, IsOk());
    const auto t0 = std::chrono::steady_clock::now();
    // The child never prints "b", so only the end of its output can finish this wait early.
    EXPECT_FALSE(child->WaitForLine([](const std::string& l) { return l == "b"; }, 5min));
    // Well before the five minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kWait);
  }
}

// --- Exit ---------------------------------------------------------------------

TEST_F(ChildProcessTest, ReportsTheExitCodeOrTheSignal) {
  auto exits = ChildProcess::Start(Shell("exit 3"));
  ASSERT_THAT(exits, IsOk());
  auto e = exits->WaitExit(kWait);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, 3);
  EXPECT_EQ(e->signal, std::nullopt);
  EXPECT_EQ(e->Text(), "exit 3");
  EXPECT_FALSE(exits->Running());

  auto killed = ChildProcess::Start(Shell("kill -TERM $$; sleep 30"));
  ASSERT_THAT(killed, IsOk());
  e = killed->WaitExit(kWait);
  ASSERT_TRUE(e);
  // Code and signal exclude each other: a child that exits has only the first, and a killed one
  // only the second.
  EXPECT_EQ(e->code, std::nullopt);
  EXPECT_EQ(e->signal, SIGTERM);
  EXPECT_EQ(e->Text(), std::string("killed by ") + strsignal(SIGTERM));
}

TEST_F(ChildProcessTest, WaitExitLeavesARunningChildAlone) {
  // exec replaces the shell, so the pid is that of sleep itself. Signals reach it directly and no
  // grandchild is left behind.
  auto child = ChildProcess::Start(Shell("exec sleep 30"));
  ASSERT_THAT(child, IsOk());
  // Running out of time gives an empty result and must leave the child untouched.
  EXPECT_FALSE(child->WaitExit(50ms));
  EXPECT_TRUE(child->Running());
  const ExitStatus e = child->Kill();
  EXPECT_EQ(e.signal, SIGKILL);
  EXPECT_FALSE(child->Running());
}

TEST_F(ChildProcessTest, StopEndsAStoppedChildWithSigterm) {
  auto child = ChildProcess::Start(Shell("exec sleep 30"));
  ASSERT_THAT(child, IsOk());
  // A stopped process doesn't act on SIGTERM until it is continued, while SIGKILL works at once.
  // Seeing SIGTERM below therefore means that Stop also resumed the child.
  child->Signal(SIGSTOP);
  const ExitStatus e = child->Stop(kWait);
  EXPECT_EQ(e.signal, SIGTERM);
}

TEST_F(ChildProcessTest, StartFailureIsAnError) {
  auto child = ChildProcess::Start(Command{.path = (dir_ / "no-such-program").string()});
  // The message has to name the program, or a failed start would be hard to trace.
  EXPECT_THAT(child,
              ErrorIs(driversdk::ErrorCode::Unknown, ::testing::HasSubstr("no-such-program")));
  EXPECT_FALSE(ChildProcess::Start(Command{}));
}

// --- Lifetime -----------------------------------------------------------------

TEST_F(ChildProcessTest, DestroyedObjectKillsAndReapsItsChild) {
  pid_t pid = -1;
  {
    auto child = ChildProcess::Start(Shell("exec sleep 30"));
    ASSERT_THAT(child, IsOk());
    // Copied out, because the object is gone by the time the pid is checked.
    pid = child->Pid();
    ASSERT_FALSE(Gone(pid));
  }
  // Killing alone would not be enough: an unreaped child still holds its pid, and kill with signal
  // 0 would succeed.
  EXPECT_TRUE(Gone(pid));
}

TEST_F(ChildProcessTest, MoveAssignmentEndsTheChildHeldBefore) {
  auto first = ChildProcess::Start(Shell("exec sleep 30"));
  auto second = ChildProcess::Start(Shell("exec sleep 30"));
  ASSERT_TRUE(first && second);
  const pid_t firstPid = first->Pid();
  const pid_t secondPid = second->Pid();
  *first = std::move(*second);
  EXPECT_TRUE(Gone(firstPid));
  EXPECT_EQ(first->Pid(), secondPid);
  EXPECT_TRUE(first->Running());
  // The object moved from must let go of the child, or its destructor would end the one that first
  // now holds.
  EXPECT_FALSE(second->Started());
}

TEST_F(ChildProcessTest, StopGraceGivesTheChildSigtermFirst) {
  const auto marker = dir_ / "terminated";
  // Only the trap writes the marker, so a child ended by SIGKILL leaves none. The sleeps are short
  // because the shell runs a trap only after its current command has ended.
  Command command = Shell("trap 'echo term > " + marker.string() +
                          "; exit 0' TERM; echo ready; while :; do sleep 0.05; done");
  command.stopGrace = kWait;
  {
    auto child = ChildProcess::Start(command);
    ASSERT_THAT(child, IsOk());
    // Without this wait, SIGTERM could arrive before the shell has set its trap and end it without
    // a marker.
    ASSERT_TRUE(child->WaitUntilCatching({SIGTERM}, kWait));
  }
  // Read after the block, since it is the destructor that sends the signal and waits for the
  // child.
  EXPECT_EQ(FileText(marker), "term\n");
}

TEST_F(ChildProcessTest, WaitUntilCatchingSeesTheHandlers) {
  auto child = ChildProcess::Start(
      Shell("trap 'exit 7' INT TERM; echo ready; while :; do sleep 0.05; done"));
  ASSERT_THAT(child, IsOk());
  // Both handlers must be in place before the signal is sent; otherwise SIGINT could end the child
  // by signal and there would be no exit code 7.
  ASSERT_TRUE(child->WaitUntilCatching({SIGINT, SIGTERM}, kWait));
  child->Signal(SIGINT);
  auto e = child->WaitExit(kWait);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, 7);
  // Once it has ended, nothing is caught any more.
  EXPECT_FALSE(child->WaitUntilCatching({SIGINT}, kWait));
}

// --- Command line and environment ---------------------------------------------

TEST_F(ChildProcessTest, RunsUnderTheGivenName) {
  // "; true": the shell itself must read its command line, not exec tr.
  Command command = Shell("tr '\\0' ' ' < /proc/$$/cmdline; true");
  // Changes only the first argument the process sees; the program run is still /bin/sh.
  command.argv0 = "renamed-shell";
  auto child = ChildProcess::Start(command);
  ASSERT_THAT(child, IsOk());
  ASSERT_TRUE(child->WaitExit(kWait));
  auto lines = child->Lines();
  // The kernel separates the arguments with zero bytes, which tr turns into spaces, so the command
  // line arrives as a single line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].text.starts_with("renamed-shell -c ")) << lines[0].text;
}

struct EnvCase {
  const char* name;
  bool inherit;
  Env env;
  std::vector<std::string> unset;
  std::string seen;  // TESTKIT_INHERITED, TESTKIT_GIVEN as the child sees them
};
void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

class EnvTest : public ChildProcessTest, public ::testing::WithParamInterface<EnvCase> {};

TEST_P(EnvTest, ChildSeesWhatTheCommandSays) {
  const EnvCase& c = GetParam();
  // Set only around Start and removed before the first assertion on the child, so that a failing
  // case doesn't leave it behind for later tests.
  ASSERT_EQ(::setenv("TESTKIT_INHERITED", "from-parent", 1), 0);
  // The form ${NAME-unset} prints "unset" only for a variable that doesn't exist, so one that is
  // set but empty would still be told apart.
  Command command = Shell("echo \"${TESTKIT_INHERITED-unset} ${TESTKIT_GIVEN-unset}\"");
  command.inheritEnv = c.inherit;
  command.env = c.env;
  command.unsetEnv = c.unset;
  auto child = ChildProcess::Start(command);
  ::unsetenv("TESTKIT_INHERITED");
  ASSERT_THAT(child, IsOk());
  ASSERT_TRUE(child->WaitExit(kWait));
  EXPECT_EQ(Texts(child->Lines()), std::vector<std::string>{c.seen});
}

// A given variable wins over the inherited one of the same name, and without inheritance only the
// given ones remain. The script still runs in that last case because echo is built into the shell
// and needs no PATH.
INSTANTIATE_TEST_SUITE_P(
    Table, EnvTest,
    ::testing::Values(EnvCase{"Inherited", true, {{"TESTKIT_GIVEN", "x"}}, {}, "from-parent x"},
                      EnvCase{"Overridden", true, {{"TESTKIT_INHERITED", "y"}}, {}, "y unset"},
                      EnvCase{"Unset", true, {}, {"TESTKIT_INHERITED"}, "unset unset"},
                      EnvCase{"OnlyGiven", false, {{"TESTKIT_GIVEN", "z"}}, {}, "unset z"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace testkit
