// A loopback HTTP listener whose every answer the test scripts: it reads
// each request whole (head and Content-Length body) and then answers with
// raw bytes, keeps or closes the connection, or closes it without a word.
// It serves one connection at a time, in the order they arrive, and notes
// every request it read, so a test can count what reached the wire.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

class ScriptedListener {
 public:
  // A request as it arrived: on which connection (0 for the first), its
  // method and target, and its body.
  struct Request {
    int connection = 0;
    std::string method;
    std::string target;
    std::string body;
  };
  // What to do with a request: send `reply` (raw bytes; none: send nothing),
  // then close the connection or wait for the next request on it. With
  // `unasked`, those bytes follow `unaskedAfter` after the reply (a server out
  // of step with its client), and only then is the next request read.
  struct Answer {
    std::optional<std::string> reply;
    bool close = false;
    std::optional<std::string> unasked{};
    std::chrono::milliseconds unaskedAfter{0};
  };
  using Script = std::function<Answer(const Request&)>;

  // A 200 reply with `body` that keeps the connection open.
  static Answer Ok(const std::string& body);
  // Reads the request and closes the connection without a reply.
  static Answer Hangup() { return Answer{std::nullopt, true}; }

  explicit ScriptedListener(Script script);
  ~ScriptedListener();
  ScriptedListener(const ScriptedListener&) = delete;
  ScriptedListener& operator=(const ScriptedListener&) = delete;

  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> Requests() const;
  // Waits until the listener has closed `count` connections in all.
  bool WaitForClosed(int count, std::chrono::milliseconds timeout) const;

 private:
  void Serve();
  void ServeConnection(int conn, int index);

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Request> requests_;
  int closed_ = 0;
  int current_ = -1;  // the connection being served
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace testkit
