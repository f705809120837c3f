/*
 * Lays out a parameter image in memory and moves raw bytes to and from disk. Build sizes the whole
 * image first, then fills the header, index, key table and data table through little-endian
 * helpers that tests reuse to patch single fields. WriteFile and ReadFile carry such images to and
 * from paths, usually inside a TempFolder.
 */
#pragma once

// Builds parameter-file bytes by hand, independently of the library's writer,
// so that tests can also break them on purpose.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wqk_test {

struct Item {
  std::string key;
  uint16_t type;
  std::string value;
  uint32_t capacity;
};

// Keeps the low 16 bits of v. Indexing is unchecked, so at and at + 1 must already exist in out.
inline void Put16(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}

inline void Put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint32_t Get32(const std::vector<uint8_t>& in, size_t at) {
  return in[at] | (in[at + 1] << 8) | (in[at + 2] << 16) | (static_cast<uint32_t>(in[at + 3]) << 24);
}

// Items in the given order; keys padded to 4, values padded to their capacity.
inline std::vector<uint8_t> Build(const std::vector<Item>& items) {
  const size_t count = items.size();
  size_t keyBytes = 0;
  size_t dataBytes = 0;
  for (const Item& item : items) {
    keyBytes += item.key.size() + 1;
    dataBytes += item.capacity;
  }
  const size_t keyStart = 20 + 16 * count;
  // Rounds the key table up to a multiple of 4: 45 bytes of keys take 48, and the gap stays zero.
  const size_t dataStart = keyStart + ((keyBytes + 3) & ~size_t{3});
  std::vector<uint8_t> out(dataStart + dataBytes, 0);
  out[1] = 'W';
  out[2] = 'Q';
  out[3] = 'K';
  Put32(out, 4, 0x0101);
  Put32(out, 8, static_cast<uint32_t>(keyStart));
  Put32(out, 12, static_cast<uint32_t>(dataStart));
  Put32(out, 16, static_cast<uint32_t>(count));
  size_t keyOffset = 0;
  size_t dataOffset = 0;
  for (size_t i = 0; i < count; ++i) {
    const Item& item = items[i];
    const size_t index = 20 + 16 * i;
    Put16(out, index, static_cast<uint32_t>(keyOffset));
    Put16(out, index + 2, item.type);
    // The length field records the full value size even when it exceeds the capacity, while the
    // copy below stops at the capacity and so cannot spill into the next area.
    Put32(out, index + 4, static_cast<uint32_t>(item.value.size()));
    Put32(out, index + 8, item.capacity);
    Put32(out, index + 12, static_cast<uint32_t>(dataOffset));
    for (size_t k = 0; k < item.key.size(); ++k) out[keyStart + keyOffset + k] = static_cast<uint8_t>(item.key[k]);
    for (size_t v = 0; v < item.value.size() && v < item.capacity; ++v)
      out[dataStart + dataOffset + v] = static_cast<uint8_t>(item.value[v]);
    keyOffset += item.key.size() + 1;
    dataOffset += item.capacity;
  }
  return out;
}

inline std::string Int32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

inline bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose flushes buffered bytes and can fail itself. It is called first so that the file is
  // closed even after a short write.
  return std::fclose(file) == 0 && ok;
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return out;
  // Must be an int: in a char, the byte 0xFF could be taken for EOF.
  int c;
  while ((c = std::fgetc(file)) != EOF) out.push_back(static_cast<uint8_t>(c));
  std::fclose(file);
  return out;
}

// A fresh folder under the test temp folder, removed with its files.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = ::testing::TempDir() + "wqk-XXXXXX";
    if (mkdtemp(pattern.data())) m_path = pattern;
  }
  ~TempFolder() {
    // Passing an error code keeps remove_all from throwing filesystem errors out of the
    // destructor.
    std::error_code ignored;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
  }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

}  // namespace wqk_test
