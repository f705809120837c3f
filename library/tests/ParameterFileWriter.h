/*
 * Turns key and text pairs into entries of a parameter file, writes it into a folder, and reports
 * the stage that failed as a string, which a thin wrapper turns into a test failure.
 */
#pragma once

// Save data as the console writes it, for the tests: a parameter file made with the metadata
// library's own writer.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "WqkFile.h"

using ParameterTexts = std::vector<std::pair<std::string, std::string>>;

// Writes folder/PARAM.SFO holding the texts; an empty string, or what failed.
inline std::string WriteParameterFileOrError(const std::filesystem::path& folder, const ParameterTexts& texts) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return "save-data folder: " + error.message();
  WqkFile* file = nullptr;
  if (WqkCreate(&file) != 0) return "the parameter writer";
  std::vector<std::vector<char>> values;
  bool added = true;
  for (const auto& [key, text] : texts) {
    std::vector<char> value(text.begin(), text.end());
    value.push_back('\0');
    const auto length = static_cast<std::uint32_t>(value.size());
    // The stored size is rounded up to a multiple of 4 while length keeps the terminator but not
    // the padding: "abc" gives 4 and 4, "abcd" gives 5 and 8.
    value.resize((length + 3) & ~3u, '\0');
    // The buffers stay in values until after the write, so the data pointers given to the writer
    // remain valid throughout.
    values.push_back(std::move(value));
    added = added && WqkAddEntry(file, key.c_str(), values.back().data(), WQK_TYPE_TEXT, length,
                                 static_cast<std::uint32_t>(values.back().size())) == 0;
  }
  const int fd = open((folder / "PARAM.SFO").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool written = added && fd >= 0 && WqkWriteFile(file, fd) == 0;
  WqkClose(file);
  if (fd >= 0) close(fd);
  return written ? std::string() : "the parameter file";
}

inline void WriteParameterFile(const std::filesystem::path& folder, const ParameterTexts& texts) {
  const std::string error = WriteParameterFileOrError(folder, texts);
  // A fatal assertion returns from this function only; the calling test carries on.
  ASSERT_TRUE(error.empty()) << error;
}
