// The dial under the HTTP client: the order in which a name's addresses are
// tried, the next attempt beside a silent one, at once after a failed one,
// the failure of the last, and resuming a dial that a deadline ended. Then
// the client itself against a name whose first address drops every SYN, and
// one whose IPv6 address this machine has not configured at all: each in
// mount and network namespaces of its own (this program run again inside
// them), with its own /etc/hosts and a loopback of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "driversdk/http_client.hpp"
#include "driversdk/posix.hpp"
#include "http_socket.hpp"
#include "name_lookup.hpp"
#include "testkit/child_process.hpp"
#include "testkit/http_listener.hpp"
#include "testkit/net_probe.hpp"
#include "testkit/result_matchers.hpp"
#include "testkit/temp_dir.hpp"

namespace driversdk::http_detail {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using testkit::IsOk;

// Generous: the machine may be busy.
constexpr auto kLimit = 10s;

Endpoint EndpointOf(const std::string& address, int port) {
  const AddrList list =
      GetAddrInfo(address, std::to_string(port), AI_NUMERICHOST | AI_NUMERICSERV).value();
  return AttemptOrder(list.get()).at(0);
}

std::vector<std::string> Texts(const std::vector<Endpoint>& endpoints) {
  std::vector<std::string> out;
  for (const Endpoint& e : endpoints) out.push_back(e.Text());
  return out;
}

// A getaddrinfo list of these addresses, in this order, each with port 80.
class AddressList {
 public:
  explicit AddressList(const std::vector<std::string>& addresses) {
    for (const std::string& a : addresses) endpoints_.push_back(EndpointOf(a, 80));
    nodes_.resize(endpoints_.size());
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      nodes_[i].ai_family = endpoints_[i].Family();
      nodes_[i].ai_socktype = SOCK_STREAM;
      nodes_[i].ai_addr = reinterpret_cast<sockaddr*>(&endpoints_[i].addr);
      nodes_[i].ai_addrlen = endpoints_[i].len;
      nodes_[i].ai_next = i + 1 < nodes_.size() ? &nodes_[i + 1] : nullptr;
    }
  }
  const addrinfo* Get() const { return nodes_.empty() ? nullptr : nodes_.data(); }

 private:
  std::vector<Endpoint> endpoints_;
  std::vector<addrinfo> nodes_;
};

TEST(DialerTest, AddressesAreTriedInTheirOrderWithTheFamiliesTakingTurns) {
  struct Case {
    std::vector<std::string> resolved;
    std::vector<std::string> tried;
  };
  const Case cases[] = {
      {{"::1", "127.0.0.1"}, {"[::1]:80", "127.0.0.1:80"}},
      {{"127.0.0.1", "::1"}, {"127.0.0.1:80", "[::1]:80"}},
      {{"::1", "::2", "127.0.0.1", "127.0.0.2"},
       {"[::1]:80", "127.0.0.1:80", "[::2]:80", "127.0.0.2:80"}},
      {{"::1", "::2", "::3", "127.0.0.1"}, {"[::1]:80", "127.0.0.1:80", "[::2]:80", "[::3]:80"}},
      {{"127.0.0.1", "127.0.0.2", "::1"}, {"127.0.0.1:80", "[::1]:80", "127.0.0.2:80"}},
      {{"127.0.0.1", "127.0.0.2"}, {"127.0.0.1:80", "127.0.0.2:80"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.resolved));
    AddressList list(c.resolved);
    EXPECT_THAT(Texts(AttemptOrder(list.Get())), ElementsAreArray(c.tried));
  }
}

// The peer of a connected socket: "127.0.0.1:8080".
std::string PeerOf(const Socket& sock) {
  Endpoint peer;
  peer.len = sizeof peer.addr;
  if (::getpeername(sock.Fd(), reinterpret_cast<sockaddr*>(&peer.addr), &peer.len) != 0) {
    return std::string("getpeername: ") + std::strerror(errno);
  }
  return peer.Text();
}

TEST(DialerTest, ASilentAttemptGetsTheDelayAndAFailedOneNoneThenTheNextIsTried) {
  testkit::HttpListener live;
  ASSERT_TRUE(live.Start());
  testkit::DroppingListener dead("127.0.0.1");
  testkit::RefusingPort refused;
  Waker waker;
  struct Case {
    const char* name;
    int firstPort;
    Clock::duration delay;
  };
  const Case cases[] = {
      // Attempts go on side by side: the live address is tried after the
      // delay, while the first still waits for its SYN to be answered.
      {"silent first", dead.Port(), kAttemptDelay},
      // A refused attempt ends the wait at once: the delay (longer than the
      // deadline) never passes.
      {"refused first", refused.Port(), 30s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dialer dialer({EndpointOf("127.0.0.1", c.firstPort), EndpointOf("127.0.0.1", live.Port())},
                  c.delay);
    auto sock = dialer.Continue(Clock::now() + kLimit, waker);
    ASSERT_TRUE(sock) << sock.error().text;
    EXPECT_EQ(PeerOf(*sock), "127.0.0.1:" + std::to_string(live.Port()));
  }
  // The attempt that lost was closed with the dial.
  EXPECT_EQ(testkit::ConnectingTo(dead.Port()), 0);
}

TEST(DialerTest, WhenEveryAttemptFailsTheLastFailureIsTheDialsError) {
  testkit::RefusingPort first;
  testkit::RefusingPort second;
  Waker waker;
  Dialer dialer({EndpointOf("127.0.0.1", first.Port()), EndpointOf("127.0.0.1", second.Port())});
  auto sock = dialer.Continue(Clock::now() + kLimit, waker);
  ASSERT_FALSE(sock);
  EXPECT_EQ(sock.error().kind, IoError::Kind::Failed);
  EXPECT_EQ(sock.error().text, "dial tcp 127.0.0.1:" + std::to_string(second.Port()) +
                                   ": connect: " + ErrnoText(ECONNREFUSED));
}

TEST(DialerTest, ADialTheDeadlineEndedGoesOnWhereItWas) {
  testkit::HttpListener live;
  ASSERT_TRUE(live.Start());
  testkit::DroppingListener dead("127.0.0.1");
  Waker waker;
  Dialer dialer({EndpointOf("127.0.0.1", dead.Port()), EndpointOf("127.0.0.1", live.Port())}, 30s);
  auto first = dialer.Continue(Clock::now() + 50ms, waker);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, IoError::Kind::Timeout);
  EXPECT_EQ(testkit::ConnectingTo(dead.Port()), 1) << "the attempt goes on";
  waker.Wake();
  auto woken = dialer.Continue(std::nullopt, waker);
  ASSERT_FALSE(woken);
  EXPECT_EQ(woken.error().kind, IoError::Kind::Woken);
  waker.Drain();

  // Continued by Step and Want alone, as the finisher does it: the delay
  // still counts from the first attempt, here made to pass by a dialer of
  // its own with none.
  Dialer stepped({EndpointOf("127.0.0.1", dead.Port()), EndpointOf("127.0.0.1", live.Port())}, 0s);
  std::optional<IoResult<Socket>> done;
  const auto until = Clock::now() + kLimit;
  while (!(done = stepped.Step()) && Clock::now() < until) {
    std::vector<pollfd> fds;
    std::optional<Clock::time_point> due;
    stepped.Want(fds, due);
    ASSERT_FALSE(fds.empty());
    ASSERT_TRUE(WaitForAny(fds, due, until, waker));
  }
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(*done) << (*done).error().text;
  EXPECT_EQ(PeerOf(**done), "127.0.0.1:" + std::to_string(live.Port()));
}

// ---- in namespaces of its own -------------------------------------------------

// Set in the child that runs a test again inside the namespaces.
constexpr const char* kInside = "HTTP_DIAL_TEST_INSIDE_NAMESPACES";

bool Inside() { return std::getenv(kInside) != nullptr; }

// The parent's half: runs the current test again in a child of this
// program, which enters the namespaces itself (EnterNamespaces), and reports
// what the child found; a child that could not enter them skips, with its
// reason.
void RunInsideNamespaces() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  auto child = testkit::ChildProcess::Start({
      .path = std::filesystem::read_symlink("/proc/self/exe").string(),
      .args = {"--gtest_filter=" + name},
      .env = {{kInside, "1"}},
      .output = testkit::Output::kMerged,
  });
  ASSERT_THAT(child, IsOk());
  auto status = child->WaitExit(std::chrono::seconds(50));
  std::string output;
  std::string skipped;
  for (const auto& line : child->Lines()) {
    output += line.text + "\n";
    if (line.text.starts_with("Skipped: ")) skipped = line.text.substr(9);
  }
  ASSERT_TRUE(status) << "the child did not end:\n" << output;
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  EXPECT_EQ(status->Text(), "exit 0") << output;
  EXPECT_THAT(output, HasSubstr("[  PASSED  ] 1 test")) << output;
}

// The child's half, before it starts any thread: new mount and network
// namespaces (which end with the child), `hosts` as /etc/hosts, names looked
// up in files only, getaddrinfo's default address order, and the loopback
// up; without `ipv6`, IPv6 is off on it (no ::1 at all). Skips when the
// namespaces cannot be had.
void EnterNamespaces(const testkit::TempDir& dir, const std::string& hosts, bool ipv6) {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    // Printed for the parent, whose skip it becomes.
    const std::string why =
        std::string("mount and network namespaces of its own: unshare: ") + std::strerror(errno);
    std::printf("Skipped: %s\n", why.c_str());
    GTEST_SKIP() << why;
  }
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << std::strerror(errno);
  auto bindOver = [&](const std::string& name, const std::string& text, const char* target) {
    const std::string file = (dir.Path() / name).string();
    std::ofstream(file) << text;
    ASSERT_EQ(::mount(file.c_str(), target, nullptr, MS_BIND, nullptr), 0)
        << target << ": " << std::strerror(errno);
  };
  bindOver("hosts", hosts, "/etc/hosts");
  bindOver("nsswitch.conf", "hosts: files\n", "/etc/nsswitch.conf");
  if (std::filesystem::exists("/etc/gai.conf")) bindOver("gai.conf", "", "/etc/gai.conf");

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                  (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
  ::close(fd);
  ASSERT_TRUE(up) << "lo: " << std::strerror(errno);
  if (!ipv6) {
    const int off = ::open("/proc/sys/net/ipv6/conf/lo/disable_ipv6", O_WRONLY | O_CLOEXEC);
    if (off >= 0) {  // otherwise this machine has no IPv6 at all
      ASSERT_EQ(::write(off, "1", 1), 1) << std::strerror(errno);
      ::close(off);
    }
  }
}

// What getaddrinfo gives the client for `name`, in its order.
std::vector<std::string> Lookup(const std::string& name) {
  auto list = SystemResolve(name, "80");
  if (!list) return {"lookup failed: " + list.error()};
  std::vector<std::string> out;
  for (const addrinfo* ai = list->get(); ai != nullptr; ai = ai->ai_next) {
    char host[NI_MAXHOST] = {};
    ::getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    out.emplace_back(host);
  }
  return out;
}

constexpr const char* kHosts = "127.0.0.1 localhost\n::1 core.test\n127.0.0.1 core.test\n";

// core.test resolves to ::1 first, where every SYN is dropped (a listener
// whose accept queue is full), then to 127.0.0.1, where the core answers.
// Each lookup of a light (a 750 ms deadline) gets its reply: the first pays
// one attempt delay, the rest reuse its connection; the attempt that lost is
// closed.
TEST(DialInNamespacesTest, ANameWhoseFirstAddressDropsEverySynStillReachesTheCore) {
  if (!Inside()) return RunInsideNamespaces();
  testkit::TempDir dir("http_dial_test");
  EnterNamespaces(dir, kHosts, /*ipv6=*/true);
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;

  testkit::HttpListener core;
  core.Handle("GET", "/ok", [](const testkit::ServedRequest&, testkit::HttpResponder& res) {
    res.body = "hello";
  });
  ASSERT_TRUE(core.Start());
  std::optional<testkit::DroppingListener> dead;
  try {
    dead.emplace("::1", core.Port());
  } catch (const std::exception& e) {
    std::printf("Skipped: no IPv6 loopback here: %s\n", e.what());
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  ASSERT_THAT(Lookup("core.test"), ElementsAreArray({"::1", "127.0.0.1"}));

  const std::string url = "http://core.test:" + std::to_string(core.Port()) + "/ok";
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("lookup " + std::to_string(i));
    auto ctx = Context::WithTimeout(Context::Background(), 750ms);
    auto got = HttpClient::Shared().Do(ctx, HttpRequest{.url = url});
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->body, "hello");
  }
  EXPECT_EQ(testkit::ConnectingTo(core.Port()), 0) << "the attempt to [::1] was left open";
}

// Without IPv6 on the loopback, an attempt to ::1 fails as it starts, and
// the next address is tried at once, not after the attempt delay. (The
// system's lookup puts an address it has no route for last, but a dial
// must not rely on that.)
TEST(DialInNamespacesTest, AnAddressThisMachineDoesNotHaveIsPassedOverAtOnce) {
  if (!Inside()) return RunInsideNamespaces();
  testkit::TempDir dir("http_dial_test");
  EnterNamespaces(dir, kHosts, /*ipv6=*/false);
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;

  testkit::HttpListener core;
  core.Handle("GET", "/ok", [](const testkit::ServedRequest&, testkit::HttpResponder& res) {
    res.body = "hello";
  });
  ASSERT_TRUE(core.Start());
  ASSERT_THAT(Lookup("core.test"), UnorderedElementsAre("::1", "127.0.0.1"));

  Waker waker;
  // An attempt delay longer than the deadline: only the failure moves on.
  Dialer dialer({EndpointOf("::1", core.Port()), EndpointOf("127.0.0.1", core.Port())}, 30s);
  auto sock = dialer.Continue(Clock::now() + kLimit, waker);
  ASSERT_TRUE(sock) << sock.error().text;
  EXPECT_EQ(PeerOf(*sock), "127.0.0.1:" + std::to_string(core.Port()));

  auto ctx = Context::WithTimeout(Context::Background(), 750ms);
  auto got = HttpClient::Shared().Do(
      ctx, HttpRequest{.url = "http://core.test:" + std::to_string(core.Port()) + "/ok"});
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->body, "hello");
}

}  // namespace
}  // namespace driversdk::http_detail
