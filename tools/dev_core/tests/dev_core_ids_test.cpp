// In-process checks of what keeps bus ids from going back: the bus's ceiling
// (ids beyond the recorded reserve are refused until it is raised) and its
// start above a given id, and the state text read back as it was written.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "bus.hpp"
#include "state_file.hpp"

namespace testkit {
namespace {

std::int64_t publishId(devcore::MessageBus& bus) {
  auto d = bus.Publish("panel", "", "dimming.set", "{}", "");
  return d ? d->message.ID : -1;
}

TEST(BusIdsTest, IdsStartAboveTheGivenIdAndStopAtTheCeilingUntilItIsRaised) {
  devcore::MessageBus bus(
      10, [] { return 1; }, 1000);
  EXPECT_EQ(publishId(bus), 1001);  // no ceiling yet
  bus.RaiseIdCeiling(1002);
  EXPECT_EQ(publishId(bus), 1002);
  EXPECT_EQ(publishId(bus), -1);
  EXPECT_EQ(bus.Status().last_id, 1002);  // the refused message took no id
  bus.RaiseIdCeiling(1001);               // lower: ignored
  EXPECT_EQ(publishId(bus), -1);
  bus.RaiseIdCeiling(1010);
  EXPECT_EQ(publishId(bus), 1003);
  bus.ContinueAbove(500);  // never back
  EXPECT_EQ(publishId(bus), 1004);
  bus.ContinueAbove(1008);
  EXPECT_EQ(publishId(bus), 1009);
}

TEST(StateTextTest, WhatIsWrittenReadsBackTheSame) {
  devcore::DeviceRecord a;
  a.id = "lamp \"a\" é";
  a.declared = {"light_dimmer", "Lamp", "light", "hall", {{"k", "v\n"}}};
  a.endpoints = {"brightness", "power"};
  a.desired_brightness = 12.5;
  a.reported["brightness"] = {40.25,          "",          {{"source", "USER"}}, 1'700'000'000'001,
                              "light_dimmer", "brightness"};
  a.reported["odd"] = {std::numeric_limits<double>::infinity(), "{\"x\":1}", {}, -5, "", ""};
  a.created_unix_ms = 1;
  a.updated_unix_ms = 2;
  devcore::DeviceRecord b;
  b.id = "b";
  const devcore::SavedState state{9'007'199'254'740'993, {a, b}};  // 2^53 + 1: kept exactly

  const std::string text = devcore::EncodeState(state);
  auto back = devcore::DecodeState(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->bus_id_reserve, state.bus_id_reserve);
  ASSERT_EQ(back->devices.size(), 2u);
  const auto& r = back->devices[0];
  EXPECT_EQ(r.id, a.id);
  EXPECT_EQ(r.declared.meta, a.declared.meta);
  EXPECT_EQ(r.declared.room_id_hint, "hall");
  EXPECT_EQ(r.endpoints, a.endpoints);
  EXPECT_EQ(r.desired_brightness, 12.5);
  EXPECT_EQ(r.reported.at("brightness").value_num, 40.25);
  EXPECT_EQ(r.reported.at("brightness").tags, a.reported["brightness"].tags);
  EXPECT_EQ(r.reported.at("brightness").ts_unix_ms, 1'700'000'000'001);
  // A number JSON cannot hold is written as null and read back as NaN.
  EXPECT_TRUE(std::isnan(r.reported.at("odd").value_num));
  EXPECT_EQ(r.reported.at("odd").value_json, "{\"x\":1}");
  EXPECT_EQ(r.created_unix_ms, 1);
  EXPECT_EQ(r.updated_unix_ms, 2);
  EXPECT_FALSE(back->devices[1].desired_brightness);
  EXPECT_EQ(devcore::EncodeState(*back).size(), text.size());
}

}  // namespace
}  // namespace testkit
