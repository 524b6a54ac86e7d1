#pragma once
// What the benchmarks with a main() of their own share: the median of a sample and the time of one call.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace kova::bench {

using Clock = std::chrono::steady_clock;

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Milliseconds `fn` took, or -1 when it reports failure.
template <typename F>
double time_ms(F&& fn) {
  const auto start = Clock::now();
  if (!fn()) return -1;
  return ms_since(start);
}

}  // namespace kova::bench
