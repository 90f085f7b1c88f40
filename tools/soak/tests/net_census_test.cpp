// The socket census that the house soak prints when its own request fails:
// read against sockets this test makes, so that each figure is known.
#include "net_census.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "testkit/net_probe.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A file descriptor closed with its object.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
};

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
  return fd;
}

int SocketsTowards(int port) {
  const auto sockets = soak::ReadTcpSockets();
  return static_cast<int>(std::count_if(sockets.begin(), sockets.end(), [&](const auto& s) {
    return s.remotePort == port && s.state != "LISTEN";
  }));
}

std::string thisProcess() { return "(pid " + std::to_string(::getpid()) + ")"; }

TEST(NetCensusTest, ListsAListenerAndItsConnectionWithTheirHolder) {
  int port = 0;
  const Fd listener(testkit::ListenOnLoopback(&port, 8));
  const Fd client(connectTo(port));

  const auto sockets = soak::ReadTcpSockets();
  const auto find = [&](auto pred) { return std::find_if(sockets.begin(), sockets.end(), pred); };
  const auto listening = find([&](const soak::TcpSocket& s) {
    return s.localPort == port && s.state == "LISTEN" && s.localAddress == "127.0.0.1";
  });
  ASSERT_NE(listening, sockets.end());
  const auto outgoing = find([&](const soak::TcpSocket& s) {
    return s.remotePort == port && s.state == "ESTAB" && s.remoteAddress == "127.0.0.1";
  });
  ASSERT_NE(outgoing, sockets.end());
  EXPECT_FALSE(outgoing->SelfConnected());
  EXPECT_THAT(soak::Holders({listening->inode, outgoing->inode, 0}),
              ::testing::ElementsAre(HasSubstr(thisProcess()), HasSubstr(thisProcess()), ""));

  const std::string text = soak::DescribePort(static_cast<std::uint16_t>(port));
  EXPECT_THAT(text, HasSubstr("listening: 127.0.0.1 by "));
  EXPECT_THAT(text, HasSubstr(thisProcess()));
  EXPECT_THAT(text, HasSubstr("sockets towards it: ESTAB 1;"));
  EXPECT_THAT(text, Not(HasSubstr("SELF-CONNECTED")));
}

TEST(NetCensusTest, SaysWhenNothingListens) {
  const testkit::RefusingPort refusing;
  const std::string text = soak::DescribePort(static_cast<std::uint16_t>(refusing.Port()));
  EXPECT_THAT(text, HasSubstr("NOTHING LISTENS"));
  EXPECT_THAT(text, HasSubstr("sockets towards it: none"));
}

// A socket bound to a port where nothing listens, connected to that same
// address: the kernel connects it to itself, as a connect that picked the
// port it dials as its source would be.
TEST(NetCensusTest, NamesASelfConnectedSocketAndItsHolder) {
  int port = 0;
  const Fd self(testkit::ListenOnLoopback(&port, 0));
  sockaddr_in a = loopback(port);
  ASSERT_EQ(::connect(self.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  const std::string text = soak::DescribePort(static_cast<std::uint16_t>(port));
  EXPECT_THAT(text, HasSubstr("NOTHING LISTENS"));
  EXPECT_THAT(text, HasSubstr("SELF-CONNECTED: ESTAB held by "));
  EXPECT_THAT(text, HasSubstr(thisProcess()));

  // The watch finds it too, on a port it does not watch, and counts the
  // sockets towards the one it does.
  // The count covers every socket of the machine: a port that other tests'
  // connections (in TIME_WAIT, say) still go towards is passed over.
  int watched = 0;
  Fd listener(testkit::ListenOnLoopback(&watched, 8));
  for (int tries = 0; tries < 50 && SocketsTowards(watched) > 0; ++tries) {
    listener = Fd(testkit::ListenOnLoopback(&watched, 8));
  }
  ASSERT_EQ(SocketsTowards(watched), 0) << "no loopback port without sockets towards it";
  const Fd c1(connectTo(watched)), c2(connectTo(watched)), c3(connectTo(watched));
  soak::PortWatch watch(static_cast<std::uint16_t>(watched), std::chrono::milliseconds(10));
  soak::PortWatch::Peak peak;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (peak.samples == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    peak = watch.Take();
  }
  ASSERT_GT(peak.samples, 0);
  EXPECT_GE(peak.selfConnected, 1);
  EXPECT_THAT(peak.selfConnectedAt, HasSubstr("127.0.0.1:"));
  EXPECT_EQ(peak.towardsWatched, 3);
}

}  // namespace
