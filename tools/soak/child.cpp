/*
 * Runs a program with its output on a pipe and follows its life through a pidfd. Start prepares
 * the pipe, arguments and environment, spawns the program and hands the descriptors to a Child,
 * whose reader thread cuts the output into lines for the sink. WaitExit reaps the process once and
 * keeps the result in exit_, which Running and the destructor consult. exit_ has no lock, so those
 * calls belong on one thread.
 */
#include "child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace soak {

using driversdk::Fail;

std::string ExitStatus::Text() const {
  if (code) return "exit " + std::to_string(*code);
  if (signal) return std::string("killed by ") + strsignal(*signal);
  return "unknown";
}

namespace {

// Copies the inherited variables that `env` does not name, then adds its non-empty ones. With A=1,
// B=1 and C=1 inherited, an `env` of A empty and B=2 gives C=1 and B=2.
std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    if (!env.contains(name)) out.emplace_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (!value.empty()) out.push_back(name + "=" + value);
  }
  return out;
}

// The pointers lead into `texts`, which must stay unchanged while they are in use. The closing
// null marks the end for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

driversdk::Result<std::unique_ptr<Child>> Child::Start(
    const std::string& path, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& env, LineSink sink) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of other programs started meanwhile. The copies made by
  // dup2 below lose the flag, so the child keeps its output.
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  // An ignored signal stays ignored across exec, so these are reset explicitly.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_s = {path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = childEnvironment(env);
  auto argv = pointers(argv_s);
  auto envp = pointers(env_s);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's write end must go, or the reader would never see the end of the pipe.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    // posix_spawn returns its error number, hence rc and not errno.
    return Fail("cannot start " + path + ": " + strerror(rc));
  }
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const std::string why = strerror(errno);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fds[0]);
    return Fail("pidfd_open: " + why);
  }
  return std::unique_ptr<Child>(new Child(pid, pidfd, fds[0], std::move(sink)));
}

// reader_ is declared last in the class, so sink_ is already built when the thread starts to use
// it.
Child::Child(pid_t pid, int pidfd, int out, LineSink sink)
    : pid_(pid), pidfd_(pidfd), sink_(std::move(sink)), reader_([this, out] { read(out); }) {}

Child::~Child() {
  if (!exit_) {
    Signal(SIGKILL);
    WaitExit(std::chrono::seconds(10));
  }
  if (reader_.joinable()) reader_.join();
  close(pidfd_);
}

void Child::read(int fd) {
  std::string pending;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A line may span reads: "ab\ncd" followed by "e\n" gives "ab" and then "cde".
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      sink_(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
  }
  // Output that ends without a line feed still counts as a line.
  if (!pending.empty()) sink_(pending);
  close(fd);
}

bool Child::Running() {
  if (exit_) return false;
  pollfd p{pidfd_, POLLIN, 0};
  // A pidfd becomes readable when its process ends, so a poll that finds nothing means it is still
  // running.
  return poll(&p, 1, 0) == 0;
}

void Child::Signal(int signo) const {
  // Through the pidfd, so a reused pid can never be hit.
  syscall(SYS_pidfd_send_signal, pidfd_, signo, nullptr, 0);
}

std::optional<ExitStatus> Child::WaitExit(std::chrono::milliseconds timeout) {
  if (exit_) return exit_;
  pollfd p{pidfd_, POLLIN, 0};
  int ready;
  while ((ready = poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
  }
  // On a timeout nothing is stored, so the caller can wait again.
  if (ready <= 0) return std::nullopt;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  ExitStatus e;
  if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  exit_ = e;
  // The pipe ends with the process (nothing else holds its write end).
  if (reader_.joinable()) reader_.join();
  return exit_;
}

}  // namespace soak
