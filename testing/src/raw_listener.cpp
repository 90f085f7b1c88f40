/*
 * Sends the same fixed bytes to each connection, whatever it asks. One thread serves connections
 * in turn: it reads up to a blank line, replies, then closes or holds the connection. The
 * destructor sets stop_ before waking accept(), and joins before it closes held_, which the thread
 * fills without a lock.
 */
#include "testkit/raw_listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include "testkit/net_probe.hpp"

namespace testkit {

RawListener::RawListener(std::string reply, After after) : reply_(std::move(reply)), after_(after) {
  fd_ = ListenOnLoopback(&port_, 16);
  thread_ = std::thread([this] { serve(); });
}

RawListener::~RawListener() {
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);  // wakes accept()
  thread_.join();
  ::close(fd_);
  for (int conn : held_) ::close(conn);
}

void RawListener::serve() {
  for (;;) {
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0 || stop_) {
      if (conn >= 0) ::close(conn);
      return;
    }
    ++accepted_;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(conn, buf, sizeof buf);
      // A client that ends its side early is still sent the reply.
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t sent = 0;
    while (sent < reply_.size()) {
      const ssize_t n = ::send(conn, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (after_ == After::kHold) {
      held_.push_back(conn);
    } else {
      ::close(conn);
    }
  }
}

}  // namespace testkit
