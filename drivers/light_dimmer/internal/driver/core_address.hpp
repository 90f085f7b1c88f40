// Where the core's HTTP interface lives, as the environment says right now.
#pragma once

#include <string>

namespace driver {

// CORE_HTTP_ADDR, else CONTROLLER_CORE_HTTP_ADDR (each trimmed; blank counts
// as unset), else http://127.0.0.1:8090; every trailing "/" removed. The
// environment is read on every call.
std::string CoreHTTPBaseURL();

}  // namespace driver
