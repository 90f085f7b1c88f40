/*
 * Turns the kernel's text tables of TCP sockets into records and derives reports from them. Counts
 * by state come straight from the records; the owning process is found by matching a socket's
 * inode against the descriptor links under /proc, which costs a walk over the processes. The port
 * report combines both on one snapshot, so its figures agree with one another. The watcher repeats
 * the reading on its own thread and shares only the accumulated peaks, under a mutex, with whoever
 * collects them.
 */
#include "net_census.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_map>

namespace soak {

namespace {

// The names are more than display text: "LISTEN" and "TIME_WAIT" are compared as strings further
// down, so a changed spelling here changes what is counted.
const char* stateName(unsigned code) {
  switch (code) {
    case 0x01:
      return "ESTAB";
    case 0x02:
      return "SYN_SENT";
    case 0x03:
      return "SYN_RECV";
    case 0x04:
      return "FIN_WAIT1";
    case 0x05:
      return "FIN_WAIT2";
    case 0x06:
      return "TIME_WAIT";
    case 0x07:
      return "CLOSE";
    case 0x08:
      return "CLOSE_WAIT";
    case 0x09:
      return "LAST_ACK";
    case 0x0A:
      return "LISTEN";
    case 0x0B:
      return "CLOSING";
    default:
      return "?";
  }
}

// "0100007F:1F90": the address as the kernel prints it (an IPv4 address is
// one host-order word, shown here dotted) and the port.
bool parseEndpoint(const std::string& text, std::string& address, std::uint16_t& port) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::string hex = text.substr(0, colon);
  unsigned p = 0;
  // The port is hexadecimal too: "1F90" gives 8080.
  if (std::from_chars(text.data() + colon + 1, text.data() + text.size(), p, 16).ec !=
      std::errc()) {
    return false;
  }
  port = static_cast<std::uint16_t>(p);
  // Eight hex digits are an IPv4 address; a longer text stays as it is.
  if (hex.size() == 8) {
    std::uint32_t v = 0;
    std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
    char dotted[16];
    std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff,
                  v >> 24);
    address = dotted;
  } else {
    address = hex;
  }
  return true;
}

// Appends, so that several tables can go into one list. A table that cannot be opened adds
// nothing, because both getline calls then fail.
void readTable(const char* path, std::vector<TcpSocket>& out) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    // Only the inode is read as a number. The columns before it hold colons or hexadecimal digits
    // and are taken as text, and a line with too few of them is skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    TcpSocket s;
    // Stays 0 if the text is not a number, and 0 is named "?".
    unsigned code = 0;
    std::from_chars(state.data(), state.data() + state.size(), code, 16);
    s.state = stateName(code);
    s.inode = inode;
    if (parseEndpoint(local, s.localAddress, s.localPort) &&
        parseEndpoint(remote, s.remoteAddress, s.remotePort)) {
      out.push_back(std::move(s));
    }
  }
}

std::string portRange() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  if (!(in >> low >> high)) return "?";
  return std::to_string(low) + "-" + std::to_string(high);
}

// The process may have ended since its descriptors were listed; the name is then empty, and the
// caller still has the pid to show.
std::string processName(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

// The two tables are read one after the other, so the list is not a picture of a single instant.
std::vector<TcpSocket> ReadTcpSockets() {
  std::vector<TcpSocket> out;
  readTable("/proc/net/tcp", out);
  readTable("/proc/net/tcp6", out);
  return out;
}

std::string StateCounts(const std::vector<TcpSocket>& sockets) {
  std::map<std::string, int> counts;
  for (const auto& s : sockets) ++counts[s.state];
  std::vector<std::pair<std::string, int>> sorted(counts.begin(), counts.end());
  // The map hands over the states in alphabetical order and the stable sort keeps that order among
  // equal counts. LISTEN 2, ESTAB 2 and TIME_WAIT 5 give "TIME_WAIT 5, ESTAB 2, LISTEN 2; 9 in
  // all".
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  for (const auto& [state, n] : sorted) {
    out += (out.empty() ? "" : ", ") + state + " " + std::to_string(n);
  }
  return (out.empty() ? "none" : out) + "; " + std::to_string(sockets.size()) + " in all";
}

// The result has one entry per inode given, at the same index. An inode given twice is answered at
// its first place only, because emplace keeps the first index.
std::vector<std::string> Holders(const std::vector<unsigned long>& inodes) {
  std::unordered_map<unsigned long, std::size_t> wanted;
  for (std::size_t i = 0; i < inodes.size(); ++i) {
    if (inodes[i] != 0) wanted.emplace(inodes[i], i);
  }
  std::vector<std::string> out(inodes.size());
  if (wanted.empty()) return out;
  std::error_code ec;
  // The error_code forms end the scan on a failure where the plain ones would throw.
  for (auto proc = std::filesystem::directory_iterator("/proc", ec);
       !ec && proc != std::filesystem::directory_iterator(); proc.increment(ec)) {
    const std::string pid = proc->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // Kept apart from ec, so that a process whose descriptors may not be listed is passed over
    // without ending the whole scan.
    std::error_code fdEc;
    for (auto fd = std::filesystem::directory_iterator(proc->path() / "fd", fdEc);
         !fdEc && fd != std::filesystem::directory_iterator(); fd.increment(fdEc)) {
      std::error_code linkEc;
      const std::string target = std::filesystem::read_symlink(fd->path(), linkEc).string();
      if (linkEc || !target.starts_with("socket:[")) continue;
      unsigned long inode = 0;
      // The prefix "socket:[" is 8 characters long, and the parse stops at the closing bracket.
      std::from_chars(target.data() + 8, target.data() + target.size(), inode);
      const auto it = wanted.find(inode);
      // The first holder found is kept; a socket shared by several processes shows just one of
      // them.
      if (it == wanted.end() || !out[it->second].empty()) continue;
      out[it->second] = processName(pid) + " (pid " + pid + ")";
    }
  }
  return out;
}

std::string DescribePort(std::uint16_t port) {
  const auto sockets = ReadTcpSockets();
  std::vector<TcpSocket> local, towards;
  for (const auto& s : sockets) {
    if (s.localPort == port) local.push_back(s);
    // A self-connected socket on this port goes into both lists.
    if (s.remotePort == port && s.state != "LISTEN") towards.push_back(s);
  }
  std::vector<unsigned long> inodes;
  // Built in the order of local, so that holders[i] belongs to local[i] below.
  for (const auto& s : local) inodes.push_back(s.inode);
  const auto holders = Holders(inodes);
  std::string listening, others, selfConnected;
  std::vector<TcpSocket> notListening;
  for (std::size_t i = 0; i < local.size(); ++i) {
    const TcpSocket& s = local[i];
    const std::string who = holders[i].empty() ? "no process" : holders[i];
    if (s.state == "LISTEN") {
      listening += (listening.empty() ? "" : "; ") + s.localAddress + " by " + who;
      continue;
    }
    notListening.push_back(s);
    if (s.SelfConnected()) {
      selfConnected += (selfConnected.empty() ? "" : "; ") + s.state + " held by " + who;
    } else if (!holders[i].empty() && others.find(holders[i]) == std::string::npos) {
      others += (others.empty() ? "" : ", ") + holders[i];
    }
  }
  std::string out = "port " + std::to_string(port) + ": ";
  out += listening.empty() ? "NOTHING LISTENS" : "listening: " + listening;
  out += "; other sockets with this local port: " +
         (notListening.empty() ? std::string("none") : StateCounts(notListening));
  if (!others.empty()) out += " (held by " + others + ")";
  if (!selfConnected.empty()) out += "; SELF-CONNECTED: " + selfConnected;
  out += "; sockets towards it: " + (towards.empty() ? std::string("none") : StateCounts(towards));
  out += "; the machine: " + StateCounts(sockets) + "; ephemeral ports " + portRange();
  return out;
}

PortWatch::PortWatch(std::uint16_t watched, std::chrono::milliseconds period)
    : watched_(watched), period_(period) {
  thread_ = std::thread([this] { Run(); });
}

PortWatch::~PortWatch() {
  // The loop has to be told to end before the join, and the join has to come before the members
  // the loop uses are destroyed.
  stop_.Close();
  thread_.join();
}

PortWatch::Peak PortWatch::Take() {
  const driversdk::MutexLock lock(mu_);
  Peak out = peak_;
  peak_ = Peak{};
  return out;
}

void PortWatch::Run() {
  // The wait comes first, so a Take within the first period returns zero samples. The time spent
  // reading is added to the period.
  while (!stop_.WaitUntil(std::chrono::steady_clock::now() + period_)) {
    int timeWait = 0, towards = 0, self = 0;
    std::string firstSelf;
    for (const auto& s : ReadTcpSockets()) {
      if (s.state == "TIME_WAIT") ++timeWait;
      if (s.remotePort == watched_ && s.state != "LISTEN") ++towards;
      if (s.SelfConnected()) {
        ++self;
        if (firstSelf.empty()) {
          // Looking up a holder walks /proc, so it is done for one socket per sample.
          const auto who = Holders({s.inode});
          firstSelf = s.localAddress + ":" + std::to_string(s.localPort) + " (" + s.state +
                      (who[0].empty() ? "" : ", held by " + who[0]) + ")";
        }
      }
    }
    // Locked only now, so that Take does not wait while /proc is read.
    const driversdk::MutexLock lock(mu_);
    // Each peak is kept by itself: samples with 10 in TIME_WAIT and 3 towards the port, then 4 and
    // 8, leave 10 and 8.
    peak_.timeWait = std::max(peak_.timeWait, timeWait);
    peak_.towardsWatched = std::max(peak_.towardsWatched, towards);
    if (self > peak_.selfConnected) peak_.selfConnected = self;
    if (peak_.selfConnectedAt.empty()) peak_.selfConnectedAt = firstSelf;
    ++peak_.samples;
  }
}

}  // namespace soak
