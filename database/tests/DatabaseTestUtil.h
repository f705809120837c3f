#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

// A fresh folder under the temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qln-db-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::filesystem::path File(const std::string& name) const { return path_ / name; }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::u16string ToU16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Appends the standard output of a shell command line; false when it could not be started.
inline bool ReadCommandOutput(const std::string& command, std::string& output) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  char buffer[4096];
  while (std::size_t got = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  pclose(pipe);
  return true;
}

// The standard output of a shell command line without its last line ends.
inline std::string RunCommand(const std::string& command) {
  std::string output;
  ReadCommandOutput(command, output);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

// Output of the sqlite3 command-line tool run on a database file with one command text.
inline std::string RunSqliteTool(const std::filesystem::path& database, const std::string& command) {
  std::string line = "sqlite3 -batch '" + database.string() + "' \"" + command + "\" 2>&1";
  std::string output;
  if (!ReadCommandOutput(line, output)) return "<popen failed>";
  return output;
}

inline bool HaveSqliteTool() { return std::system("sqlite3 -version >/dev/null 2>&1") == 0; }

#include <ostream>

#include "XpString.h"

// Readable strings in test failure messages.
inline void PrintTo(const XpString& text, std::ostream* out) { *out << '"' << text.ToUtf8() << '"'; }
