#pragma once

#include <string_view>

// The exit status of every metadata benchmark. Nothing in CI runs them (CI only builds them), so a
// missed goal on a loaded machine never fails a build; a script that runs one by hand can tell a
// missed goal from a benchmark that could not measure.
inline constexpr int kBenchGoalMet = 0;
inline constexpr int kBenchGoalMissed = 1;
inline constexpr int kBenchCannotMeasure = 2;  // bad arguments, missing input or tools, failed set-up

#include <cstdio>

// For a benchmark whose first argument is a folder it writes into: true (after printing the usage)
// when it was given none, or an option in its place, which would otherwise be taken for a folder
// name. exitCode is then 0 for --help or -h, else kBenchCannotMeasure.
inline bool BenchPrintsUsage(int argc, char** argv, const char* usage, int* exitCode) {
  const bool option = argc >= 2 && argv[1][0] == '-';
  if (argc >= 2 && !option) return false;
  const bool help = option && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h");
  std::fprintf(help ? stdout : stderr, "usage: %s %s\n", argv[0], usage);
  *exitCode = help ? kBenchGoalMet : kBenchCannotMeasure;
  return true;
}
