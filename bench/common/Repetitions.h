#pragma once

// What the benchmarks that repeat their cases share: how many repetitions,
// and the median that decides over them.

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace bench {

// The number in the environment variable, or the default when it is unset
// or not a positive number.
inline int repetitionsFromEnvironment(const char* in_name, int in_default) {
  const char* text = std::getenv(in_name);
  const int value = text ? std::atoi(text) : 0;
  return value > 0 ? value : in_default;
}

inline double median(std::vector<double> io_values) {
  if (io_values.empty())
    return 0;
  std::sort(io_values.begin(), io_values.end());
  const std::size_t n = io_values.size();
  return n % 2 ? io_values[n / 2] : (io_values[n / 2 - 1] + io_values[n / 2]) / 2;
}

} // namespace bench
