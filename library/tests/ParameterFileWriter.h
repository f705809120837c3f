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

// A parameter file written by the metadata library's own writer.
inline void WriteParameterFile(const std::filesystem::path& folder,
                               const std::vector<std::pair<std::string, std::string>>& texts) {
  std::filesystem::create_directories(folder);
  WqkFile* file = nullptr;
  ASSERT_EQ(0u, WqkCreate(&file));
  std::vector<std::vector<char>> values;
  for (const auto& [key, text] : texts) {
    std::vector<char> value(text.begin(), text.end());
    value.push_back('\0');
    const auto length = static_cast<std::uint32_t>(value.size());
    value.resize((length + 3) & ~3u, '\0');
    values.push_back(std::move(value));
    ASSERT_EQ(0u, WqkAddEntry(file, key.c_str(), values.back().data(), WQK_TYPE_TEXT, length,
                              static_cast<std::uint32_t>(values.back().size())));
  }
  const int fd = open((folder / "PARAM.SFO").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(0u, WqkWriteFile(file, fd));
  WqkClose(file);
  close(fd);
}

