#pragma once

// The exit status of every metadata benchmark. Nothing in CI runs them (CI only builds them), so a
// missed goal on a loaded machine never fails a build; a script that runs one by hand can tell a
// missed goal from a benchmark that could not measure.
inline constexpr int kBenchGoalMet = 0;
inline constexpr int kBenchGoalMissed = 1;
inline constexpr int kBenchCannotMeasure = 2;  // bad arguments, missing input or tools, failed set-up
