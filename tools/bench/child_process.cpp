/*
 * Starts a program with a merged environment and its output in a log file, then signals, waits for
 * and reaps it. The object owns the process through its pid, where -1 means there is none; moving
 * hands the pid over, and reaping clears it, so no signal goes to a number the system may have
 * given to another process. WaitForLine stands apart and only polls a file such as that log.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace bench {

using driversdk::Fail;
using driversdk::Result;

Result<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv,
                                         const std::map<std::string, std::string>& env,
                                         const std::string& logPath) {
  if (argv.empty()) return Fail("no program to start");
  // A map gives each name one value, so an entry of `env` replaces the inherited one.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv(*e);
    // The first '=' ends the name: "A=b=c" becomes A with the value "b=c".
    const auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  // Taken once envStrings is complete, since growing the vector could move the strings. They must
  // stay unchanged until the spawn.
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Has to follow the open above; earlier, it would copy the harness's own standard output.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  // No PATH search takes place, so argv[0] must be a path. The error comes back as the return
  // value, not in errno.
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail("start " + argv[0] + ": " + std::strerror(rc));
  return ChildProcess(pid, logPath);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), logPath_(std::move(other.logPath_)) {
  // Leaves the source without a process, so its destructor stops nothing.
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended first; overwriting its pid would leave it running and
    // unreaped.
    Stop();
    pid_ = other.pid_;
    logPath_ = std::move(other.logPath_);
    other.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { Stop(); }

// Reaps a child that has ended, so its exit status is gone and a later Wait or Stop returns
// nothing.
bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void ChildProcess::Signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

std::optional<int> ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return std::nullopt;
  // A stopped child would not act on SIGTERM.
  kill(pid_, SIGCONT);
  kill(pid_, SIGTERM);
  return Wait(grace);
}

// Checks every 10 ms without blocking. After the timeout comes SIGKILL, which a process cannot
// catch, and then a blocking wait to reap it.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  pid_t rc = 0;
  while ((rc = waitpid(pid_, &status, WNOHANG)) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      rc = waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  // A child that exits with 3 gives 3; one ended by SIGKILL gives nothing.
  if (rc > 0 && WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

Result<std::string> WaitForLine(const std::string& path, const std::string& prefix,
                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Opened anew and read from the top each round, so a file that does not exist yet is simply
    // tried again.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(prefix)) return line;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Fail("no line \"" + prefix + "\" in " + path);
}

}  // namespace bench
