// The result table: each figure beside its floor, the ratio, the target and
// whether it is met.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace bench {

struct Row {
  std::string figure;
  double measured = 0;
  double floor = 0;
  std::string unit;
  std::string target;       // empty: shown for context, no target
  std::optional<bool> met;  // nothing when there is no target
};

// A row whose target is a ratio to the floor, "<= 1.5x".
Row RatioRow(std::string figure, double measured, double floor, std::string unit, double maxRatio);
// A row without a target.
Row InfoRow(std::string figure, double measured, double floor, std::string unit);

void PrintTable(const std::vector<Row>& rows);

// One line on standard output, at once (a run is watched as it goes).
void Say(const std::string& line);

}  // namespace bench
