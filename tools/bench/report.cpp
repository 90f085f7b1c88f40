/*
 * Builds benchmark rows and prints them as fixed-width text. A row starts in InfoRow, gains a
 * target and verdict in RatioRow if it has a limit, and ends in PrintTable, which writes the whole
 * table in one go.
 */
#include "report.hpp"

#include <cstdio>

#include "text_format.hpp"

namespace bench {

Row RatioRow(std::string figure, double measured, double floor, std::string unit, double maxRatio) {
  Row r = InfoRow(std::move(figure), measured, floor, std::move(unit));
  r.target = Sprintf("<= %.1fx", maxRatio);
  // The verdict is always set here, so without a positive floor the row prints "NO", not "-". With
  // floor 2.0 and maxRatio 1.5, a measured 3.0 is met and 3.1 is not.
  r.met = floor > 0 && measured <= maxRatio * floor;
  return r;
}

Row InfoRow(std::string figure, double measured, double floor, std::string unit) {
  Row r;
  r.figure = std::move(figure);
  r.measured = measured;
  r.floor = floor;
  r.unit = std::move(unit);
  return r;
}

void PrintTable(const std::vector<Row>& rows) {
  std::string out = Sprintf("%-42s %13s %13s %7s  %-16s %s\n", "figure", "measured", "floor",
                            "ratio", "target", "met?");
  out += std::string(100, '-') + "\n";
  for (const Row& r : rows) {
    // Guards the division: a floor of zero or less has no ratio.
    const std::string ratio = r.floor > 0 ? Sprintf("%.2fx", r.measured / r.floor) : "-";
    const std::string met = !r.met ? "-" : (*r.met ? "yes" : "NO");
    // A figure without a floor shows "-" in the floor column, not a zero.
    const std::string floor =
        r.floor > 0 ? Sprintf("%9.3f %-3s", r.floor, r.unit.c_str()) : Sprintf("%13s", "-");
    out += Sprintf("%-42s %9.3f %-3s %s %7s  %-16s %s\n", r.figure.c_str(), r.measured,
                   r.unit.c_str(), floor.c_str(), ratio.c_str(),
                   r.target.empty() ? "-" : r.target.c_str(), met.c_str());
  }
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace bench
