#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "XpDateTime.h"
#include "XpMemoryFile.h"
#include "XpResult.h"
#include "XpString.h"

// Results of the property-list family.
constexpr XpResult XP_E_INI_FAIL = 0x8500;
constexpr XpResult XP_E_INI_NOT_SUPPORTED = 0x8501;
constexpr XpResult XP_E_INI_NOT_FOUND = 0x8502;
constexpr XpResult XP_E_INI_PARSE = 0x8503;
constexpr XpResult XP_E_INI_NOT_PLIST = 0x8504;
constexpr XpResult XP_E_INI_INIT = 0x8505;
constexpr XpResult XP_E_INI_DOM = 0x8506;
constexpr XpResult XP_E_INI_BAD_TYPE = 0x8507;
constexpr XpResult XP_E_INI_KEY_EXISTS = 0x8508;
constexpr XpResult XP_E_INI_RANGE = 0x8509;

// Element kinds, as GetType reports them.
enum XpIniType : std::int32_t {
  XP_INI_BOOL = 0,
  XP_INI_INT = 1,
  XP_INI_REAL = 2,
  XP_INI_STRING = 3,
  XP_INI_DATA = 4,
  XP_INI_DATE = 5,
  XP_INI_ARRAY = 6,
  XP_INI_DICT = 7,
};

// The one argument of Add and Insert, read by type: a bool (non-zero low 32 bits = true), an
// integer, or a string pointer (null = empty; see XpIniTextValue). Other kinds start empty.
using XpIniValue = std::int64_t;
inline XpIniValue XpIniTextValue(const char16_t* text) {
  return static_cast<XpIniValue>(reinterpret_cast<std::intptr_t>(text));
}

// One node of a property-list tree. Containers own their elements. Paths address nested elements
// with '/' between components: a key in a dictionary, a decimal index in an array. Operations a
// kind does not support give 0x8501 (lookups null, count 0).
class XpIniElement {
 public:
  virtual ~XpIniElement() = default;
  virtual std::int32_t GetCount() const { return 0; }
  virtual XpIniElement* Find(const XpString& path) {
    (void)path;
    return nullptr;
  }
  virtual XpIniElement* GetAt(std::int32_t index) {
    (void)index;
    return nullptr;
  }
  virtual XpResult Remove(const XpString& path) {
    (void)path;
    return XP_E_INI_NOT_SUPPORTED;
  }
  virtual XpResult RemoveAt(std::int32_t index) {
    (void)index;
    return XP_E_INI_NOT_SUPPORTED;
  }
  virtual XpResult LoadFile(const XpString& path) {
    (void)path;
    return XP_E_INI_NOT_SUPPORTED;
  }
  virtual XpResult SaveFile(const XpString& path) {
    (void)path;
    return XP_E_INI_NOT_SUPPORTED;
  }
  virtual XpResult Add(const XpString& path, std::int32_t type, XpIniValue value);
  virtual XpResult Insert(std::int32_t index, std::int32_t type, XpIniValue value);
  virtual std::int32_t GetType() const = 0;
  // Replaces the memory file's contents with the bytes and rewinds it.
  virtual XpResult GetData(XpMemoryFile& memoryFile) const;
  virtual XpResult GetDate(XpDateTime& dateTime) const;
  virtual XpResult GetString(XpString& text) const;
  virtual XpResult GetReal(double& value) const;
  virtual XpResult GetInt64(std::int64_t& value) const;
  // The low 32 bits; 0x8509 when the value does not fit a signed 32-bit integer.
  virtual XpResult GetInt32(std::int32_t& value) const;
  virtual XpResult GetBool(bool& value) const;
  virtual XpResult SetString(const XpString& text);
  virtual XpResult SetReal(double value);
  virtual XpResult SetInt(std::int64_t value);
};

class XpIniBool : public XpIniElement {
 public:
  explicit XpIniBool(bool value = false) : value_(value) {}
  std::int32_t GetType() const override { return XP_INI_BOOL; }
  XpResult GetBool(bool& value) const override;
  XpResult SetBool(bool value);

 private:
  bool value_;
};

class XpIniInt : public XpIniElement {
 public:
  explicit XpIniInt(std::int64_t value = 0) : value_(value) {}
  std::int32_t GetType() const override { return XP_INI_INT; }
  XpResult GetInt64(std::int64_t& value) const override;
  XpResult GetInt32(std::int32_t& value) const override;
  XpResult SetInt(std::int64_t value) override;

 private:
  std::int64_t value_;
};

class XpIniReal : public XpIniElement {
 public:
  explicit XpIniReal(double value = 0.0) : value_(value) {}
  std::int32_t GetType() const override { return XP_INI_REAL; }
  XpResult GetReal(double& value) const override;
  XpResult SetReal(double value) override;

 private:
  double value_;
};

class XpIniString : public XpIniElement {
 public:
  explicit XpIniString(const XpString& value = XpString()) : value_(value) {}
  std::int32_t GetType() const override { return XP_INI_STRING; }
  XpResult GetString(XpString& text) const override;
  XpResult SetString(const XpString& text) override;

 private:
  XpString value_;
};

class XpIniMemChunk : public XpIniElement {
 public:
  std::int32_t GetType() const override { return XP_INI_DATA; }
  XpResult GetData(XpMemoryFile& memoryFile) const override;
  // Copies all bytes of the memory file, whatever its position.
  XpResult SetData(const XpMemoryFile& memoryFile);
  const std::vector<std::uint8_t>& GetBytes() const { return bytes_; }
  void SetBytes(std::vector<std::uint8_t> bytes) { bytes_ = std::move(bytes); }

 private:
  std::vector<std::uint8_t> bytes_;
};

class XpIniDate : public XpIniElement {
 public:
  std::int32_t GetType() const override { return XP_INI_DATE; }
  XpResult GetDate(XpDateTime& dateTime) const override;
  XpResult SetDate(const XpDateTime& dateTime);

 private:
  XpDateTime value_;
};

class XpIniArray : public XpIniElement {
 public:
  std::int32_t GetType() const override { return XP_INI_ARRAY; }
  std::int32_t GetCount() const override { return static_cast<std::int32_t>(items_.size()); }
  XpIniElement* Find(const XpString& path) override;
  XpIniElement* GetAt(std::int32_t index) override;
  XpResult Remove(const XpString& path) override;
  XpResult RemoveAt(std::int32_t index) override;
  XpResult Add(const XpString& path, std::int32_t type, XpIniValue value) override;
  // Before the index, or at the end for -1; 0x8502 for an index outside 0..count.
  XpResult Insert(std::int32_t index, std::int32_t type, XpIniValue value) override;
  // Takes ownership; used by the reader.
  void Append(std::unique_ptr<XpIniElement> element) { items_.push_back(std::move(element)); }

 private:
  std::vector<std::unique_ptr<XpIniElement>> items_;
};

// A dictionary: keys in ordinal UTF-16 order (case-sensitive), which is also the written order.
// It reads and writes whole property-list documents.
class XpIniDict : public XpIniElement {
 public:
  XpIniDict() = default;
  // A heap dictionary that Release deletes; null when memory runs out.
  static XpIniDict* Create();
  // Deletes a dictionary made by Create; does nothing for any other.
  void Release();

  std::int32_t GetType() const override { return XP_INI_DICT; }
  std::int32_t GetCount() const override { return static_cast<std::int32_t>(items_.size()); }
  XpIniElement* Find(const XpString& path) override;
  XpResult Remove(const XpString& path) override;
  // Refuses an existing key with 0x8508; never replaces.
  XpResult Add(const XpString& path, std::int32_t type, XpIniValue value) override;
  void Clear() { items_.clear(); }
  std::vector<XpString> GetKeys() const;

  // Each load first clears the dictionary, so a failed load leaves it empty or partly filled.
  XpResult LoadFile(const XpString& path) override;
  XpResult LoadText(const XpString& text);
  // A key or string holding a character XML cannot carry (NUL and most other controls, U+FFFE,
  // U+FFFF) gives 0x8500 and writes nothing: the old file stays as it was.
  XpResult SaveFile(const XpString& path) override;
  XpResult SaveText(XpString& text);
  // Linux has no clipboard outside the user interface: both give 0x8000 (the clipboard cannot
  // be opened), except that an empty document exports nothing and succeeds.
  XpResult ImportFromClipboard(std::uint32_t format);
  XpResult ExportToClipboard(std::uint32_t format);

  // Used by the reader and writer.
  XpIniElement* FindKey(const std::u16string& key);
  XpResult AddElement(const std::u16string& key, std::unique_ptr<XpIniElement> element);
  const std::map<std::u16string, std::unique_ptr<XpIniElement>>& Items() const { return items_; }

 private:
  std::map<std::u16string, std::unique_ptr<XpIniElement>> items_;
  bool created_ = false;
};

// The factory behind Add and Insert; 0x8507 for a type outside 0-7, 0x8401 without memory.
XpResult XpIniCreateElement(std::int32_t type, XpIniValue value, std::unique_ptr<XpIniElement>& element);
