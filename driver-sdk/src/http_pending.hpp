// Connections under way, as the HTTP client's requests make them or leave
// them: being dialled (Dialer: Happy Eyeballs), in their TLS handshake
// (TlsHandshake), or waiting for the reply to a request whose deadline
// ended before any of it came, a reply nobody waits for any more: it is read
// to its end and dropped. Each can be continued on the calling thread (Continue, bounded by
// a deadline and a Waker) or stepped without waiting by a thread that waits
// for what Want names itself (the Finisher).
//
// Once made, a connection is settled: it waits, idle, to be taken, and
// anything the server sends it then makes it unusable (Failed), as it would a
// kept connection, except the TLS records that servers send after their
// handshake (session tickets), which are taken in; while part of such a
// record has arrived and the rest has not, the connection is under way again.
//
// One thread at a time; a connection may move between threads.
#pragma once

#include <poll.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http_socket.hpp"
#include "http_tls.hpp"

namespace driversdk::http_detail {

// A made connection: plain TCP, or TLS over it.
struct Transport {
  Socket socket;                 // http
  std::optional<TlsStream> tls;  // https (the socket is inside)

  int Fd() const { return tls ? tls->Fd() : socket.Fd(); }
};

class PendingConnection {
 public:
  enum class State { UnderWay, Ready, Failed };

  // A dial of `host`:`port` and, when `tls`, a handshake for `host` over it.
  // The name lookup (Dialer::Resolve) is done here, bounded by the deadline
  // and the Waker; its failure, Timeout or Woken is returned.
  static IoResult<PendingConnection> Dial(const std::string& host, std::uint16_t port, bool tls,
                                          const Deadline& deadline, const Waker& waker);

  // A connection whose last request was written whole and of whose reply
  // nothing has arrived: the reply (to a HEAD when `head`: without a body)
  // is read to its end and dropped, at most kMostDropped bytes of it. Ready
  // once it has, if the server keeps the connection and sent nothing after
  // the reply.
  static PendingConnection AwaitReply(Transport transport, bool head);
  // A TLS connection, made and idle, that something arrived on: what a
  // server sends after the handshake (its session tickets) is taken in, and
  // it is Ready once quiet; anything else fails it.
  static PendingConnection Settling(Transport transport);
  static constexpr std::size_t kMostDropped = std::size_t{1} << 20;

  PendingConnection(PendingConnection&&) noexcept;
  PendingConnection& operator=(PendingConnection&&) noexcept;
  ~PendingConnection();

  // Steps and waits until Ready (a dial is ready as soon as it is made) or
  // Failed (the failure is returned); Timeout at the deadline and Woken on a
  // wake leave it where it was, to be continued.
  IoResult<void> Continue(const Deadline& deadline, const Waker& waker);

  // Without waiting: takes the connection as far as it goes.
  State Step();
  // What Step waits for, added to `fds`; `due` is brought forward to when it
  // must be stepped whatever the descriptors do.
  void Want(std::vector<pollfd>& fds, std::optional<Clock::time_point>& due) const;
  // Why it failed, once Failed.
  const IoError& Failure() const;
  // Whether it is (or becomes) a TLS connection.
  bool Tls() const;

  // The connection, once Ready.
  Transport Take() &&;

  struct Stage;

 private:
  explicit PendingConnection(std::unique_ptr<Stage> stage);
  std::unique_ptr<Stage> stage_;
};

}  // namespace driversdk::http_detail
