/*
 * Checks the text that a standard logger writes to a file descriptor, and the plain text form of
 * single log values. The logger tests give the logger the write end of a pipe, log through it,
 * close that end and read until the pipe is empty. The output is then cut into lines, and the
 * timestamp header is checked and removed before the rest is compared. The write end must be
 * closed before a read can finish, and output larger than the pipe needs a reader running
 * alongside the writers.
 */
#include "driversdk/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace driversdk {
namespace {

using ::testing::ElementsAre;

// A pipe that collects everything a logger writes to it.
class Captured {
 public:
  Captured() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Captured() {
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  int fd() const { return fds_[1]; }
  void CloseWriter() {
    ::close(fds_[1]);
    // The -1 keeps the destructor from closing the same number twice, which by then could belong
    // to another open file.
    fds_[1] = -1;
  }
  // Everything written until the write end is closed.
  std::string ReadToEnd() {
    std::string out;
    char buf[4096];
    // read returns 0 only once no write end is open, so this loop blocks while the logger's
    // descriptor stays open.
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }
  std::string ReadAll() {
    // Without this the read would wait forever on the pipe's own write end. Nothing drains the
    // pipe before this call, so the logged text must fit in its buffer.
    CloseWriter();
    return ReadToEnd();
  }

 private:
  int fds_[2] = {-1, -1};
};

// Strips the "YYYY/MM/DD hh:mm:ss.uuuuuu " header, checking its layout.
std::string Body(const std::string& line) {
  static const std::regex header(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(line, m, header)) << line;
  // A matched header is 27 characters long. Without a match the length is 0 and the whole line
  // comes back, so the caller's comparison shows it.
  return line.substr(m.length());
}

std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // For "a\nb\n" the line feeds are found at 1 and 3, and start ends at 4, the size of the text.
  // An unterminated tail would leave start short of it.
  for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out.substr(start, nl - start));
  }
  EXPECT_EQ(start, out.size()) << "output does not end with a line feed";
  return lines;
}

TEST(StdLogger, LineLayout) {
  Captured cap;
  auto log = NewStdLoggerToFd(cap.fd());
  log->Info("ready");
  log->Debug("driver-messages poll failed", {"err", Error("boom")});
  log->Warn("empty list", {});
  log->Error("odd", {"a", 1, 2.5});
  log->Info("ends with newline\n");
  log->Info("two\nlines");
  log->Debug("flags", {true, -3, 40.0});

  auto lines = Lines(cap.ReadAll());
  // Seven calls give eight lines: the message with an inner line feed makes two, and the one
  // already ending in a line feed gets no second.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(Body(lines[0]), "INFO ready");
  EXPECT_EQ(Body(lines[1]), "DEBUG driver-messages poll failed [err boom]");
  EXPECT_EQ(Body(lines[2]), "WARN empty list");
  EXPECT_EQ(Body(lines[3]), "ERROR odd [a 1 2.5]");
  EXPECT_EQ(Body(lines[4]), "INFO ends with newline");
  EXPECT_EQ(Body(lines[5]), "INFO two");
  // A continuation line carries no header, so it is compared raw.
  EXPECT_EQ(lines[6], "lines");
  EXPECT_EQ(Body(lines[7]), "DEBUG flags [true -3 40]");
}

// With the journal's priorities each line starts with its level's "<N>";
// the rest of the line is the same as without.
TEST(StdLogger, SyslogPriorityPrefixesEachLine) {
  struct Case {
    void (Logger::*call)(std::string_view, LogValues);
    std::string prefix;
    std::string body;
  };
  const std::vector<Case> cases = {
      {&Logger::Debug, "<7>", "DEBUG m [k v]"},
      {&Logger::Info, "<6>", "INFO m [k v]"},
      {&Logger::Warn, "<4>", "WARN m [k v]"},
      {&Logger::Error, "<3>", "ERROR m [k v]"},
  };
  for (LinePrefix prefix : {LinePrefix::None, LinePrefix::SyslogPriority}) {
    Captured cap;
    auto log = NewStdLoggerToFd(cap.fd(), prefix);
    for (const Case& c : cases) ((*log).*c.call)("m", {"k", "v"});
    auto lines = Lines(cap.ReadAll());
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      std::string line = lines[i];
      // Under None nothing is stripped, so a stray prefix would fail the header pattern, which is
      // anchored at the start.
      if (prefix == LinePrefix::SyslogPriority) {
        ASSERT_TRUE(line.starts_with(cases[i].prefix)) << line;
        line.erase(0, cases[i].prefix.size());
      }
      EXPECT_EQ(Body(line), cases[i].body);
    }
  }
}

TEST(StdLogger, HeaderIsLocalTimeNow) {
  Captured cap;
  // The logger's clock: time(2) reads a coarser one that may still show the
  // last second for a few milliseconds after the logger's has moved on.
  using std::chrono::system_clock;
  const std::time_t before = system_clock::to_time_t(system_clock::now());
  NewStdLoggerToFd(cap.fd())->Info("x");
  const std::time_t after = system_clock::to_time_t(system_clock::now());
  const std::string out = cap.ReadAll();
  std::tm tm{};
  // Parsing stops after the seconds and leaves the microseconds unread.
  ASSERT_NE(strptime(out.c_str(), "%Y/%m/%d %H:%M:%S", &tm), nullptr) << out;
  // A negative value makes mktime work out daylight saving itself; the zero from tm{} would claim
  // standard time and put summer times off.
  tm.tm_isdst = -1;
  const std::time_t logged = std::mktime(&tm);  // mktime reads local time
  EXPECT_GE(logged, before);
  EXPECT_LE(logged, after);
}

TEST(StdLogger, ConcurrentLinesNeverInterleave) {
  Captured cap;
  auto log = NewStdLoggerToFd(cap.fd());
  const std::string a(3000, 'a'), b(3000, 'b');
  constexpr int kPerThread = 200;
  // The pipe holds only 64 KiB: drain it while the writers run.
  std::string out;
  std::thread reader([&] { out = cap.ReadToEnd(); });
  std::thread t1([&] {
    for (int i = 0; i < kPerThread; ++i) log->Info(a, {i});
  });
  std::thread t2([&] {
    for (int i = 0; i < kPerThread; ++i) log->Warn(b, {i});
  });
  t1.join();
  t2.join();
  // Both writers must have finished before their descriptor is closed, and only this close lets
  // the reader end. Its join then makes the text ready to use here.
  cap.CloseWriter();
  reader.join();
  int as = 0, bs = 0;
  for (const std::string& line : Lines(out)) {
    const std::string body = Body(line);
    if (body.rfind("INFO " + a + " [", 0) == 0) {
      ++as;
    } else if (body.rfind("WARN " + b + " [", 0) == 0) {
      ++bs;
    } else {
      ADD_FAILURE() << "mixed line: " << body.substr(0, 80);
    }
  }
  // The counts catch lines that were lost, which the prefix checks alone would miss.
  EXPECT_EQ(as, kPerThread);
  EXPECT_EQ(bs, kPerThread);
}

TEST(LogValue, PlainTextForms) {
  std::vector<std::string> texts;
  for (const LogValue& v : LogValues{"t", std::string("s"), 7, -1LL, 18446744073709551615ULL, 0.1,
                                     1e21, false, Error("e")}) {
    texts.push_back(v.ToText());
  }
  EXPECT_THAT(texts, ElementsAre("t", "s", "7", "-1", "18446744073709551615", "0.1", "1e+21",
                                 "false", "e"));
}

}  // namespace
}  // namespace driversdk
