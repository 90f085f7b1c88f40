// bench_bus_reply_memory: what one large bus reply costs the driver process
// in resident memory, at its peak and afterwards.
//
// For each shape and size it starts the kit's loopback core (gRPC and HTTP,
// idle polls answered after 200 ms) and one real light_dimmer_driver against
// it, waits until the driver runs, hands its next poll one reply of the given
// size, waits until the driver polls again (so the whole reply was read,
// decoded and handled, or refused, logged and paused after), and reads the
// process's VmHWM (the peak) and VmRSS from /proc/PID/status: before the
// reply, at once after it, and a few seconds later.
//
// Shapes:
//   payload   one dimming.set whose payload carries the bulk in one text
//             member: {"value":42,"blob":"xxx..."}
//   messages  messages of about --message-bytes each (ignored types), the
//             last a dimming.set of 42
//   refusal   a 503 whose body of text the poll's error (and its debug line)
//             carries
//
//   bench_bus_reply_memory [--sizes 100,300] [--shapes payload,messages,refusal]
//                          [--message-bytes 1024] [--settle 3]
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rig.hpp"
#include "testkit/child_process.hpp"
#include "testkit/loopback_core.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = std::size_t{1024} * 1024;

struct Settings {
  std::vector<int> sizesMiB{100, 300};
  std::vector<std::string> shapes{"payload", "messages"};
  std::size_t messageBytes = 1024;
  int settleSeconds = 3;
};

std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

bool ParseArgs(int argc, char** argv, Settings& s) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--sizes") {
      s.sizesMiB.clear();
      for (const auto& v : SplitList(value)) s.sizesMiB.push_back(std::atoi(v.c_str()));
    } else if (flag == "--shapes") {
      s.shapes = SplitList(value);
    } else if (flag == "--message-bytes") {
      s.messageBytes = static_cast<std::size_t>(std::atol(value.c_str()));
    } else if (flag == "--settle") {
      s.settleSeconds = std::atoi(value.c_str());
    } else {
      return false;
    }
  }
  return argc % 2 == 1;
}

// VmHWM and VmRSS of /proc/PID/status, in KiB.
struct Resident {
  long hwmKb = -1;
  long rssKb = -1;
};

Resident ReadResident(pid_t pid) {
  Resident r;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) r.hwmKb = std::atol(line.c_str() + 6);
    if (line.starts_with("VmRSS:")) r.rssKb = std::atol(line.c_str() + 6);
  }
  return r;
}

// One message of the reply; the payload's blob fills it to about `bytes`.
void AppendMessage(std::string& body, std::int64_t id, const std::string& type, int value,
                   std::size_t bytes) {
  const std::size_t start = body.size();
  body += R"({"id":)" + std::to_string(id) +
          R"(,"source_driver_id":"bench_sender","target_driver_id":"light_dimmer","type":")" +
          type + R"(","payload_json":{"value":)" + std::to_string(value) + R"(,"blob":")";
  const std::string tail = R"("},"ts_unix_ms":1700000000000})";
  const std::size_t used = body.size() - start + tail.size();
  if (bytes > used) body.append(bytes - used, 'x');
  body += tail;
}

// A poll reply's body of about `size` bytes.
std::string ReplyBody(const std::string& shape, std::size_t size, std::size_t messageBytes) {
  if (shape == "refusal") return "bus overloaded: " + std::string(size - 16, 'x');
  std::string body = R"({"driver_id":"light_dimmer","messages":[)";
  body.reserve(size + 4096);
  std::int64_t id = 1000;
  if (shape == "payload") {
    AppendMessage(body, id, "dimming.set", 42, size - body.size() - 2);
  } else {
    while (body.size() + 2 * messageBytes < size) {
      AppendMessage(body, id++, "bench.filler", 1, messageBytes);
      body += ',';
    }
    AppendMessage(body, id, "dimming.set", 42, messageBytes);
  }
  body += "]}";
  return body;
}

double MiB(long kb) { return static_cast<double>(kb) / 1024.0; }

// One driver, one large reply. False when the run could not be made.
bool RunOne(const std::string& binDir, const Settings& s, const std::string& shape, int sizeMiB) {
  auto body = std::make_shared<std::string>(
      ReplyBody(shape, static_cast<std::size_t>(sizeMiB) * kMiB, s.messageBytes));
  const int status = shape == "refusal" ? 503 : 200;
  const std::size_t replyBytes = body->size();

  testkit::LoopbackCore core(testkit::CoreOptions{.idleHold = 200ms});
  // The handler runs under the core's lock, after the poll was counted and
  // before a waiter can look at the record again.
  struct Script {
    std::atomic<bool> armed{false};
    std::atomic<bool> served{false};
    std::atomic<bool> polledAgain{false};
  };
  auto script = std::make_shared<Script>();
  core.SetPollHandler([body, script, status](std::int64_t) -> testkit::HttpReply {
    if (script->served) script->polledAgain = true;
    if (script->armed.exchange(false)) {
      script->served = true;
      return {status, std::move(*body), 0ms};
    }
    return {200, testkit::LoopbackCore::PollBody({}), 200ms};
  });

  testkit::TempDir dir("bus_reply_memory");
  const std::string config = (dir / "light.json").string();
  std::ofstream(config) << R"({"initial_brightness":50})";
  auto driver = testkit::ChildProcess::Start({
      .path = binDir + "/light_dimmer_driver",
      .args = {"-device_id", "bench-memory", "-config", config},
      .env = {{"CORE_GRPC_ADDR", core.GRPCAddr()}, {"CORE_HTTP_ADDR", core.URL()}},
      .output = testkit::Output::kLogFile,
      .logPath = (dir / "driver.log").string(),
      .stopGrace = 5000ms,
  });
  if (!driver) {
    std::fprintf(stderr, "cannot start the driver: %s\n", driver.error().message().c_str());
    return false;
  }
  const pid_t pid = driver->Pid();
  // Running: its first report arrived and it polls.
  if (!core.WaitFor(
          [](const testkit::CoreRecord& r) { return !r.telemetry.empty() && r.polls.size() >= 2; },
          30s)) {
    std::fprintf(stderr, "%s %d MiB: the driver did not start polling\n", shape.c_str(), sizeMiB);
    return false;
  }
  const Resident before = ReadResident(pid);
  script->armed = true;
  const auto start = std::chrono::steady_clock::now();
  const bool handled = core.WaitFor(
      [&script](const testkit::CoreRecord&) { return script->polledAgain.load(); }, 120s);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const Resident after = ReadResident(pid);
  std::this_thread::sleep_for(std::chrono::seconds(s.settleSeconds));
  const Resident settled = ReadResident(pid);
  if (!handled) {
    std::fprintf(stderr, "%s %d MiB: the driver did not come back after the reply\n", shape.c_str(),
                 sizeMiB);
    return false;
  }
  const double reply = static_cast<double>(replyBytes) / static_cast<double>(kMiB);
  std::printf("%-9s %7.1f %8.1f %8.1f %6.2fx %8.1f %8.1f %6.1f\n", shape.c_str(), reply,
              MiB(before.rssKb), MiB(after.hwmKb), (MiB(after.hwmKb) - MiB(before.rssKb)) / reply,
              MiB(after.rssKb), MiB(settled.rssKb), seconds);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!ParseArgs(argc, argv, s)) {
    std::fprintf(stderr,
                 "usage: %s [--sizes 100,300] [--shapes payload,messages] [--message-bytes N] "
                 "[--settle S]\n",
                 argv[0]);
    return 2;
  }
  std::printf("bench_bus_reply_memory: messages of %zu bytes, RSS read again after %d s\n",
              s.messageBytes, s.settleSeconds);
  std::printf("%-9s %7s %8s %8s %7s %8s %8s %6s\n", "shape", "reply", "rss0", "peak", "cost", "rss",
              "rss+", "secs");
  std::printf("%-9s %7s %8s %8s %7s %8s %8s %6s\n", "", "MiB", "MiB", "MiB", "/reply", "MiB", "MiB",
              "");
  int failures = 0;
  for (const auto& shape : s.shapes) {
    for (int size : s.sizesMiB) {
      if (!RunOne(bench::ExecutableDir(), s, shape, size)) ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
