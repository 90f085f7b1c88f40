// The process's settings taken from the environment. Every value is trimmed
// of white space at both ends; a variable that is unset, empty or blank counts
// as absent.
#pragma once

#include <string>
#include <string_view>

#include "driversdk/posix.hpp"

namespace cmd {

// CORE_GRPC_ADDR, else CONTROLLER_CORE_GRPC_ADDR, else GRPC_ADDR; may be empty.
std::string ResolveCoreGRPCAddr(const driversdk::EnvLookup& env = driversdk::ProcessEnv);

// CORE_HTTP_ADDR, else CONTROLLER_CORE_HTTP_ADDR, else
// "http://127.0.0.1:8090"; without trailing "/".
std::string ResolveCoreHTTPBaseURL(const driversdk::EnvLookup& env = driversdk::ProcessEnv);
// The same from the process's environment, read afresh, into `url` (what it
// held is replaced): no copy of a variable is made, so that a caller that
// hands in the same string each time allocates nothing.
void WriteCoreHTTPBaseURL(std::string& url);

// DRIVER_ID, else "light_dimmer".
std::string ResolveDriverID(const driversdk::EnvLookup& env = driversdk::ProcessEnv);

// EXTERNAL_DEVICE_KEY, else `deviceID` exactly as given (not trimmed).
std::string ResolveExternalDeviceKey(std::string_view deviceID,
                                     const driversdk::EnvLookup& env = driversdk::ProcessEnv);

}  // namespace cmd
