#include "recovery.hpp"

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "core_admin.hpp"
#include "driversdk/json.hpp"
#include "text_format.hpp"

namespace fleet {

namespace json = driversdk::json;
using bench::Sprintf;
using driversdk::Fail;
using driversdk::Result;
using Clock = std::chrono::steady_clock;

std::int64_t UnixMsNow() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

// The brightness each device last reported, as the core holds it (-1 where
// it holds none).
std::vector<double> reportedNow(const House& house, const coreadmin::CoreAdmin& core) {
  std::vector<double> out(house.devices.size(), -1);
  auto reported = core.ReportedBrightness();
  if (!reported) return out;
  std::map<std::string, double, std::less<>> byId;
  for (const auto& r : *reported) byId[r.id] = r.brightness;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (const auto it = byId.find(house.devices[i]); it != byId.end()) out[i] = it->second;
  }
  return out;
}

}  // namespace

Result<Latencies> RecoverAll(House& house, bench::FeedFollower& feed, SteadyTime since,
                             std::chrono::milliseconds timeout) {
  const std::size_t n = house.devices.size();
  std::map<std::string, std::size_t, std::less<>> index;
  for (std::size_t i = 0; i < n; ++i) index[house.devices[i]] = i;
  std::vector<std::set<double>> sent(n);
  std::size_t seen = feed.Count();
  const coreadmin::CoreAdmin core(house.core.httpBase);
  // The latest value reported by each, as far as seen: a new value must
  // differ from it by 0.5 or more, or the driver would not adopt it.
  std::vector<double> last = reportedNow(house, core);
  Latencies out(n);
  std::size_t missing = n;
  // Values go round 1..97 with a step that visits each; a value a device
  // already holds is skipped, since it would change nothing.
  static int counter = 0;
  const auto fresh = [&](std::size_t i) {
    for (;;) {
      const double v = 1 + (++counter * 37) % 97;
      if (std::abs(v - last[i]) >= 1 && !sent[i].contains(v)) return v;
    }
  };
  const auto deadline = since + timeout;
  auto nextSet = Clock::now();
  while (missing > 0 && Clock::now() < deadline) {
    if (Clock::now() >= nextSet) {
      for (std::size_t i = 0; i < n; ++i) {
        if (out[i]) continue;
        const double v = fresh(i);
        sent[i].insert(v);
        auto r = core.Request("PUT", "/v1/devices?id=" + house.devices[i],
                              Sprintf(R"({"brightness":%g})", v));
        // A PUT that did not arrive is tried again with the next value, a
        // second later; the recovery then counts from `since` all the same.
        if (!r) continue;
        if (r->status != 200) return Fail(Sprintf("PUT desired: status %ld", r->status));
      }
      nextSet = Clock::now() + std::chrono::seconds(1);
    }
    feed.WaitCount(seen + 1, std::chrono::milliseconds(50));
    const auto arrivals = feed.Since(seen);
    seen += arrivals.size();
    for (const auto& a : arrivals) {
      const auto it = index.find(a.device);
      if (it == index.end()) continue;
      const std::size_t i = it->second;
      last[i] = a.value;
      if (out[i] || !sent[i].contains(a.value)) continue;
      out[i] = std::chrono::duration<double, std::milli>(a.seen - since).count();
      --missing;
    }
  }
  return out;
}

std::vector<std::uintmax_t> LogMarks(const House& house) {
  std::vector<std::uintmax_t> marks;
  for (const auto& d : house.drivers) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(d.LogPath(), ec);
    marks.push_back(ec ? 0 : size);
  }
  return marks;
}

namespace {

// "2026/12/15 04:57:51.123456 WARN ..." (local time) in Unix milliseconds.
std::optional<std::int64_t> lineTime(const std::string& line) {
  std::tm tm{};
  int micros = 0;
  if (std::sscanf(line.c_str(), "%d/%d/%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == -1) return std::nullopt;
  return static_cast<std::int64_t>(t) * 1000 + micros / 1000;
}

}  // namespace

std::vector<LostReports> ScanLostReports(const House& house,
                                         const std::vector<std::uintmax_t>& marks,
                                         std::int64_t sinceUnixMs) {
  std::vector<LostReports> out(house.drivers.size());
  for (std::size_t i = 0; i < house.drivers.size(); ++i) {
    std::ifstream in(house.drivers[i].LogPath());
    if (i < marks.size()) in.seekg(static_cast<std::streamoff>(marks[i]));
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("WARN publish telemetry failed") == std::string::npos) continue;
      ++out[i].count;
      if (const auto t = lineTime(line)) {
        out[i].lastMs = static_cast<double>(*t - sinceUnixMs);
      }
    }
  }
  return out;
}

}  // namespace fleet
