/*
 * Starts dev_core as a child of the test, ends it, and reads its JSON replies. The constructor
 * keeps the child and its ports in core_; Http makes clients for that port, and Stop signals the
 * child and waits. RunDevCore instead gathers the output and status of a run expected to end by
 * itself. Replies go through ParseJson first, then At, Int and Num walk the tree; on a mismatch
 * these record a test failure and return a fallback, so the test runs on.
 */
#include "dev_core_process.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace testkit {

namespace json = driversdk::json;

namespace {

using namespace std::chrono_literals;

// Generous: the machine may be busy with other builds.
constexpr auto kStartWait = 30s;
constexpr auto kExitWait = 30s;

// The exit status, or -1 when a signal ended it.
int statusOf(const testkit::ExitStatus& e) { return e.code.value_or(-1); }

}  // namespace

DevCoreProcess::DevCoreProcess(const std::vector<std::string>& extra) {
  auto core = testkit::StartDevCore({.path = DEV_CORE_PATH, .args = extra}, kStartWait);
  if (!core) {
    ADD_FAILURE() << core.error().message();
    // running_ stays false, so a test can check running(), and Stop then returns -1 without
    // signalling.
    return;
  }
  core_ = std::move(*core);
  running_ = true;
}

DevCoreProcess::~DevCoreProcess() = default;

std::unique_ptr<WireClient> DevCoreProcess::Http() const {
  return std::make_unique<WireClient>(core_.httpPort, std::chrono::seconds(60));
}

int DevCoreProcess::Stop(int signo) {
  if (!running_) return -1;
  // Cleared before the signal, so a second Stop returns -1 at once, the same value as for an end
  // by signal.
  running_ = false;
  core_.process.Signal(signo);
  auto exited = core_.process.WaitExit(kExitWait);
  if (!exited) {
    ADD_FAILURE() << "dev_core did not end within " << kExitWait.count() << " s of signal "
                  << signo;
    return statusOf(core_.process.Kill());
  }
  return statusOf(*exited);
}

RunResult RunDevCore(const std::vector<std::string>& args) {
  RunResult run;
  auto child = testkit::ChildProcess::Start(
      {.path = DEV_CORE_PATH, .args = args, .output = testkit::Output::kMerged});
  if (!child) {
    ADD_FAILURE() << child.error().message();
    return run;
  }
  auto exited = child->WaitExit(kExitWait);
  if (!exited) {
    ADD_FAILURE() << "dev_core did not end within " << kExitWait.count() << " s";
    // The kill's status fills exited, which is dereferenced below, and the output gathered so far
    // is still returned.
    exited = child->Kill();
  }
  for (const testkit::OutputLine& line : child->Lines()) {
    run.output += line.text;
    if (line.complete) run.output += "\n";
  }
  run.exit_status = statusOf(*exited);
  return run;
}

JsonDoc ParseJson(std::string body) {
  // The text goes to the heap before parsing because the tree points into it: moving a JsonDoc
  // moves only the pointer, while a short std::string held directly could carry its characters to
  // a new address.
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
  // Static because At returns a reference, which must outlive the call.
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

}  // namespace testkit
