#pragma once
// What the benchmarks with a main() of their own share: the median of a sample and the time of one call.
#include <algorithm>
#include <chrono>
#include <cstdlib>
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

// The count given as the first argument, or `fallback`; other arguments, such as Google Benchmark flags, are ignored.
inline int count_argument(int argc, char** argv, int fallback) {
  if (argc > 1 && argv[1][0] != '-') return std::max(1, std::atoi(argv[1]));
  return fallback;
}

}  // namespace kova::bench
