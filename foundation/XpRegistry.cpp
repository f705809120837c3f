/*
 * Reads and writes typed values under one key of a RegistryStore. Open must succeed first: it
 * picks the hive, finds or creates the key and keeps store, key and access bits, which the later
 * calls share until Close drops the store. The typed readers and writers convert between C++
 * values and little-endian bytes and pass through ReadRaw and Write, where the open state and
 * access are checked. Readers report failure by returning the caller's default, writers by a
 * result code.
 */
#include "XpRegistry.h"

#include "RegistryStore.h"

namespace {

std::u16string WithBackslashes(const XpString& text) {
  std::u16string out = text.ToStd();
  for (char16_t& c : out) {
    if (c == u'/') c = u'\\';
  }
  return out;
}

// Matches whole components only: system\setup matches the prefix system, systemx does not. The
// prefix must already be in folded case.
bool StartsWithComponents(const std::u16string& folded, std::u16string_view prefix) {
  return folded.size() >= prefix.size() && folded.compare(0, prefix.size(), prefix) == 0 &&
         (folded.size() == prefix.size() || folded[prefix.size()] == u'\\');
}

// Keys that Windows itself keeps have no counterpart on Linux.
bool IsWindowsOnlyKey(const std::u16string& path) {
  std::u16string folded = qln::RegistryStore::FoldCase(path);
  return StartsWithComponents(folded, u"system") || StartsWithComponents(folded, u"software\\microsoft");
}

// Puts the lowest byte first: 0x0102 with size 4 gives 02 01 00 00.
std::vector<std::uint8_t> LittleEndian(std::uint64_t value, int size) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return bytes;
}

// Starts at the highest byte, so 02 01 gives 0x0102. The size must not exceed the bytes held;
// callers pass the data's own size.
std::uint64_t FromLittleEndian(const std::vector<std::uint8_t>& bytes, size_t size) {
  std::uint64_t value = 0;
  for (size_t i = size; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

XpRegistry::XpRegistry() = default;

XpRegistry::~XpRegistry() { Close(); }

bool XpRegistry::IsOpen() const { return store_ != nullptr; }

XpResult XpRegistry::Open(const XpString& path, std::uint32_t root, std::uint32_t access) {
  // Comes before the checks, so a failed Open leaves the object closed rather than on its earlier
  // key.
  if (IsOpen()) Close();
  if ((access & (kAccessRead | kAccessWrite)) == 0) return XP_E_FAIL;
  std::u16string keyPath = WithBackslashes(path);
  if (IsWindowsOnlyKey(keyPath)) return XP_E_FAIL;
  auto store = qln::RegistryStore::ForHive(root == kRootLocalMachine ? qln::RegistryStore::Hive::kLocalMachine
                                                                     : qln::RegistryStore::Hive::kCurrentUser);
  if (!store) return XP_E_FAIL;
  // Only a read-only open finds an existing key; any write access opens or creates it.
  auto key = access == kAccessRead ? store->OpenKey(qln::RegistryStore::kRootKey, keyPath)
                                   : store->CreateKey(qln::RegistryStore::kRootKey, keyPath);
  if (key == qln::RegistryStore::kNoKey) return XP_E_FAIL;
  // Members change only once the key is found, since a set store_ is what makes IsOpen true.
  store_ = std::move(store);
  key_ = key;
  path_ = path;
  root_ = root;
  access_ = access;
  return XP_S_OK;
}

XpResult XpRegistry::Close() {
  if (!IsOpen()) return XP_E_FAIL;
  store_.reset();
  key_ = 0;
  return XP_S_OK;
}

// Fails, leaving the outputs alone, when the key is closed, was opened without read access or
// lacks the value. The typed readers therefore answer all three cases with the default.
bool XpRegistry::ReadRaw(const XpString& name, std::uint32_t* type, std::vector<std::uint8_t>* data) const {
  if (!IsOpen() || (access_ & kAccessRead) == 0) return false;
  auto value = store_->QueryValue(key_, WithBackslashes(name));
  if (!value) return false;
  *type = value->type;
  *data = std::move(value->data);
  return true;
}

XpString XpRegistry::ReadString(const XpString& name, const XpString& defaultValue) const {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  if (!ReadRaw(name, &type, &data) || type != qln::kRegSz) return defaultValue;
  // The text ends at its first NUL, or with the data when it has none.
  std::u16string text;
  // Two bytes make one unit, low byte first: 41 00 42 00 00 00 gives AB. An odd last byte is
  // ignored.
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (unit == 0) break;
    text.push_back(unit);
  }
  return XpString(std::u16string_view(text));
}

std::uint32_t XpRegistry::ReadDword(const XpString& name, std::uint32_t defaultValue) const {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  // One to four bytes are accepted, and missing high bytes count as zero. A 64-bit value gives the
  // default rather than being cut.
  if (!ReadRaw(name, &type, &data) || type != qln::kRegDword || data.empty() || data.size() > 4) {
    return defaultValue;
  }
  return static_cast<std::uint32_t>(FromLittleEndian(data, data.size()));
}

std::int64_t XpRegistry::ReadQword(const XpString& name, std::int64_t defaultValue) const {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  if (!ReadRaw(name, &type, &data) || data.empty()) return defaultValue;
  if (type == qln::kRegQword && data.size() <= 8) {
    return static_cast<std::int64_t>(FromLittleEndian(data, data.size()));
  }
  if (type == qln::kRegDword && data.size() <= 4) {
    // The 32-bit value is widened with its sign: FF FF FF FF gives -1 here, while ReadDword gives
    // 4294967295 for the same bytes.
    return static_cast<std::int32_t>(FromLittleEndian(data, data.size()));
  }
  return defaultValue;
}

bool XpRegistry::ReadBool(const XpString& name) const { return ReadDword(name, 0) != 0; }

bool XpRegistry::HasValue(const XpString& name) const {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  // A value stored with no bytes counts as absent. An empty text from WriteString still counts as
  // present, because its NUL takes two bytes.
  return ReadRaw(name, &type, &data) && !data.empty();
}

XpResult XpRegistry::Write(const XpString& name, std::uint32_t type, std::vector<std::uint8_t> data) {
  if (!IsOpen() || (access_ & kAccessWrite) == 0) return XP_E_FAIL;
  qln::RegistryValue value{type, std::move(data)};
  return store_->SetValue(key_, WithBackslashes(name), value) ? XP_S_OK : XP_E_FAIL;
}

XpResult XpRegistry::WriteString(const XpString& text, const XpString& name) {
  std::vector<std::uint8_t> data;
  data.reserve((static_cast<size_t>(text.GetLength()) + 1) * 2);
  for (char16_t unit : text.View()) {
    data.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    data.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  // The closing NUL is stored too, which is what the extra unit in the reserve is for: AB takes (2
  // + 1) * 2 = 6 bytes.
  data.push_back(0);
  data.push_back(0);
  return Write(name, qln::kRegSz, std::move(data));
}

XpResult XpRegistry::WriteDword(std::uint32_t value, const XpString& name) {
  return Write(name, qln::kRegDword, LittleEndian(value, 4));
}

XpResult XpRegistry::WriteQword(std::int64_t value, const XpString& name) {
  return Write(name, qln::kRegQword, LittleEndian(static_cast<std::uint64_t>(value), 8));
}

XpResult XpRegistry::WriteBool(bool value, const XpString& name) { return WriteDword(value ? 1 : 0, name); }

XpResult XpRegistry::DeleteValue(const XpString& name) {
  if (!IsOpen() || (access_ & kAccessWrite) == 0) return XP_E_FAIL;
  return store_->DeleteValue(key_, name.View()) ? XP_S_OK : XP_E_FAIL;
}

XpResult XpRegistry::DeleteSubKey(const XpString& name) {
  if (!IsOpen() || (access_ & kAccessWrite) == 0) return XP_E_FAIL;
  return store_->DeleteKey(key_, name.View()) ? XP_S_OK : XP_E_FAIL;
}

std::vector<XpString> XpRegistry::EnumerateValues() const {
  std::vector<XpString> names;
  // An empty list stands for a closed key as well as for one without values.
  if (!IsOpen()) return names;
  for (const auto& name : store_->EnumerateValues(key_)) names.emplace_back(std::u16string_view(name));
  return names;
}

std::vector<XpString> XpRegistry::EnumerateSubKeys() const {
  std::vector<XpString> names;
  if (!IsOpen()) return names;
  for (const auto& name : store_->EnumerateSubKeys(key_)) names.emplace_back(std::u16string_view(name));
  return names;
}
