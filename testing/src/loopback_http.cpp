#include "testkit/loopback_http.hpp"

#include <chrono>

namespace testkit {

LoopbackHttp::LoopbackHttp() { server.set_tcp_nodelay(true); }

LoopbackHttp::~LoopbackHttp() { Stop(); }

bool LoopbackHttp::Start() {
  port_ = server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  thread_ = std::thread([this] {
    server.listen_after_bind();
    listenEnded_ = true;
  });
  // A stop() that comes before the server runs is lost and the thread would
  // never end, so Start returns only once it serves.
  while (!server.is_running()) {
    if (listenEnded_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void LoopbackHttp::Stop() {
  if (!thread_.joinable()) return;
  server.stop();
  thread_.join();
}

}  // namespace testkit
