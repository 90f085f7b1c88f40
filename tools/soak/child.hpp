// A child process whose standard output and standard error arrive line by
// line on a callback, and whose end can be awaited with a time limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "driversdk/error.hpp"

namespace soak {

// How a child ended.
struct ExitStatus {
  std::optional<int> code;    // set when it exited
  std::optional<int> signal;  // set when a signal ended it
  std::string Text() const;
};

class Child {
 public:
  using LineSink = std::function<void(std::string_view line)>;

  // Starts `path` with `args` and this process's environment changed by
  // `env` (an empty value removes the variable). Signals are left as a
  // shell would leave them. `sink` is called on a reader thread for every
  // line, without its line feed.
  static driversdk::Result<std::unique_ptr<Child>> Start(
      const std::string& path, const std::vector<std::string>& args,
      const std::map<std::string, std::string>& env, LineSink sink);

  ~Child();  // kills a child still running and waits for it
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  bool Running();
  void Signal(int signo) const;
  // Waits up to `timeout` for the end, and for the last of its output.
  std::optional<ExitStatus> WaitExit(std::chrono::milliseconds timeout);

 private:
  Child(pid_t pid, int pidfd, int out, LineSink sink);
  void read(int fd);

  pid_t pid_;
  int pidfd_;
  LineSink sink_;
  std::optional<ExitStatus> exit_;
  std::thread reader_;
};

}  // namespace soak
