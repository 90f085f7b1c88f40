// How a running dev_core answers what it cannot serve (bad requests, unknown
// paths, wrong methods) without going down, and command lines it refuses.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/dev_core_process.hpp"

namespace testkit {
namespace {

struct BadRequest {
  std::string method;
  std::string path;
  std::string body;
  int status;
  std::string says;  // the reply body starts with this
};

// All of these go to one running core in this order. Some sit at an edge: the wait_ms of twenty
// digits does not fit 64 bits, 1e999 is beyond a double, and {} after a complete object makes the
// whole body invalid. The last body is 2 << 20 = 2,097,152 spaces, refused for its size with 413
// before it could fail as JSON with 400.
const BadRequest kBadRequests[] = {
    {"GET", "/v1/driver-messages", "", 400, "missing query parameter driver_id"},
    {"GET", "/v1/driver-messages?driver_id=%20", "", 400, "driver_id is blank"},
    {"GET", "/v1/driver-messages?driver_id=a&after_id=x", "", 400,
     "after_id must be an integer, not \"x\""},
    {"GET", "/v1/driver-messages?driver_id=a&after_id=1.5", "", 400, "after_id must be an integer"},
    {"GET", "/v1/driver-messages?driver_id=a&limit=0", "", 400, "limit must be from 1"},
    {"GET", "/v1/driver-messages?driver_id=a&wait_ms=-5", "", 400, "wait_ms must be from 0"},
    {"GET", "/v1/driver-messages?driver_id=a&wait_ms=99999999999999999999", "", 400,
     "wait_ms must be an integer"},
    {"POST", "/v1/driver-messages", "not json", 400, "bad publish request: body is not JSON"},
    {"POST", "/v1/driver-messages", "", 400, "bad publish request: body is not JSON"},
    {"POST", "/v1/driver-messages", "[1]", 400, "bad publish request: body must be a JSON object"},
    {"POST", "/v1/driver-messages", R"({"type":"x"})", 400,
     "bad publish request: source_driver_id is required"},
    {"POST", "/v1/driver-messages", R"({"source_driver_id":" ","type":"x"})", 400,
     "bad publish request: source_driver_id is required"},
    {"POST", "/v1/driver-messages", R"({"source_driver_id":"a"})", 400,
     "bad publish request: type is required"},
    {"POST", "/v1/driver-messages", R"({"source_driver_id":5,"type":"x"})", 400,
     "bad publish request: "},
    {"POST", "/v1/driver-messages", R"({"source_driver_id":"a","type":"x"} {})", 400,
     "bad publish request: body is not JSON"},
    {"POST", "/v1/driver-messages", R"({"source_driver_id":"a","type":"x","payload_json":{)", 400,
     "bad publish request: body is not JSON"},
    {"GET", "/v1/devices", "", 400, "missing query parameter id"},
    {"GET", "/v1/devices?id=", "", 400, "missing query parameter id"},
    {"PUT", "/v1/devices?id=a", "{}", 400, "body must hold brightness"},
    {"PUT", "/v1/devices?id=a", "[]", 400, "body must be a JSON object"},
    {"PUT", "/v1/devices?id=a", "{\"brightness\":", 400, "body is not JSON"},
    {"PUT", "/v1/devices?id=a", R"({"brightness":"40"})", 400,
     "brightness must be a number from 0 to 100, or null"},
    {"PUT", "/v1/devices?id=a", R"({"brightness":101})", 400, "brightness must be a number"},
    {"PUT", "/v1/devices?id=a", R"({"brightness":-0.5})", 400, "brightness must be a number"},
    {"PUT", "/v1/devices?id=a", R"({"brightness":1e999})", 400, "brightness must be a number"},
    {"GET", "/dev/feed?kind=bogus", "", 400, "unknown kind \"bogus\""},
    {"GET", "/dev/feed?tail=maybe", "", 400, "tail must be 0, 1, true or false"},
    {"GET", "/dev/feed?limit=-1", "", 400, "limit must be from 1"},
    {"GET", "/nothing/here", "", 404, "not found: /nothing/here"},
    {"GET", "/v1/devices/abc", "", 404, "not found: /v1/devices/abc"},
    {"DELETE", "/v1/driver-messages", "", 405,
     "method DELETE not allowed on /v1/driver-messages (allowed: GET, HEAD, POST)"},
    {"POST", "/v1/devices?id=a", "{\"brightness\":1}", 405, "method POST not allowed"},
    {"PUT", "/dev/feed", "", 405, "method PUT not allowed"},
    {"POST", "/v1/driver-messages", std::string(2 << 20, ' '), 413, "request body too large"},
};

TEST(DevCoreHttpTest, BadRequestsGetAStatusAndAReasonAndTheCoreStaysUp) {
  DevCoreProcess core;
  ASSERT_TRUE(core.running());
  auto http = core.Http();
  for (const auto& c : kBadRequests) {
    // A request without a body is sent without a content type.
    const auto reply =
        http->Send(c.method, c.path, c.body, c.body.empty() ? "" : "application/json");
    // An ASSERT, since the reply is dereferenced next; a missing reply may also mean that the core
    // went down, and the remaining cases would then tell nothing new.
    ASSERT_TRUE(reply) << c.method << " " << c.path << ": no reply";
    const WireReply& res = *reply;
    // Only the first 80 characters of the body are printed, so the 2 MiB case does not flood the
    // output.
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 80);
    EXPECT_TRUE(res.body.starts_with(c.says))
        << c.method << " " << c.path << " answered: " << res.body;
    // HTTP requires a 405 to name the allowed methods in an Allow header.
    if (c.status == 405) {
      EXPECT_FALSE(res.header("Allow").empty());
    }
  }
  // Shows that the core still serves ordinary requests after all the bad ones.
  auto alive = http->Get("/dev/bus");
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->status, 200);
}

// Holds a loopback port for the life of the object.
class TakenPort {
 public:
  // The address starts out zeroed, so its port is 0 and the system picks a free one; getsockname
  // then tells which. If a step fails, port_ stays 0.
  TakenPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd_, 1) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      // The port in a sockaddr is in network byte order, so it is converted before it is printed
      // as a number.
      port_ = ntohs(addr.sin_port);
    }
  }
  ~TakenPort() { close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

TEST(DevCoreCommandLineTest, RefusedCommandLinesExitWithStatusTwoAndSayWhy) {
  // Must live until the loop is done: the last case relies on this port being in use.
  const TakenPort taken;
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  // Flags are written with two dashes, yet most messages name them with one, as in -bogus. A value
  // may follow as its own argument or after an equals sign. The last case lets the system choose
  // the gRPC port, so that only the HTTP address can be the reason for the refusal.
  const Case cases[] = {
      {{"--bogus"}, "dev_core: unknown flag -bogus"},
      {{"--http-addr"}, "dev_core: flag -http-addr needs a value"},
      {{"--http-addr", "127.0.0.1"}, "dev_core: -http-addr: address 127.0.0.1 has no port"},
      {{"--grpc-addr=127.0.0.1:99999"}, "dev_core: -grpc-addr: address 127.0.0.1:99999: port must"},
      {{"--grpc-addr", "::1:80"}, "write an IPv6 host in brackets"},
      {{"--history", "0"}, "dev_core: --history must be a whole number from 1 to 1000000"},
      {{"stray"}, "dev_core: unexpected argument \"stray\""},
      {{"--grpc-addr", "127.0.0.1:0", "--http-addr", taken.Address()},
       "dev_core: cannot listen for HTTP on " + taken.Address()},
  };
  for (const auto& c : cases) {
    const RunResult run = RunDevCore(c.args);
    EXPECT_EQ(run.exit_status, 2) << c.args[0];
    // Searches the whole output instead of its start, because the IPv6 case gives only a piece
    // from within the message.
    EXPECT_NE(run.output.find(c.says), std::string::npos) << c.args[0] << " said: " << run.output;
  }
  // Asking for help is no error: the usage text comes with status 0, unlike the refusals above.
  const RunResult help = RunDevCore({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_TRUE(help.output.starts_with("Usage: dev_core")) << help.output;
}

}  // namespace
}  // namespace testkit
