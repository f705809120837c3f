#pragma once

// The figures the transfer benchmarks print: the median of their runs and its spread.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

inline double BenchMedian(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// "median (min-max)" of one figure over the runs, each printed with the format.
inline std::string BenchSpread(const std::vector<double>& values, const char* format) {
  if (values.empty()) return "-";
  char text[128];
  const std::string layout = std::string(format) + " (" + format + "-" + format + ")";
  std::snprintf(text, sizeof text, layout.c_str(), BenchMedian(values), *std::min_element(values.begin(), values.end()),
                *std::max_element(values.begin(), values.end()));
  return text;
}
