// The relay between a client and a backend that answers every connection
// with fixed bytes: what each kind of weather does to the bytes and to when
// they arrive, and the relay going down and up.
#include "testkit/net_relay.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "testkit/raw_listener.hpp"
#include "testkit/result_matchers.hpp"

namespace testkit {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Serves both as the pause given to the relay and as the least time the timed cases accept.
constexpr auto kPause = 300ms;
// Every byte differs, so a lost, repeated or swapped byte shows up in the comparison.
const std::string kReply = "0123456789abcdefghij";

// What a client saw: each read's bytes, and how long from its request to the
// end of the stream.
struct Seen {
  // One entry for each recv. TCP keeps no message borders, so two parts stay apart here only when
  // a pause lies between them.
  std::vector<std::string> reads;
  std::string all;
  Clock::duration took{};
  bool connected = false;
};

// Sends one request and reads until the stream ends, an error occurs or a wait runs out. The bytes
// gathered so far are returned in each case, so a reply cut short can still be compared.
Seen Fetch(int port) {
  Seen seen;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  // A refused connection is a result here, not a test failure: `connected` stays false and there
  // are no bytes.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return seen;
  }
  seen.connected = true;
  // Started after the connect and before the send, so a delay of the request counts as well as one
  // of the reply.
  const auto start = Clock::now();
  // 18 bytes, so a split at 3 falls right after "GET".
  const std::string request = "GET / HTTP/1.1\r\n\r\n";
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) break;  // generous: a stuck relay fails the checks
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0 is the end of the stream, a negative value an error such as a reset. Both end the loop.
    if (n <= 0) break;
    seen.reads.emplace_back(buf, static_cast<std::size_t>(n));
    seen.all.append(buf, static_cast<std::size_t>(n));
  }
  seen.took = Clock::now() - start;
  ::close(fd);
  return seen;
}

TEST(NetRelay, WeatherSplitsDelaysAndCutsTheBytesOfOneDirection) {
  struct Case {
    const char* name;
    Weather toBackend;
    Weather toClient;
    std::string all;        // what the client gets in all
    std::string firstRead;  // "" : not checked
    // Only a lower bound, so a slow machine cannot fail a case by being late.
    Clock::duration atLeast;
    int splits;
    int cuts;
  };
  // For "reply split at 5" the client should read "01234", wait 300 ms and then get the other 15
  // bytes: the full reply in all, with one split counted.
  const Case cases[] = {
      {"clear", {}, {}, kReply, kReply, 0ms, 0, 0},
      {"reply split at 5", {}, {.splitAt = 5, .splitPause = kPause}, kReply, "01234", kPause, 1, 0},
      {"reply split at random",
       {},
       {.splitRandom = true, .splitPause = kPause},
       kReply,
       "",
       kPause,
       1,
       0},
      {"reply delayed", {}, {.delay = kPause}, kReply, kReply, kPause, 0, 0},
      {"request split at 3",
       {.splitAt = 3, .splitPause = kPause},
       {},
       kReply,
       kReply,
       kPause,
       1,
       0},
      {"reply cut after 7", {}, {.cutAfter = 7}, "0123456", "0123456", 0ms, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new backend and relay for each case, so the counters checked below hold that case's events
    // alone.
    RawListener backend(kReply);
    auto relay = NetRelay::Start(static_cast<std::uint16_t>(backend.Port()));
    ASSERT_THAT(relay, IsOk());
    (*relay)->SetWeather(c.toBackend, c.toClient);

    const Seen seen = Fetch((*relay)->Port());
    ASSERT_TRUE(seen.connected);
    EXPECT_EQ(seen.all, c.all);
    if (!c.firstRead.empty()) {
      ASSERT_FALSE(seen.reads.empty());
      EXPECT_EQ(seen.reads.front(), c.firstRead);
    }
    // The place of a random split is unknown, so the check is that the reply came in at least two
    // reads, the first shorter than its 20 bytes.
    if (c.toClient.splitRandom) {
      ASSERT_GE(seen.reads.size(), 2U);
      EXPECT_LT(seen.reads.front().size(), kReply.size());
    }
    EXPECT_GE(seen.took, c.atLeast);
    EXPECT_EQ((*relay)->Splits(), c.splits);
    EXPECT_EQ((*relay)->Cuts(), c.cuts);
    EXPECT_EQ((*relay)->Connections(), 1);
  }
}

TEST(NetRelay, DownRefusesConnectionsAndUpCarriesThemAgainOnTheSamePort) {
  RawListener backend(kReply);
  auto relay = NetRelay::Start(static_cast<std::uint16_t>(backend.Port()));
  ASSERT_THAT(relay, IsOk());
  // Taken before the relay goes down, so that both fetches below aim at the port clients already
  // know.
  const int port = (*relay)->Port();

  ASSERT_THAT((*relay)->SetDown(true), IsOk());
  EXPECT_FALSE(Fetch(port).connected);
  ASSERT_THAT((*relay)->SetDown(false), IsOk());
  EXPECT_EQ((*relay)->Port(), port);
  EXPECT_EQ(Fetch(port).all, kReply);
}

}  // namespace
}  // namespace testkit
