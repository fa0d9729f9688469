#pragma once
// The median of a benchmark's figures over its iterations.

#include <algorithm>
#include <vector>

namespace tarnwell::bench {

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

}  // namespace tarnwell::bench
