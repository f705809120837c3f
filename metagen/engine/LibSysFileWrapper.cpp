#include "LibSysFileWrapper.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "SysIoText.h"
#include "XpUtf.h"

namespace {

constexpr char kParameterFileName[] = "PARAM.SFO";
constexpr int kUnsupported = ELOOP;

// The next code point of text[0..length) at pos; false at the end of the text:
// its length, a 0 byte or a sequence that decodes to 0, a lead byte that starts no sequence, or a sequence cut
// off by the length. Continuation bytes are taken as they come.
bool NextCodePoint(const uint8_t* text, size_t length, size_t& pos, uint32_t& value) {
  if (pos >= length) return false;
  const uint8_t lead = text[pos];
  if (lead < 0x80) {
    if (lead == 0) return false;
    value = lead;
    ++pos;
    return true;
  }
  if (lead < 0xC2 || lead > 0xF4) return false;
  uint32_t v = lead & 0x7F;
  uint32_t limit = 0x40;
  size_t next = pos + 1;
  while (v >= limit) {
    if (next >= length) return false;
    v = ((v & (limit - 1)) << 6) | (text[next] & 0x3F);
    limit <<= 5;
    ++next;
  }
  // An overlong form of 0 is still 0: it ends the text like a 0 byte.
  if (v == 0) return false;
  pos = next;
  value = v;
  return true;
}

}  // namespace

size_t SysFileUtf8Length(const char* text, size_t length) {
  if (!text) return 0;
  size_t count = 0;
  size_t pos = 0;
  uint32_t value;
  while (NextCodePoint(reinterpret_cast<const uint8_t*>(text), length, pos, value)) ++count;
  return count;
}

size_t SysFileUtf8ToUtf16(size_t destinationBytes, char16_t* dest, const char* text, size_t length) {
  const size_t room = dest ? destinationBytes / sizeof(char16_t) : 0;
  size_t units = 0;
  size_t written = 0;  // stops growing at the first character that does not fit
  auto put = [&](const char16_t* run, size_t count) {
    // A surrogate pair goes in whole or not at all; one unit stays for the terminator.
    if (written == units && units + count < room) {
      for (size_t i = 0; i < count; ++i) dest[units + i] = run[i];
      written += count;
    }
    units += count;
  };
  size_t pos = 0;
  uint32_t value;
  while (text && NextCodePoint(reinterpret_cast<const uint8_t*>(text), length, pos, value)) {
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      const char16_t zero = 0;
      put(&zero, 1);
    } else if (value > 0xFFFF) {
      const char16_t pair[2] = {static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10)),
                                static_cast<char16_t>(0xDC00 + ((value - 0x10000) & 0x3FF))};
      put(pair, 2);
    } else {
      const char16_t unit = static_cast<char16_t>(value);
      put(&unit, 1);
    }
  }
  if (room > 0) dest[written] = 0;
  return units;
}

LibSysFileWrapper::LibSysFileWrapper(const char16_t* folder) : m_folder(folder ? folder : u"") {}

LibSysFileWrapper::~LibSysFileWrapper() {
  if (m_file) WqkClose(m_file);
  if (m_fd != -1) close(m_fd);
}

int LibSysFileWrapper::Open() {
  std::string path;
  try {
    path = XpUtf16ToFileName(m_folder);
    if (!path.empty() && path.back() != '/') path += '/';
    path += kParameterFileName;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  if (access(path.c_str(), F_OK) != 0) return ENOENT;
  if (m_fd == -1) {
    // Without O_NONBLOCK a pipe in place of the file would hold the caller until a writer came.
    m_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (m_fd == -1) return errno;
    const uint32_t code = WqkOpen(m_fd, &m_file);
    if (code == WQK_E_NOMEM) return ENOMEM;
    if (code != 0) return EINVAL;
  }
  return 0;
}

bool LibSysFileWrapper::IsSaveData() {
  if (Open() != 0 || !m_file) return false;
  WqkEntry* entry = nullptr;
  if (WqkFindKey(m_file, "CATEGORY", &entry) != 0) return false;
  char category[4] = {};
  if (WqkReadValue(m_file, entry, category, 3) != 0) return false;
  return std::strcmp(category, "FM") == 0;
}

int LibSysFileWrapper::GetString(const char* key, std::vector<char16_t>& value) {
  if (const int error = Open()) return error;
  if (!m_file) return EINVAL;
  WqkEntry* entry = nullptr;
  uint32_t length = 0;
  if (WqkFindKey(m_file, key, &entry) != 0 || WqkGetEntryInfo(m_file, entry, nullptr, &length, nullptr) != 0)
    return EINVAL;
  std::unique_ptr<char[]> bytes(new (std::nothrow) char[length ? length : 1]);
  if (!bytes) return ENOMEM;
  if (WqkReadValue(m_file, entry, bytes.get(), length) != 0) return EINVAL;
  const size_t units = SysFileUtf8ToUtf16(0, nullptr, bytes.get(), length);
  try {
    value.resize(units + 1);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  SysFileUtf8ToUtf16(value.size() * sizeof(char16_t), value.data(), bytes.get(), length);
  return 0;
}

int LibSysFileWrapper::GetTitle(std::vector<char16_t>& title) { return GetString("TITLE", title); }

int LibSysFileWrapper::GetUnsupportedField(void*) { return kUnsupported; }

int LibSysFileWrapper::GetSavedataTitle(std::vector<char16_t>& title) { return GetString("SAVEDATA_TITLE", title); }

int LibSysFileWrapper::GetParentalLevel(uint32_t* level) {
  if (const int error = Open()) return error;
  if (!m_file || !level) return EINVAL;
  WqkEntry* entry = nullptr;
  if (WqkFindKey(m_file, "PARENTAL_LEVEL", &entry) != 0) return EINVAL;
  if (WqkReadValue(m_file, entry, level, sizeof *level) != 0) return EINVAL;
  return 0;
}

int LibSysFileWrapper::GetSavedataDetail(std::vector<char16_t>& detail) { return GetString("SAVEDATA_DETAIL", detail); }

int LibSysFileWrapper::GetSavedataDirectory(std::vector<char16_t>& directory) {
  return GetString("SAVEDATA_DIRECTORY", directory);
}

ISaveDataInformer* MetaGenCreateSaveDataInformer(const char16_t* folder) {
  try {
    return new (std::nothrow) LibSysFileWrapper(folder);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
