// A loop that GETs one target four times a second over one blocking
// keep-alive socket, the request written by hand and the reply read up to
// the end its Content-Length gives: no HTTP library, the least a process can
// do to look at one URL.
#pragma once

#include <string>

namespace bench {

// A blocking TCP connection to `ip`:`port` with Nagle's delay off; -1 when it
// cannot be made.
int ConnectTo(const std::string& ip, int port);

// One exchange on `fd`: the request written, the reply read into `reply`
// (the head up to the blank line, then Content-Length bytes). False when the
// connection is no longer usable.
bool Exchange(int fd, const std::string& request, std::string& reply);

// GETs `path` from `ip`:`port` every 250 ms until the process ends. A failed
// exchange only reconnects: the floor is the cost of asking, not the answer.
[[noreturn]] void RunBareGetLoop(const std::string& ip, int port, const std::string& path);

}  // namespace bench
