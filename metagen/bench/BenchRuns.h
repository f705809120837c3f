#pragma once

// What the metadata benchmarks share: the files they read, the warm-up, the spread of runs and the
// page faults a side makes.

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

// The folder's files whose names end in one of the extensions (lower case, with the dot), sorted so
// that runs on the same folder compare.
inline std::vector<std::string> BenchFilesOf(const std::filesystem::path& folder,
                                             std::initializer_list<const char*> extensions) {
  std::vector<std::string> files;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    std::string extension = it->path().extension().string();
    for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (std::find(extensions.begin(), extensions.end(), extension) != extensions.end()) {
      files.push_back(it->path().string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Reads every file once, so that every side meets the same page cache. The buffer is smaller than
// the C library's threshold for mapping a block of its own: freeing a larger one would raise its
// thresholds for giving memory back, and the sides would then run with another process's memory
// behaviour than a program that reads metadata has.
inline void BenchWarm(const std::vector<std::string>& files) {
  std::vector<char> buffer(64 * 1024);
  for (const std::string& path : files) {
    std::ifstream in(path, std::ios::binary);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
    }
  }
}

struct BenchSpread {
  double median = 0;
  double low = 0;
  double high = 0;
};

inline BenchSpread BenchSpreadOf(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

// The process's minor page faults so far: each is a page the system mapped afresh.
inline long BenchMinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}
