// A scripted TCP listener on a free port of 127.0.0.1 that answers every
// connection with the same raw bytes, for replies a real HTTP server would
// not write (odd status lines, bodies cut off or shorter than announced).
// Connections are served one after another on the listener's thread.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

class RawListener {
 public:
  // What happens to a connection once the reply is written.
  enum class After {
    kClose,  // it is closed: the client sees the end of the stream
    kHold,   // it stays open, silent, until the listener ends
  };

  // Listens; each connection gets `reply` once the request's head (up to
  // the blank line) has arrived, or the client stopped sending. Throws
  // std::runtime_error when no port can be bound.
  explicit RawListener(std::string reply, After after = After::kClose);
  ~RawListener();  // stops listening and closes every connection
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // How many connections were accepted so far.
  int Connections() const { return accepted_.load(); }

 private:
  void serve();

  std::string reply_;
  After after_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;  // only the listener's thread touches it until the join
  std::thread thread_;
};

}  // namespace testkit
