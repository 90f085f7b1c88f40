// The built dev_core as a child process on free loopback ports for the
// tests, and small helpers to read its JSON replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driversdk/json.hpp"
#include "support/wire_client.hpp"
#include "testkit/dev_core.hpp"

namespace testkit {

class DevCoreProcess {
 public:
  // Starts dev_core with both ports 0 and `extra` flags, and reads the ports
  // it chose from its listening line. A start that fails is a test failure.
  explicit DevCoreProcess(const std::vector<std::string>& extra = {});
  ~DevCoreProcess();
  DevCoreProcess(const DevCoreProcess&) = delete;
  DevCoreProcess& operator=(const DevCoreProcess&) = delete;

  bool running() const { return running_; }
  int http_port() const { return core_.httpPort; }
  const std::string& grpc_target() const { return core_.grpcAddr; }
  const std::string& http_base() const { return core_.httpBase; }

  // A client of the HTTP side whose timeout outlasts the longest poll.
  std::unique_ptr<WireClient> Http() const;

  // Sends `signo` and waits for the end: the exit status, or -1 when a
  // signal ended it.
  int Stop(int signo);

 private:
  testkit::DevCore core_;
  bool running_ = false;
};

struct RunResult {
  int exit_status = -1;
  std::string output;  // standard output and standard error together
};
// Runs dev_core with `args` to its end (for command lines it refuses).
RunResult RunDevCore(const std::vector<std::string>& args);

// A parsed JSON text; the tree points into `text`, which stays put.
struct JsonDoc {
  std::unique_ptr<std::string> text;
  driversdk::json::Node root;
};
JsonDoc ParseJson(std::string body);  // a parse error is a test failure

// The member `key` of an object node; a missing one is a test failure and
// gives a null node.
const driversdk::json::Node& At(const driversdk::json::Node& n, std::string_view key);
bool Has(const driversdk::json::Node& n, std::string_view key);
std::int64_t Int(const driversdk::json::Node& n);
double Num(const driversdk::json::Node& n);

// The ids of the "messages" list of a bus reply.
std::vector<std::int64_t> MessageIds(const driversdk::json::Node& reply);

std::int64_t NowUnixMs();

}  // namespace testkit
