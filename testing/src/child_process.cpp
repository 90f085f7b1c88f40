/*
 * Runs a program through posix_spawn, collects its output and reports how it ended. Start wires
 * the child's stdin, stdout and stderr, then hands the pipes' read ends to a reader thread, which
 * files the text in State and wakes those who wait on `changed`. A child writing to a log file has
 * no reader, and its lines are read back from the file. The child's end is seen through a pidfd
 * and collected by reap, the sole waitpid once Start has succeeded. Waiting for an exit also means
 * waiting for the output, so a returned status comes with the full text.
 */
#include "testkit/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace testkit {

using driversdk::Fail;
using driversdk::Result;
using Clock = std::chrono::steady_clock;

std::string ExitStatus::Text() const {
  if (code) return "exit " + std::to_string(*code);
  if (signal) return std::string("killed by ") + strsignal(*signal);
  return "unknown";
}

// Lives on the heap so that the reader thread's raw pointer to it stays good when the ChildProcess
// is moved. `mu` guards the fields from `lines` to `exit`; `command`, `pid` and `pidfd` are set
// before the reader starts and then stay as they are.
struct ChildProcess::State {
  Command command;
  pid_t pid = -1;
  int pidfd = -1;

  std::mutex mu;
  std::condition_variable changed;
  std::vector<OutputLine> lines;
  std::string stderrText;
  bool outputDone = false;
  std::optional<ExitStatus> exit;

  std::mutex reapMu;  // one waitpid at a time
  std::thread reader;

  ~State() {
    if (reader.joinable()) reader.join();
    if (pidfd >= 0) ::close(pidfd);
  }

  void readOutput(int outFd, int errFd);
  void deliver(std::string text, SteadyTime at, bool complete);
  bool ended();
  bool reap(std::optional<Clock::time_point> deadline);
  std::optional<ExitStatus> waitOutput(std::optional<Clock::time_point> deadline);
};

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
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void closeAll(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

std::vector<std::string> environmentOf(const Command& c) {
  std::vector<std::string> out;
  // True for a name that must not be copied from the parent: `env` gives its own value, which
  // would otherwise appear twice, or `unsetEnv` drops it. A name in both still gets the value from
  // `env`, added at the end.
  const auto unset = [&](const std::string& name) {
    return c.env.contains(name) ||
           std::find(c.unsetEnv.begin(), c.unsetEnv.end(), name) != c.unsetEnv.end();
  };
  if (c.inheritEnv) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const std::string name(entry.substr(0, entry.find('=')));
      if (!unset(name)) out.emplace_back(entry);
    }
  } else {
    // Without inheritance just the sanitizers' settings pass, so an instrumented child keeps the
    // parent's options.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      const char* value = std::getenv(name);
      if (value != nullptr && !unset(name)) out.push_back(std::string(name) + "=" + value);
    }
  }
  for (const auto& [name, value] : c.env) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// poll()'s timeout for what is left until `deadline`; -1 waits for ever.
int pollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  // Rounded up, so 0.3 ms left becomes 1 and not 0, which would make a caller's loop spin until
  // the deadline. A deadline already past gives 0, a mere check.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

// Waits until `fd` is readable or `timeout` ms passed; true when readable.
bool readable(int fd, int timeout) {
  pollfd p{fd, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&p, 1, timeout)) < 0 && errno == EINTR) {
  }
  return ready > 0;
}

// The set of signals the process catches, from the SigCgt line of its
// /proc status; nothing once the process is gone.
std::optional<unsigned long long> caughtSignals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The mask is hexadecimal with signal n at bit n - 1: a process catching just SIGTERM (15)
    // shows 4000.
    if (line.starts_with("SigCgt:")) return std::stoull(line.substr(7), nullptr, 16);
  }
  return std::nullopt;
}

// The whole lines of the file at `path` (a last one without a line feed is
// still being written and left out).
std::vector<std::string> wholeLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(all.substr(start, nl - start));
  }
  return out;
}

}  // namespace

// Runs on the reader thread. With `onLine` set the text goes to the callback instead of `lines`,
// so Lines and WaitForLine find nothing; `mu` is free during that call.
void ChildProcess::State::deliver(std::string text, SteadyTime at, bool complete) {
  if (command.onLine) {
    command.onLine(text);
    return;
  }
  std::lock_guard lock(mu);
  lines.push_back(OutputLine{std::move(text), at, complete});
  changed.notify_all();
}

void ChildProcess::State::readOutput(int outFd, int errFd) {
  std::string pending;
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  char buf[8192];
  // poll skips negative descriptors, so setting a finished pipe's entry to -1 leaves the other one
  // served. Watching both together keeps a child from blocking on a full stderr pipe while stdout
  // is being read.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      if (i == 1) {
        std::lock_guard lock(mu);
        stderrText.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      const SteadyTime now = Clock::now();
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        deliver(pending.substr(start, nl - start), now, true);
      }
      // The unfinished tail waits for the next read: after "ab\ncd", "ab" is delivered and "cd"
      // stays.
      pending.erase(0, start);
    }
  }
  closeAll({fds[0].fd, fds[1].fd});
  if (!pending.empty()) deliver(std::move(pending), Clock::now(), false);
  std::lock_guard lock(mu);
  // Set after the last unfinished line is delivered, so whoever sees it true sees all the output.
  outputDone = true;
  changed.notify_all();
}

bool ChildProcess::State::ended() {
  {
    std::lock_guard lock(mu);
    if (exit) return true;
  }
  return readable(pidfd, 0);
}

// Returns false if the child is still running at the deadline, true once `exit` is set. `mu` is
// left free while waiting so that the reader can go on.
bool ChildProcess::State::reap(std::optional<Clock::time_point> deadline) {
  std::lock_guard reaping(reapMu);
  {
    std::lock_guard lock(mu);
    // Another thread may have collected the child while this one waited for `reapMu`; a second
    // waitpid would fail and leave no status to store.
    if (exit) return true;
  }
  if (!readable(pidfd, pollTimeout(deadline))) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ExitStatus e;
  if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  std::lock_guard lock(mu);
  exit = e;
  changed.notify_all();
  return true;
}

// Returns nothing if the output is not complete by the deadline. The end of output needs each
// holder of the pipes' write ends to close them, so a grandchild that inherited them prolongs the
// wait. `exit` is set only by reap, so callers reap first.
std::optional<ExitStatus> ChildProcess::State::waitOutput(
    std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mu);
  const auto done = [&] { return outputDone; };
  if (deadline) {
    if (!changed.wait_until(lock, *deadline, done)) return std::nullopt;
  } else {
    changed.wait(lock, done);
  }
  return exit;
}

Result<ChildProcess> ChildProcess::Start(Command command) {
  if (command.path.empty()) return Fail("no program to start");
  const Output output = command.output;
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (output != Output::kLogFile && ::pipe2(out, O_CLOEXEC) != 0) {
    return Fail(std::string("pipe: ") + std::strerror(errno));
  }
  if ((output == Output::kSeparate || output == Output::kStdoutClosed) &&
      ::pipe2(err, O_CLOEXEC) != 0) {
    const std::string why = std::strerror(errno);
    closeAll({out[0], out[1]});
    return Fail("pipe: " + why);
  }

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (output == Output::kLogFile) {
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, command.logPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // stderr shares stdout's open file and its offset, so the two streams do not overwrite each
    // other.
    posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&setup.actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, output == Output::kMerged ? out[1] : err[1],
                                     STDERR_FILENO);
  }
  sigset_t none, defaults;
  // Blocked and ignored signals pass through exec, so the child is given an empty mask and default
  // handling of these five, whatever the parent has set.
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signo : {SIGINT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2}) sigaddset(&defaults, signo);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvText = {command.argv0.empty() ? command.path : command.argv0};
  argvText.insert(argvText.end(), command.args.begin(), command.args.end());
  std::vector<std::string> envText = environmentOf(command);
  auto argv = pointers(argvText);
  auto envp = pointers(envText);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, command.path.c_str(), &setup.actions, &setup.attr, argv.data(),
                               envp.data());
  // While the parent holds a write end the reader would never see end of file.
  closeAll({out[1], err[1]});
  if (rc != 0) {
    closeAll({out[0], err[0]});
    return Fail("cannot start " + command.path + ": " + std::strerror(rc));
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const std::string why = std::strerror(errno);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    closeAll({out[0], err[0]});
    return Fail("pidfd_open: " + why);
  }
  // With the read end gone, the child's writes to stdout fail with EPIPE or raise SIGPIPE, set to
  // its default above.
  if (output == Output::kStdoutClosed) {
    ::close(out[0]);
    out[0] = -1;
  }

  auto state = std::make_unique<State>();
  state->command = std::move(command);
  state->pid = pid;
  state->pidfd = pidfd;
  if (out[0] >= 0 || err[0] >= 0) {
    State* s = state.get();
    state->reader = std::thread([s, o = out[0], e = err[0]] { s->readOutput(o, e); });
  } else {
    state->outputDone = true;
  }
  return ChildProcess(std::move(state));
}

ChildProcess::ChildProcess() = default;
ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    finish();
    state_ = std::move(other.state_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { finish(); }

// Leaves no child and no reader behind. A child that has ended is just reaped; a running one gets
// Stop when a grace is set and Kill otherwise.
void ChildProcess::finish() {
  if (!state_) return;
  if (!state_->ended() || !state_->reap(Clock::now())) {
    if (state_->command.stopGrace.count() > 0) {
      Stop(state_->command.stopGrace);
    } else {
      Kill();
    }
  }
  state_->waitOutput(std::nullopt);
  state_.reset();
}

pid_t ChildProcess::Pid() const { return state_ ? state_->pid : -1; }

const std::string& ChildProcess::LogPath() const {
  static const std::string kNone;
  return state_ ? state_->command.logPath : kNone;
}

bool ChildProcess::Running() const { return state_ && !state_->ended(); }

void ChildProcess::Signal(int signo) const {
  // Sent through the pidfd, so a signal after the child was reaped cannot reach a process that
  // took over its pid; the result is ignored.
  if (state_) ::syscall(SYS_pidfd_send_signal, state_->pidfd, signo, nullptr, 0);
}

bool ChildProcess::WaitUntilCatching(std::initializer_list<int> signals,
                                     std::chrono::milliseconds timeout) const {
  if (!state_) return false;
  unsigned long long wanted = 0;
  for (int signo : signals) wanted |= 1ULL << (signo - 1);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto caught = caughtSignals(state_->pid);
    if (caught && (*caught & wanted) == wanted) return true;
    if (!caught || Clock::now() >= deadline) return false;
    // Nothing announces the change, so look again shortly (or when the
    // child ends).
    if (readable(state_->pidfd, 5)) return false;
  }
}

std::optional<OutputLine> ChildProcess::WaitForLine(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout) const {
  if (!state_) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  if (state_->command.output == Output::kLogFile) {
    // The child writes the file itself: look at it every 20 ms.
    for (;;) {
      // Taken before the file is read: if the child had ended by then, this look sees its last
      // lines and the loop may stop.
      const bool ended = state_->ended();
      for (std::string& line : wholeLines(state_->command.logPath)) {
        if (match(line)) return OutputLine{std::move(line), Clock::now(), true};
      }
      if (ended || Clock::now() >= deadline) return std::nullopt;
      readable(state_->pidfd, std::min(20, pollTimeout(deadline)));
    }
  }
  std::unique_lock lock(state_->mu);
  // Kept between wake-ups so that `match` sees each line once per call; a new call starts again
  // from the first stored line. `match` runs with `mu` held and must not call Lines or Stderr,
  // which lock it too.
  std::size_t seen = 0;
  std::optional<OutputLine> found;
  state_->changed.wait_until(lock, deadline, [&] {
    for (const auto& lines = state_->lines; seen < lines.size(); ++seen) {
      if (lines[seen].complete && match(lines[seen].text)) {
        found = lines[seen];
        return true;
      }
    }
    return state_->outputDone;
  });
  return found;
}

// One deadline covers both waits. Nothing comes back if the output is still open then, even though
// the child was reaped; a later call goes straight to the output.
std::optional<ExitStatus> ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (!state_) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  if (!state_->reap(deadline)) return std::nullopt;
  return state_->waitOutput(deadline);
}

ExitStatus ChildProcess::Kill() {
  if (!state_) return {};
  Signal(SIGKILL);
  state_->reap(std::nullopt);
  return state_->waitOutput(std::nullopt).value_or(ExitStatus{});
}

ExitStatus ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (!state_) return {};
  // A child stopped by a signal could not act on SIGTERM until continued.
  Signal(SIGCONT);
  Signal(SIGTERM);
  if (auto e = WaitExit(grace)) return *e;
  return Kill();
}

std::vector<OutputLine> ChildProcess::Lines() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  return state_->lines;
}

std::string ChildProcess::Stderr() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  return state_->stderrText;
}

}  // namespace testkit
