// dev_core across restarts: bus ids keep growing (with a state file and
// without one), devices with their desired and reported values come back
// from the state file, a SIGKILL in the middle of busy writes leaves a file
// that starts, and a damaged or unreadable file is refused by name and left
// as it was.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "core/v1/core.grpc.pb.h"
#include "support/dev_core_process.hpp"

namespace testkit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace v1 = core::v1;

constexpr std::string_view kMessage =
    R"({"source_driver_id":"panel","type":"dimming.set","payload_json":{"value":1}})";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The id of a published message; 0 when the publish failed.
std::int64_t publish(const WireClient& http) {
  auto res = http.Post("/v1/driver-messages", std::string(kMessage), "application/json");
  if (!res || res->status != 200) return 0;
  return MessageIds(ParseJson(res->body).root).at(0);
}

std::int64_t lastBusId(const WireClient& http) {
  auto res = http.Get("/dev/bus");
  EXPECT_TRUE(res && res->status == 200);
  return res ? Int(At(ParseJson(res->body).root, "last_id")) : 0;
}

bool putDesired(const WireClient& http, const std::string& device, int value) {
  auto res = http.Put("/v1/devices?id=" + device, "{\"brightness\":" + std::to_string(value) + "}",
                      "application/json");
  return res && res->status == 200;
}

// Every device's desired brightness (-1 for none).
std::map<std::string, double> desiredValues(const WireClient& http) {
  std::map<std::string, double> out;
  auto res = http.Get("/dev/devices");
  EXPECT_TRUE(res && res->status == 200);
  if (!res) return out;
  const auto doc = ParseJson(res->body);
  for (const auto& d : At(doc.root, "devices").items) {
    const auto& controls = At(At(d, "meta_json"), "controls");
    out[At(d, "id").text] = Has(controls, "brightness") ? Num(At(controls, "brightness")) : -1;
  }
  return out;
}

class StateTest : public ::testing::Test {
 protected:
  StateTest() {
    std::string tmpl = (fs::temp_directory_path() / "dev_core_state.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    dir_ = tmpl;
    state_ = dir_ / "state.json";
  }
  ~StateTest() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::vector<std::string> stateFlags() const { return {"--state", state_.string()}; }

  fs::path dir_;
  fs::path state_;
};

TEST_F(StateTest, BusIdsKeepGrowingAcrossARestart) {
  struct Case {
    bool withState;
    int signo;
  };
  for (const Case c :
       {Case{false, SIGTERM}, Case{false, SIGKILL}, Case{true, SIGTERM}, Case{true, SIGKILL}}) {
    SCOPED_TRACE(std::string(c.withState ? "with" : "without") + " state, signal " +
                 std::to_string(c.signo));
    fs::remove(state_);
    const auto flags = c.withState ? stateFlags() : std::vector<std::string>{};
    std::int64_t last = 0;
    {
      DevCoreProcess core(flags);
      auto http = core.Http();
      for (int i = 0; i < 5; ++i) last = std::max(last, publish(*http));
      ASSERT_GT(last, 0);
      core.Stop(c.signo);
    }
    DevCoreProcess again(flags);
    auto http = again.Http();
    EXPECT_GE(lastBusId(*http), last);
    EXPECT_GT(publish(*http), last);
    // A driver that saw `last` before the restart finds the new message.
    auto res =
        http->Get("/v1/driver-messages?driver_id=light_dimmer&after_id=" + std::to_string(last));
    ASSERT_TRUE(res && res->status == 200);
    EXPECT_EQ(MessageIds(ParseJson(res->body).root).size(), 1u);
  }
}

TEST_F(StateTest, DevicesWithTheirDesiredAndReportedValuesComeBack) {
  {
    DevCoreProcess core(stateFlags());
    auto http = core.Http();
    ASSERT_TRUE(putDesired(*http, "lamp-a", 40));
    ASSERT_TRUE(putDesired(*http, "lamp-b", 7));
    auto res = http->Put("/v1/devices?id=lamp-b", R"({"brightness":null})", "application/json");
    ASSERT_TRUE(res && res->status == 200);
    auto stub = v1::CoreService::NewStub(
        grpc::CreateChannel(core.grpc_target(), grpc::InsecureChannelCredentials()));
    v1::PublishTelemetryRequest req;
    req.mutable_endpoint()->set_driver_id("light_dimmer");
    req.mutable_endpoint()->set_external_device_key("lamp-a");
    req.set_metric("brightness");
    req.set_value_num(39.5);
    (*req.mutable_tags())["source"] = "USER \"quoted\"";
    req.set_ts_unix_ms(1'700'000'000'123);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    v1::Empty reply;
    ASSERT_TRUE(stub->PublishTelemetry(&ctx, req, &reply).ok());
    EXPECT_EQ(core.Stop(SIGTERM), 0);
  }
  const std::string written = readFile(state_);
  DevCoreProcess again(stateFlags());
  auto http = again.Http();
  auto a = http->Get("/v1/devices?id=lamp-a");
  ASSERT_TRUE(a && a->status == 200);
  const auto doc = ParseJson(a->body);
  EXPECT_EQ(Num(At(At(At(doc.root, "meta_json"), "controls"), "brightness")), 40);
  const auto& sample = At(At(doc.root, "reported"), "brightness");
  EXPECT_EQ(Num(At(sample, "value_num")), 39.5);
  EXPECT_EQ(At(At(sample, "tags"), "source").text, "USER \"quoted\"");
  EXPECT_EQ(Int(At(sample, "ts_unix_ms")), 1'700'000'000'123);
  EXPECT_EQ(At(sample, "driver_id").text, "light_dimmer");
  EXPECT_EQ(desiredValues(*http), (std::map<std::string, double>{{"lamp-a", 40}, {"lamp-b", -1}}));

  // Read back and written again unchanged, the state is the same text but
  // for the bus's reserve, which moves on with every start.
  EXPECT_EQ(again.Stop(SIGTERM), 0);
  const std::string rewritten = readFile(state_);
  const auto devicesOf = [](const std::string& text) {
    return text.substr(text.find("\"devices\":"));
  };
  EXPECT_EQ(devicesOf(rewritten), devicesOf(written));
}

// SIGKILL at random moments while devices change and messages are published
// as fast as one client can: every start afterwards succeeds, finds every
// device that the previous start found, values that were really set, and
// gives out ids above every id handed out before the kill.
TEST_F(StateTest, AKillInTheMiddleOfBusyWritesLeavesAStateThatStarts) {
  std::mt19937 rng(std::random_device{}());
  std::map<std::string, std::set<int>> sent;  // every value ever PUT, per device
  std::set<std::string> known;                // devices the last start found
  std::int64_t lastId = 0;
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    DevCoreProcess core(stateFlags());
    ASSERT_TRUE(core.running());
    auto http = core.Http();
    const auto found = desiredValues(*http);
    for (const auto& name : known) EXPECT_TRUE(found.contains(name)) << name << " was lost";
    for (const auto& [name, value] : found) {
      ASSERT_TRUE(sent.contains(name)) << name << " was never set";
      EXPECT_TRUE(sent[name].contains(static_cast<int>(value))) << name << " = " << value;
      known.insert(name);
    }
    const std::int64_t first = publish(*http);
    EXPECT_GT(first, lastId);
    lastId = std::max(lastId, first);

    // Two busy writers, then the kill at a random moment.
    std::mutex mu;
    std::atomic<bool> stop{false};
    std::int64_t acknowledged = 0;
    const auto busy = [&](int who) {
      auto cli = core.Http();
      for (int k = 0; !stop; ++k) {
        const std::string device = "busy-" + std::to_string(who) + "-" + std::to_string(k % 40);
        const int value = (round * 7 + k) % 101;
        {
          std::lock_guard lock(mu);
          sent[device].insert(value);
        }
        putDesired(*cli, device, value);
        if (const std::int64_t id = publish(*cli); id > 0) {
          std::lock_guard lock(mu);
          acknowledged = std::max(acknowledged, id);
        }
      }
    };
    std::jthread w1(busy, 1), w2(busy, 2);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 900)(rng)));
    EXPECT_EQ(core.Stop(SIGKILL), -1);
    stop = true;
    w1.join();
    w2.join();
    lastId = std::max(lastId, acknowledged);
  }
  DevCoreProcess last(stateFlags());
  auto http = last.Http();
  EXPECT_GT(publish(*http), lastId);
  EXPECT_GE(desiredValues(*http).size(), known.size());
}

TEST_F(StateTest, ADamagedOrUnreadableFileIsRefusedByNameAndLeftAlone) {
  // A good file to damage.
  {
    DevCoreProcess core(stateFlags());
    auto http = core.Http();
    ASSERT_TRUE(putDesired(*http, "lamp-1", 40));
    ASSERT_EQ(core.Stop(SIGTERM), 0);
  }
  const std::string good = readFile(state_);
  ASSERT_NE(good.find("lamp-1"), std::string::npos);
  std::string flipped = good;
  flipped[flipped.find("\"brightness\":40") + 13] = '8';  // still JSON, still the right shape
  std::string wrongShape = good;
  wrongShape.replace(wrongShape.find("\"version\":1"), 11, "\"version\":9");

  struct Case {
    std::string name;
    std::string contents;
    std::string says;
  };
  const Case cases[] = {
      {"cut in half", good.substr(0, good.size() / 2), "is damaged: not JSON"},
      {"cut before its last brace", good.substr(0, good.size() - 2), "is damaged: not JSON"},
      {"a changed digit", flipped, "is damaged: its checksum does not match"},
      {"empty", "", "is damaged: not JSON"},
      {"another kind of file", R"({"devices":[]})", "is damaged: not a dev_core state file"},
      {"another version", wrongShape, "is damaged: version 9 is not known"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(state_, c.contents);
    const auto run = RunDevCore(
        {"--grpc-addr", "127.0.0.1:0", "--http-addr", "127.0.0.1:0", "--state", state_.string()});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_NE(run.output.find("state file " + state_.string() + " " + c.says), std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("dev_core listening"), std::string::npos) << run.output;
    EXPECT_EQ(readFile(state_), c.contents);  // never emptied or replaced
  }

  // A folder where the file should be, and a folder that is not there.
  fs::remove(state_);
  fs::create_directory(state_);
  const fs::path missing = dir_ / "no-such-folder" / "state.json";
  for (const auto& [path, says] : {std::pair{state_, std::string("cannot read state file ")},
                                   std::pair{missing, std::string("cannot write state file ")}}) {
    const auto run = RunDevCore(
        {"--grpc-addr", "127.0.0.1:0", "--http-addr", "127.0.0.1:0", "--state", path.string()});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_NE(run.output.find(says + path.string()), std::string::npos) << run.output;
  }
}

}  // namespace
}  // namespace testkit
