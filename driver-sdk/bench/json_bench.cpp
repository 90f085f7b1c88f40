// Figures for the JSON codec on the driver's own traffic: a full poll reply
// of the driver-message bus (200 messages) read into message records (from
// the whole tree, and by the SDK's DecodePollReply), and the body of one
// dimming.changed announcement written.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "driversdk/driver_messages.hpp"
#include "driversdk/json.hpp"

namespace {

using namespace driversdk::json;

// The setters in BM_DecodePollReply write into these members by reference, so a Message must stay
// where it is while its fields are being decoded.
struct Message {
  std::int64_t id = 0;
  std::string source;
  std::string target;
  std::string type;
  std::string payload;
  std::int64_t ts = 0;
};

// Ids count up from 1000 and the two types alternate, so the text is the same on each run. The
// value is i % 101 followed by ".5": message 0 carries 0.5, message 100 carries 100.5 and message
// 101 starts again at 0.5.
std::string PollReply(int messages) {
  std::string body = R"({"driver_id":"light_dimmer","messages":[)";
  for (int i = 0; i < messages; ++i) {
    if (i > 0) body += ',';
    body += R"({"id":)" + std::to_string(1000 + i) +
            R"(,"source_driver_id":"scene_controller","target_driver_id":"light_dimmer",)"
            R"("type":")" +
            std::string(i % 2 == 0 ? "dimming.set" : "dimming.changed") +
            R"(","payload_json":{"device_id":"7f3c2a10-5b1e-4c8e-9a0d-2f6b8e41c9d3",)"
            R"("endpoint_key":"brightness","value":)" +
            std::to_string(i % 101) + R"(.5},"ts_unix_ms":)" + std::to_string(1717171717000 + i) +
            "}";
  }
  body += "]}";
  return body;
}

// Unlike assert, this also stops a build with NDEBUG, so a failed call cannot be timed as if it
// had worked.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "json_bench: %s failed\n", what);
    std::abort();
  }
}

void BM_ParsePollReply(benchmark::State& state) {
  const std::string body = PollReply(200);
  for (auto _ : state) {
    auto root = Parse(body);
    Check(root.has_value(), "Parse");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParsePollReply);

void BM_DecodePollReply(benchmark::State& state) {
  const std::string body = PollReply(200);
  for (auto _ : state) {
    auto root = Parse(body);
    Check(root.has_value(), "Parse");
    std::string driverID;
    const Node* list = nullptr;
    const Field replyFields[] = {
        StringField("driver_id", driverID),
        {"messages",
         [&list](const Node& n) -> driversdk::Result<void> {
           // This points into root, which outlives the loop below. PollReply always writes
           // "messages", so list is set before it is dereferenced.
           list = &n;
           return {};
         }},
    };
    Check(DecodeRecord(*root, replyFields).has_value(), "reply");
    std::vector<Message> messages;
    // One allocation for the whole list, so no Message is moved as the vector fills.
    messages.reserve(list->items.size());
    for (const Node& item : list->items) {
      Message& m = messages.emplace_back();
      // Built anew for each message because the setters are bound to this m; the cost of building
      // the table is part of the measured time.
      const Field fields[] = {
          Int64Field("id", m.id),
          StringField("source_driver_id", m.source),
          StringField("target_driver_id", m.target),
          StringField("type", m.type),
          RawField("payload_json", m.payload),
          Int64Field("ts_unix_ms", m.ts),
      };
      Check(DecodeRecord(item, fields).has_value(), "message");
    }
    benchmark::DoNotOptimize(messages);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  // Must match the count given to PollReply above, or the items per second come out wrong.
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_DecodePollReply);

// The same reply read by the SDK's own reader, which builds no tree of the
// payloads and reads each message from its own text.
void BM_SDKDecodePollReply(benchmark::State& state) {
  const std::string body = PollReply(200);
  for (auto _ : state) {
    auto reply = driversdk::DecodePollReply(body);
    // has_value() is tested first because reply-> needs a value; the count then shows that no
    // message was dropped.
    Check(reply.has_value() && reply->Messages.size() == 200, "DecodePollReply");
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_SDKDecodePollReply);

void BM_EncodePublishBody(benchmark::State& state) {
  const std::string payload =
      R"({"device_id":"7f3c2a10-5b1e-4c8e-9a0d-2f6b8e41c9d3","endpoint_key":"brightness","value":40})";
  std::string body;
  for (auto _ : state) {
    // Keeps the capacity, so later passes measure the writing rather than the growth of the
    // buffer.
    body.clear();
    body += "{\"source_driver_id\":";
    AppendString(body, "light_dimmer");
    body += ",\"type\":";
    AppendString(body, "dimming.changed");
    body += ",\"payload_json\":";
    Check(AppendCompact(body, payload).has_value(), "AppendCompact");
    body += '}';
    benchmark::DoNotOptimize(body);
  }
  // Here body is the output of the last pass; each pass writes the same text, so its size holds
  // for all of them.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_EncodePublishBody);

void BM_AppendNumber(benchmark::State& state) {
  // A whole number, short fractions, one that needs 17 significant digits, and both extremes: 1e-7
  // lies below the 1e-6 limit for plain notation, 1e21 far above it.
  const double values[] = {40, 12.5, 0.30000000000000004, 1e-7, 99.99, 1e21};
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (double v : values) Check(AppendNumber(out, v).has_value(), "AppendNumber");
    benchmark::DoNotOptimize(out);
  }
  // Six is the length of values; change both together.
  state.SetItemsProcessed(state.iterations() * 6);
}
BENCHMARK(BM_AppendNumber);

}  // namespace

BENCHMARK_MAIN();
