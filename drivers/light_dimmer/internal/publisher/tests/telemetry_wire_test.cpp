// What the core receives, byte for byte: proto3 leaves fields that hold
// their zero value off the wire.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>

#include "driversdk/context.hpp"
#include "publisher/core_grpc_publisher.hpp"
#include "testkit/fakes.hpp"
#include "testkit/loopback_core.hpp"
#include "testkit/result_matchers.hpp"

namespace publisher {
namespace {

using namespace std::chrono_literals;
using testkit::IsOk;

// Seven bits a byte, lowest group first, with the high bit set on all but the last byte: 300
// becomes 0xAC 0x02. Zero still gives one byte, 0x00.
std::string varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// A length-delimited field.
std::string bytesField(int number, const std::string& value) {
  return varint(static_cast<std::uint64_t>(number) << 3 | 2) + varint(value.size()) + value;
}

std::string doubleField(int number, double value) {
  std::string out = varint(static_cast<std::uint64_t>(number) << 3 | 1);
  const auto bits = std::bit_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(bits >> (8 * i) & 0xff));
  return out;
}

std::string varintField(int number, std::uint64_t value) {
  return varint(static_cast<std::uint64_t>(number) << 3 | 0) + varint(value);
}

// Builds the expected messages by hand rather than with protobuf, so the generated code isn't
// checked against itself. The cases share one publisher and one core.
TEST(TelemetryWire, ZeroValueAndEmptyEndpointKeyAreNotOnTheWire) {
  auto core = testkit::LoopbackCore::Start({.http = false});
  ASSERT_NE(core, nullptr);
  auto pub = NewCoreGRPCPublisher(core->GRPCAddr(), "light_dimmer", "dev-key",
                                  std::make_shared<testkit::FakeLogger>());
  ASSERT_THAT(pub, IsOk());

  // EndpointKey: driver_id (1), external_device_key (2); no field 3.
  const std::string endpoint = bytesField(1, "light_dimmer") + bytesField(2, "dev-key");
  const std::string metric = bytesField(2, "brightness");
  const std::string ts = varintField(6, 1700000000123);
  struct Case {
    std::string value, quality;
    std::string want;
  };
  // Fields are joined in ascending number order, as protobuf's C++ serializer writes them. A
  // number goes to field 3 and "true" to field 4 as text, while "0" and "null" leave the same
  // bytes. A map entry is a nested message with its key in field 1 and its value in field 2; with
  // a single tag, map order can't affect the comparison.
  const Case cases[] = {
      // value_num 0 (3), value_json "" (4) and an empty tag map (5) are absent.
      {"0", "", bytesField(1, endpoint) + metric + ts},
      {"null", "", bytesField(1, endpoint) + metric + ts},
      {"42.5", "GOOD",
       bytesField(1, endpoint) + metric + doubleField(3, 42.5) +
           bytesField(5, bytesField(1, "quality") + bytesField(2, "GOOD")) + ts},
      {"true", "", bytesField(1, endpoint) + metric + bytesField(4, "true") + ts},
  };
  for (const Case& c : cases) {
    // Counting first shows that the publish added exactly one call, so back() below is this case's
    // message and not an earlier one.
    const std::size_t before = core->State().telemetry.size();
    ASSERT_THAT((*pub)->PublishVariable(driversdk::Context::Background(),
                                        {.DeviceID = "dev-1",
                                         .Key = "brightness",
                                         .Value = c.value,
                                         .Quality = c.quality,
                                         .Source = "",
                                         .At = driversdk::TimePoint(1700000000123ms)}),
                IsOk());
    ASSERT_EQ(core->State().telemetry.size(), before + 1);
    EXPECT_EQ(core->State().telemetry.back().wire, c.want) << "value " << c.value;
  }
}

}  // namespace
}  // namespace publisher
