#include "dev_core_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

extern char** environ;

namespace devcore_test {

namespace json = driversdk::json;

namespace {

// Spawns dev_core with its standard output (and, when `merge_stderr`, its
// standard error) on a pipe; signals as a shell would leave them.
pid_t spawnDevCore(const std::vector<std::string>& args, bool merge_stderr, int* out_fd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  if (merge_stderr) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_s = {DEV_CORE_PATH};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, DEV_CORE_PATH, &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  *out_fd = fds[0];
  return pid;
}

std::string readLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

int waitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

DevCoreProcess::DevCoreProcess(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--grpc-addr", "127.0.0.1:0", "--http-addr", "127.0.0.1:0"};
  args.insert(args.end(), extra.begin(), extra.end());
  pid_ = spawnDevCore(args, false, &out_fd_);
  if (pid_ <= 0) {
    ADD_FAILURE() << "cannot start " << DEV_CORE_PATH;
    return;
  }
  const std::string line = readLine(out_fd_);
  static const std::regex kListening(
      R"(^dev_core listening grpc=(127\.0\.0\.1:\d+) http=127\.0\.0\.1:(\d+)$)");
  std::smatch m;
  if (!std::regex_match(line, m, kListening)) {
    ADD_FAILURE() << "dev_core did not report its ports; first line: " << line;
    Stop(SIGKILL);
    return;
  }
  grpc_target_ = m[1];
  http_port_ = std::stoi(m[2]);
}

DevCoreProcess::~DevCoreProcess() {
  if (pid_ > 0) Stop(SIGKILL);
}

std::unique_ptr<httplib::Client> DevCoreProcess::Http() const {
  auto cli = std::make_unique<httplib::Client>("127.0.0.1", http_port_);
  cli->set_read_timeout(std::chrono::seconds(60));
  // Targets are sent as written: the client would otherwise turn the "+"
  // of an escaped blank into %2B.
  cli->set_url_encode(false);
  return cli;
}

int DevCoreProcess::Stop(int signo) {
  if (pid_ <= 0) return -1;
  kill(pid_, signo);
  const int status = waitExit(pid_);
  pid_ = -1;
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
  return status;
}

RunResult RunDevCore(const std::vector<std::string>& args) {
  RunResult run;
  int fd = -1;
  const pid_t pid = spawnDevCore(args, true, &fd);
  if (pid <= 0) {
    ADD_FAILURE() << "cannot start " << DEV_CORE_PATH;
    return run;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) run.output.append(buf, static_cast<std::size_t>(n));
  close(fd);
  run.exit_status = waitExit(pid);
  return run;
}

JsonDoc ParseJson(std::string body) {
  JsonDoc doc{std::make_unique<std::string>(std::move(body)), {}};
  auto node = json::Parse(*doc.text);
  if (!node) {
    ADD_FAILURE() << "not JSON (" << node.error().message() << "): " << *doc.text;
  } else {
    doc.root = std::move(*node);
  }
  return doc;
}

const json::Node& At(const json::Node& n, std::string_view key) {
  static const json::Node kNull;
  for (const auto& [name, value] : n.members) {
    if (name == key) return value;
  }
  ADD_FAILURE() << "no member " << key << " in " << n.raw;
  return kNull;
}

bool Has(const json::Node& n, std::string_view key) {
  for (const auto& [name, value] : n.members) {
    if (name == key) return true;
  }
  return false;
}

std::int64_t Int(const json::Node& n) {
  auto v = json::ToInt64(n);
  if (!v) ADD_FAILURE() << "not an integer: " << n.raw;
  return v.value_or(0);
}

double Num(const json::Node& n) {
  auto v = json::ToDouble(n);
  if (!v) ADD_FAILURE() << "not a number: " << n.raw;
  return v.value_or(0);
}

std::vector<std::int64_t> MessageIds(const json::Node& reply) {
  std::vector<std::int64_t> ids;
  for (const auto& m : At(reply, "messages").items) ids.push_back(Int(At(m, "id")));
  return ids;
}

std::int64_t NowUnixMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace devcore_test
