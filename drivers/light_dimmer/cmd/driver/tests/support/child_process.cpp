/*
 * Runs a program as a child process and lets tests watch its output and its end. Start builds the
 * pipes, signal state and environment and spawns the child; the object then runs three threads,
 * two that drain the pipes to end of file and one that waits for the exit. They record what they
 * see under mu_ and notify changed_, and the waiting methods sleep on that condition until their
 * predicate holds or the time is up. The destructor kills a child not yet recorded as ended, then
 * joins the threads.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace testsupport {
namespace {

// Destroys the spawn attributes and file actions on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

// Returns null when a pipe or the spawn fails, with the descriptors opened so far closed again.
// argv is passed on as it stands, so its first element must be the program's own name.
std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& path,
                                                  const std::vector<std::string>& argv,
                                                  const Env& env, bool closeStdout) {
  int out[2], err[2];
  // Close-on-exec keeps these ends out of the exec'd program; the copies dup2 makes on 1 and 2
  // lack the flag and survive. A stray copy of a write end would hold back the end of file the
  // readers wait for.
  if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return nullptr;
  }

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err[1], STDERR_FILENO);
  // A blocked mask and ignored signals would otherwise pass through exec, so the child starts with
  // nothing blocked and these five at their default action.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signo : {SIGINT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2}) sigaddset(&defaults, signo);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envText;
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  // The child sees only the environment a test gives it, except for the
  // sanitizer runtimes' options: under a sanitizer build the driver must run
  // with the same suppressions and settings as the test that starts it.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && !env.contains(name)) envText.push_back(std::string(name) + "=" + value);
  }
  // Pointers are taken only once envText is complete, since a later push_back could move the
  // strings they point into.
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid;
  const int rc =
      ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, args.data(), envp.data());
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns the error number itself. The parent's write ends are closed by now in
  // either case, or the readers would never see end of file.
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return nullptr;
  }

  if (closeStdout) {
    ::close(out[0]);
    // With no read end left, the child's writes to stdout fail with SIGPIPE or EPIPE; -1 makes
    // readStdout skip reading and report stdout as done at once.
    out[0] = -1;
  }
  // The reader threads take over both descriptors and close them.
  return std::make_unique<ChildProcess>(pid, out[0], err[0]);
}

ChildProcess::ChildProcess(pid_t pid, int stdoutFd, int stderrFd) : pid_(pid) {
  stdoutReader_ = std::thread(&ChildProcess::readStdout, this, stdoutFd);
  stderrReader_ = std::thread(&ChildProcess::readStderr, this, stderrFd);
  reaper_ = std::thread(&ChildProcess::reap, this);
}

ChildProcess::~ChildProcess() {
  {
    std::lock_guard lock(mu_);
    if (!exit_) ::kill(pid_, SIGKILL);
  }
  reaper_.join();
  stdoutReader_.join();
  stderrReader_.join();
}

void ChildProcess::Signal(int signo) const { ::kill(pid_, signo); }

namespace {

// The set of signals the process catches, from the SigCgt line of its
// /proc status; nullopt once the process is gone.
std::optional<unsigned long long> caughtSignals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigCgt:")) return std::stoull(line.substr(7), nullptr, 16);
  }
  return std::nullopt;
}

}  // namespace

bool ChildProcess::WaitUntilCatching(std::initializer_list<int> signals,
                                     std::chrono::milliseconds timeout) const {
  unsigned long long wanted = 0;
  // Signal n is bit n-1 of the mask: SIGINT (2) and SIGTERM (15) give 0x2 | 0x4000 = 0x4002.
  for (int signo : signals) wanted |= 1ULL << (signo - 1);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto caught = caughtSignals(pid_);
    if (caught && (*caught & wanted) == wanted) return true;
    std::unique_lock lock(mu_);
    if (!caught || exit_ || std::chrono::steady_clock::now() >= deadline) return false;
    // Nothing announces the change, so look again shortly (or when the
    // child ends).
    changed_.wait_for(lock, std::chrono::milliseconds(5), [&] { return exit_.has_value(); });
  }
}

void ChildProcess::readStdout(int fd) {
  std::string pending;
  char buf[4096];
  for (; fd >= 0;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Taken before waiting for the lock, and shared by all lines this read completes.
    const SteadyTime now = std::chrono::steady_clock::now();
    pending.append(buf, static_cast<std::size_t>(n));
    std::lock_guard lock(mu_);
    // A read may end mid-line: after "ab\ncd", "ab" is stored and "cd" stays pending until its
    // newline or end of file.
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      lines_.push_back(OutputLine{pending.substr(0, nl), now, true});
      pending.erase(0, nl + 1);
    }
    changed_.notify_all();
  }
  if (fd >= 0) ::close(fd);
  std::lock_guard lock(mu_);
  if (!pending.empty())
    lines_.push_back(OutputLine{pending, std::chrono::steady_clock::now(), false});
  stdoutDone_ = true;
  changed_.notify_all();
}

void ChildProcess::readStderr(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    stderr_.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  stderrDone_ = true;
  changed_.notify_all();
}

void ChildProcess::reap() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Only one of the two fields is set, depending on whether the child exited or was killed by a
  // signal.
  ExitResult result;
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  std::lock_guard lock(mu_);
  exit_ = result;
  changed_.notify_all();
}

// Lines already received count too. match runs with mu_ held, so it must not call methods that
// lock it. An unterminated last line is never offered, and nullopt means either timeout or end of
// output.
std::optional<OutputLine> ChildProcess::WaitForLine(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Kept across wake-ups, so each line is tested once.
  std::size_t seen = 0;
  std::optional<OutputLine> found;
  changed_.wait_for(lock, timeout, [&] {
    for (; seen < lines_.size(); ++seen) {
      if (lines_[seen].complete && match(lines_[seen].text)) {
        found = lines_[seen];
        return true;
      }
    }
    return stdoutDone_;
  });
  return found;
}

// Waits for both streams to end as well as the exit, so the output is complete when a result comes
// back. A descendant still holding a pipe open delays it.
std::optional<ExitResult> ChildProcess::WaitExit(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, timeout, [&] { return exit_ && stdoutDone_ && stderrDone_; })) {
    return std::nullopt;
  }
  return exit_;
}

std::vector<OutputLine> ChildProcess::StdoutLines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string ChildProcess::Stderr() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

}  // namespace testsupport
