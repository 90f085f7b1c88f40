// The state file of dev_core: the device records (declarations, endpoints,
// desired and reported values) and the bus's id reserve, kept across
// restarts.
//
// Writing leaves, whatever moment a crash comes at, either the old file or
// the new one whole: the text goes to a temporary file beside it, is synced,
// renamed over the old one, and the folder is synced. Reading accepts only a
// file that is whole and unchanged: the state is one JSON object with a
// checksum over its exact text, and a file that fails the checksum, does not
// read as JSON or has a member of the wrong shape is refused with a message
// that names the file and what is wrong. A missing file is not an error: it
// is a first start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices.hpp"
#include "driversdk/error.hpp"

namespace devcore {

struct SavedState {
  // No bus id above this was given out before the state was written.
  std::int64_t bus_id_reserve = 0;
  std::vector<DeviceRecord> devices;
};

// The file's text: {"format":"dev_core state","version":1,"checksum":"...",
// "state":{"bus_id_reserve":N,"devices":[records as the lookup shows them]}}.
std::string EncodeState(const SavedState& state);
// The state of a file's text; the error says what is wrong (without the path).
[[nodiscard]] driversdk::Result<SavedState> DecodeState(std::string_view text);

// The state in `path`; nothing when there is no such file. An unreadable or
// damaged file is an error whose message names it.
[[nodiscard]] driversdk::Result<std::optional<SavedState>> LoadStateFile(const std::string& path);

// Replaces the file at `path` with `contents` atomically and durably
// (temporary file `path`.tmp, fsync, rename, fsync of the folder).
[[nodiscard]] driversdk::Result<void> WriteStateFile(const std::string& path,
                                                     std::string_view contents);

}  // namespace devcore
