// The bus's poll replies and the brightness in a message's payload, read the
// plainest way: the whole text parsed into a tree first, then the records
// taken from it. The SDK and the dimmer read them without building what they
// do not keep; the tests and the fuzz targets check that both readings give
// the same reply, or the same error, and the same value.
#pragma once

#include <optional>
#include <string_view>

#include "driversdk/driver_messages.hpp"
#include "driversdk/error.hpp"
#include "driversdk/json.hpp"

namespace testkit {

// A poll reply's body read as DecodePollReply promises.
driversdk::Result<driversdk::PollDriverMessagesResponse> WholeTreePollReply(std::string_view body);

// The value a dimming payload carries: `value` if present (even null), else
// `brightness`, of a payload that is a JSON object and converts whole into a
// generic value; nothing otherwise.
std::optional<driversdk::json::Value> WholeTreePayloadValue(std::string_view payload);

}  // namespace testkit
