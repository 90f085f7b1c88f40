// A child process for tests and tools: it starts an executable with its
// arguments and environment, hands over its output (lines kept in memory,
// lines on a callback, or a log file the child writes itself), waits for a
// line or for the end with a time limit, and signals it. The child never
// outlives the object: a destroyed ChildProcess kills (or stops) and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driversdk/error.hpp"

namespace testkit {

using Env = std::map<std::string, std::string>;
using SteadyTime = std::chrono::steady_clock::time_point;

// Where the child's standard output and standard error go.
enum class Output {
  kSeparate,      // output kept as lines, standard error kept as one text
  kMerged,        // both on one pipe, kept as lines
  kStdoutClosed,  // nobody reads standard output: every write to it fails
  kLogFile,       // both written by the child to `logPath`; nothing is read
};

// What to start and how (each member has a default, so that a designated
// initializer names only what it changes).
struct Command {
  std::string path{};                   // the executable
  std::vector<std::string> args{};      // its arguments, after argv[0]
  std::string argv0{};                  // the name it is invoked under; empty: `path`
  Env env{};                            // set for the child, over what it inherits
  std::vector<std::string> unsetEnv{};  // removed from what it inherits
  // false: the child sees only `env`, and the sanitizer runtimes' options
  // (ASAN_OPTIONS, LSAN_OPTIONS, TSAN_OPTIONS, UBSAN_OPTIONS) of this process,
  // so that a sanitized child runs with the same suppressions.
  bool inheritEnv = true;
  Output output = Output::kSeparate;
  std::string logPath{};  // kLogFile: truncated at the start
  // Takes every line (without its line feed) on the reader thread instead of
  // keeping it; a last line without a line feed comes too.
  std::function<void(std::string_view line)> onLine{};
  // On destruction: SIGTERM, and SIGKILL only after this long. Zero: SIGKILL
  // at once.
  std::chrono::milliseconds stopGrace{0};
};

// One line of output, as the reader of the pipe saw it.
struct OutputLine {
  std::string text;      // without the line feed
  SteadyTime arrivedAt;  // when the reader had the whole line
  bool complete;         // false only for trailing bytes without a line feed
};

// How the child ended: an exit status, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  std::string Text() const;  // "exit 0", "killed by Terminated"
};

class ChildProcess {
 public:
  // Starts the command with standard input on /dev/null, an empty signal
  // mask and SIGINT, SIGTERM, SIGPIPE, SIGUSR1 and SIGUSR2 at their defaults,
  // as a shell would start it.
  static driversdk::Result<ChildProcess> Start(Command command);

  ChildProcess();  // no process: a place to move one into later
  ChildProcess(ChildProcess&& other) noexcept;
  // Ends the process held so far as the destructor does.
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Ends a child that still runs (see Command::stopGrace), reaps it and
  // waits for the last of its output.
  ~ChildProcess();

  bool Started() const { return state_ != nullptr; }
  pid_t Pid() const;
  const std::string& LogPath() const;
  // False once the child has ended (whether or not it was reaped yet).
  bool Running() const;
  // Through a pidfd: never reaches another process that took over the pid.
  void Signal(int signo) const;

  // Waits until the child has handlers installed for all of `signals` (as
  // the kernel reports them in /proc); false on timeout or when it ended.
  bool WaitUntilCatching(std::initializer_list<int> signals,
                         std::chrono::milliseconds timeout) const;

  // Waits until a whole line of output satisfies `match` and returns it
  // (read from the log file with kLogFile); nothing on timeout, or once the
  // output has ended without such a line.
  std::optional<OutputLine> WaitForLine(const std::function<bool(const std::string&)>& match,
                                        std::chrono::milliseconds timeout) const;

  // Waits until the child has ended and its output is read to the end, and
  // reaps it; nothing on timeout (the child is left running).
  std::optional<ExitStatus> WaitExit(std::chrono::milliseconds timeout);
  // SIGKILL, then waits for the end.
  ExitStatus Kill();
  // SIGCONT (a stopped child would not act) and SIGTERM; SIGKILL when it has
  // not ended within `grace`.
  ExitStatus Stop(std::chrono::milliseconds grace);

  // The lines kept so far (standard output, with standard error when merged).
  std::vector<OutputLine> Lines() const;
  // Standard error so far (kSeparate and kStdoutClosed).
  std::string Stderr() const;

 private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  void finish();

  std::unique_ptr<State> state_;
};

}  // namespace testkit
