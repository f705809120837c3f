// What the benchmarks of the built QLN share: its memory as /proc shows it, a large folder of hard
// links made before it starts, the console's link to it and the figures' spread over the runs.
// Header-only: benchmarks only.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "E2eWorld.h"

namespace e2e {

// The start-up's and a connection's follow-ups (the task worker's idle report after 3 s, the
// folder watch's 3 s settling, the session's first probes) are over by then.
constexpr int kSettleSeconds = 15;

// The generated library with `manySongs` plain songs and a big video of `bigBytes`, and the
// program's headless run with `console` paired; empty on success, else what failed.
inline std::string PrepareProgramWorld(const Folders& folders, const qlnsim::ConsoleIdentity& console, int manySongs,
                                       std::uint64_t bigBytes, Library* library) {
  const std::string made = MakeLibrary(folders, manySongs, bigBytes, library);
  return made.empty() ? PrepareHeadlessRun(folders, console) : made;
}

// A field of /proc/<pid>/status in kB; -1 when absent.
inline long StatusKb(pid_t pid, const char* field) {
  const std::string status = ReadText("/proc/" + std::to_string(pid) + "/status");
  const std::string key = std::string(field) + ":";
  const std::size_t at = status.find(key);
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + key.size());
}

inline double Mb(long kb) { return kb / 1024.0; }

// The resident memory and its anonymous share (heap and stacks), in MB.
struct Reading {
  double rss = 0, anon = 0;
};

inline Reading Read(pid_t pid) { return {Mb(StatusKb(pid, "VmRSS")), Mb(StatusKb(pid, "RssAnon"))}; }

// Starts the process's peak (VmHWM) again from its resident memory now; false when refused.
inline bool RestartPeak(pid_t pid) {
  std::ofstream control("/proc/" + std::to_string(pid) + "/clear_refs");
  control << "5";
  control.flush();
  return control.good();
}

// `count` hard links named prefix + (100000 + i) + extension in `folder`, of copies of `original`
// kept in `copies`, a copy for every 60,000 links (ext4 allows 65,000 links to a file).
inline void LinkCopies(const fs::path& original, const fs::path& copies, const fs::path& folder, int count,
                       const std::string& prefix, const std::string& extension) {
  fs::create_directories(folder);
  fs::create_directories(copies);
  for (int i = 0; i < count; ++i) {
    const fs::path copy = copies / (std::to_string(i / 60000) + extension);
    if (i % 60000 == 0) fs::copy_file(original, copy, fs::copy_options::overwrite_existing);
    fs::create_hard_link(copy, folder / (prefix + std::to_string(100000 + i) + extension));
  }
}

// The files of the database whose path lies below `folder`; -1 when it cannot be read.
inline long StoredBelow(const Folders& folders, const fs::path& folder) {
  const std::string text =
      Sqlite(folders.Database(), "SELECT count(*) FROM sources WHERE path LIKE '" + folder.string() + "/%'");
  return text.empty() || text.find_first_not_of("0123456789") != std::string::npos ? -1 : std::stol(text);
}

// No folder of the database is left incomplete by an update.
inline bool NoFolderIncomplete(const Folders& folders) {
  return Sqlite(folders.Database(),
                "SELECT count(*) FROM objects WHERE (flags & 1) = 1 AND (objectType & 0xF0000000) = 0x20000000") == "0";
}

// CONNECT and STANDBY of a registered console, then the PC's link up to its "connected" host
// status; empty when all went through, else the step that failed.
inline std::string LinkConsole(qlnsim::WirelessConsole& console, ConsoleSide& side, int timeoutMs) {
  const int answer = console.Connect(kWirelessPort);
  if (answer != 210) return "CONNECT (answered " + std::to_string(answer) + ")";
  if (!console.Standby()) return "STANDBY";
  if (!console.Responder().WaitConnected(timeoutMs)) return "the MTP/IP handshake";
  if (!side.WaitHostConnected(timeoutMs)) return "the information exchange";
  return {};
}

// "median (lowest-highest)" of the values, each written with `format`; "-" for none.
inline std::string Spread(std::vector<double> values, const char* format = "%.1f") {
  if (values.empty()) return "-";
  std::sort(values.begin(), values.end());
  const std::size_t half = values.size() / 2;
  const double median = values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
  const std::string pattern = std::string(format) + " (" + format + "-" + format + ")";
  char text[96];
  std::snprintf(text, sizeof text, pattern.c_str(), median, values.front(), values.back());
  return text;
}

}  // namespace e2e
