// Runs an executable as a child process with a controlled environment and
// captures its standard output line by line as it arrives, and its standard
// error whole.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

using Env = std::map<std::string, std::string>;
using SteadyTime = std::chrono::steady_clock::time_point;

// One line of standard output, as a reader of the pipe saw it.
struct OutputLine {
  std::string text;      // without the line feed
  SteadyTime arrivedAt;  // when the reader had the whole line
  bool complete;         // false only for trailing bytes without a line feed
};

// How the child ended: an exit status, or the signal that killed it.
struct ExitResult {
  std::optional<int> status;
  std::optional<int> signal;
};

class ChildProcess {
 public:
  // Starts `path` with `argv` (argv[0] included) and exactly `env` as its
  // environment; standard input is /dev/null. Signal dispositions and mask
  // are reset, so the child sees SIGINT and SIGTERM as a shell would give
  // them. With `closeStdout`, nobody reads standard output: the read end of
  // its pipe is closed at once, so every write to it fails. Returns nullptr
  // when the child cannot be started.
  static std::unique_ptr<ChildProcess> Start(const std::string& path,
                                             const std::vector<std::string>& argv, const Env& env,
                                             bool closeStdout = false);

  // Takes over a started child and the read ends of its two pipes
  // (`stdoutFd` -1 when standard output is not read).
  ChildProcess(pid_t pid, int stdoutFd, int stderrFd);
  // Kills the child if it still runs, and waits for it and for its output.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int signo) const;

  // Waits until the child has handlers installed for all of `signals` (as
  // the kernel reports them in /proc); false on timeout or when the child
  // has ended.
  bool WaitUntilCatching(std::initializer_list<int> signals,
                         std::chrono::milliseconds timeout) const;

  // Waits until a line of standard output satisfies `match`; returns it.
  std::optional<OutputLine> WaitForLine(const std::function<bool(const std::string&)>& match,
                                        std::chrono::milliseconds timeout) const;

  // Waits until the child has ended and both pipes are at their end.
  std::optional<ExitResult> WaitExit(std::chrono::milliseconds timeout) const;

  std::vector<OutputLine> StdoutLines() const;
  std::string Stderr() const;

 private:
  void readStdout(int fd);
  void readStderr(int fd);
  void reap();

  pid_t pid_ = -1;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<OutputLine> lines_;
  std::string stderr_;
  bool stdoutDone_ = false;
  bool stderrDone_ = false;
  std::optional<ExitResult> exit_;
  std::thread stdoutReader_;
  std::thread stderrReader_;
  std::thread reaper_;
};

}  // namespace testsupport
