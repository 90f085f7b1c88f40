// Percentiles of a sample, by the nearest-rank rule.
#pragma once

#include <vector>

namespace bench {

// The p-th percentile (0 < p <= 100) of `values`; 0 for an empty sample.
double Percentile(std::vector<double> values, double p);

}  // namespace bench
