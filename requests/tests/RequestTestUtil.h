#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// The document of a data phase framed with length + 1 and a NUL.
inline std::string Document(const std::vector<std::uint8_t>& phase) {
  if (phase.size() < 5) return {};
  const std::uint32_t length = phase[0] | phase[1] << 8 | phase[2] << 16 | phase[3] << 24;
  EXPECT_EQ(length + 4, phase.size());
  EXPECT_EQ(phase.back(), 0);
  return std::string(phase.begin() + 4, phase.end() - 1);
}

// True when xmllint accepts the document (skipped when the tool is missing).
inline bool XmllintAccepts(const std::string& document) {
  char path[] = "/tmp/qln-xml-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  FILE* file = fdopen(fd, "w");
  fwrite(document.data(), 1, document.size(), file);
  fclose(file);
  const std::string command = std::string("xmllint --noout ") + path + " 2>/dev/null";
  const int status = std::system(command.c_str());
  std::remove(path);
  return status == 0;
}

