// A loop that GETs one target four times a second over one blocking
// keep-alive socket, the request written by hand and the reply read up to
// the end its Content-Length gives: no HTTP library, the least a process can
// do to look at one URL.
#pragma once

#include <string>

namespace bench {

// GETs `path` from `ip`:`port` every 250 ms until the process ends. A failed
// exchange only reconnects: the floor is the cost of asking, not the answer.
[[noreturn]] void RunBareGetLoop(const std::string& ip, int port, const std::string& path);

}  // namespace bench
