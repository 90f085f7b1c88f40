/*
 * An HTTP server on a loopback port whose answers come from a callback. One thread serves one
 * connection at a time, with any number of requests on it, so a second client waits until the
 * first connection ends. mu_ guards requests_, current_, closed_ and stopping_, which the thread
 * shares with the callers.
 */
#include "testkit/scripted_listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string_view>

#include "testkit/net_probe.hpp"

namespace testkit {
namespace {

// Reads from `conn` into `buf` until it holds `want` bytes; false at the end
// of the stream.
bool ReadUntil(int conn, std::string& buf, std::size_t want) {
  char chunk[4096];
  while (buf.size() < want) {
    const ssize_t n = ::read(conn, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one request from `conn` (`buf` keeps what follows it); false when
// the client closed the connection first.
bool ReadRequest(int conn, std::string& buf, ScriptedListener::Request& out) {
  // `buf` may already hold the next request, read along with the one before, so it is searched
  // before any read that could block.
  std::size_t end = buf.find("\r\n\r\n");
  char chunk[4096];
  while (end == std::string::npos) {
    const ssize_t n = ::read(conn, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    end = buf.find("\r\n\r\n");
  }
  const std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  const std::size_t sp1 = head.find(' ');
  const std::size_t sp2 = head.find(' ', sp1 + 1);
  out.method = head.substr(0, sp1);
  out.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t length = 0;
  for (std::size_t at = head.find("\r\n"); at != std::string::npos;
       at = head.find("\r\n", at + 2)) {
    static constexpr std::string_view kField = "content-length:";
    // `at` is the line break before the field. On the last field the inner find gives npos, and
    // substr then stops at the end of `head`.
    std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // "Content-Length: 12" gives 12, as strtoul skips the space. Without the field the length
    // stays 0 and the body is empty.
    if (line.starts_with(kField)) length = std::strtoul(line.c_str() + kField.size(), nullptr, 10);
  }
  if (!ReadUntil(conn, buf, length)) return false;
  out.body = buf.substr(0, length);
  buf.erase(0, length);
  return true;
}

}  // namespace

// The length tells the client where the body ends, so the connection can stay open for another
// request.
ScriptedListener::Answer ScriptedListener::Ok(const std::string& body) {
  return Answer{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body,
                false};
}

ScriptedListener::ScriptedListener(Script script) : script_(std::move(script)) {
  fd_ = ListenOnLoopback(&port_, 16);
  thread_ = std::thread([this] { Serve(); });
}

ScriptedListener::~ScriptedListener() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // ServeConnection closes the descriptor and resets current_ under the same lock, so this
    // cannot hit a number already reused.
    if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);  // a client may keep it open
  }
  ::shutdown(fd_, SHUT_RDWR);  // ends accept()
  thread_.join();
  ::close(fd_);
}

std::vector<ScriptedListener::Request> ScriptedListener::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool ScriptedListener::WaitForClosed(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return closed_ >= count; });
}

void ScriptedListener::Serve() {
  for (int index = 0;; ++index) {
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    {
      std::lock_guard lock(mu_);
      // Catches a connection accepted while the destructor ran: current_ was not yet set then, so
      // nothing would have shut it down.
      if (stopping_) {
        ::close(conn);
        return;
      }
      current_ = conn;
    }
    ServeConnection(conn, index);
  }
}

void ScriptedListener::ServeConnection(int conn, int index) {
  std::string buf;
  for (;;) {
    Request req;
    req.connection = index;
    if (!ReadRequest(conn, buf, req)) break;
    {
      std::lock_guard lock(mu_);
      // Recorded before the answer goes out, so a client that has its reply finds the request in
      // Requests().
      requests_.push_back(req);
    }
    // Called without the lock, so the script may itself call Requests() and a slow one does not
    // block other callers.
    const Answer answer = script_(req);
    const auto sendAll = [conn](std::string_view left) {
      while (!left.empty()) {
        const ssize_t n = ::send(conn, left.data(), left.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        left.remove_prefix(static_cast<std::size_t>(n));
      }
    };
    if (answer.reply) sendAll(*answer.reply);
    // These bytes go out after the pause without waiting for another request, even when there was
    // no reply.
    if (answer.unasked) {
      std::this_thread::sleep_for(answer.unaskedAfter);
      sendAll(*answer.unasked);
    }
    if (answer.close) break;
  }
  {
    std::lock_guard lock(mu_);
    ::close(conn);
    current_ = -1;
    ++closed_;
  }
  changed_.notify_all();
}

}  // namespace testkit
