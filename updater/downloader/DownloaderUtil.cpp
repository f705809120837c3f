/*
 * Gives the updater its string, path and folder-listing helpers, and turns the foundation's file
 * results into Win32 error numbers. A listing goes First, then Next until it hands back an empty
 * object, then Close. The enumerator and the delete helpers send their results through
 * DownloaderWin32Error, so callers see one numbering with 0 for success.
 */
#include "DownloaderUtil.h"

#include <cstdarg>
#include <cwctype>

#include "XpFileUtil.h"
#include "XpFormat.h"
#include "XpTextConv.h"

namespace {

// The formatting buffer of the updater: 4096 characters with its NUL.
constexpr std::size_t kFormatLimit = 4095;
// Longest text the conversions take, as the Win32 helpers they stand for.
constexpr std::size_t kLargestConversion = 0x3FFFFFFF;

bool IsSeparator(char16_t c) { return c == u'/' || c == u'-'; }

}  // namespace

// Units are folded one at a time, so the first differing pair decides; with no difference in the
// common part the shorter text sorts first, as "AB" before "abc".
int CImitateString::CompareNoCase(const std::u16string& other) const {
  const std::size_t common = std::min(size(), other.size());
  for (std::size_t i = 0; i < common; ++i) {
    const auto a = static_cast<wint_t>(std::towlower((*this)[i]));
    const auto b = static_cast<wint_t>(std::towlower(other[i]));
    if (a != b) return a < b ? -1 : 1;
  }
  if (size() == other.size()) return 0;
  return size() < other.size() ? -1 : 1;
}

void CImitateString::Trim() {
  const std::size_t first = find_first_not_of(u' ');
  if (first == npos) {
    clear();
    return;
  }
  // The tail goes first, because erasing the front would shift the text.
  erase(find_last_not_of(u' ') + 1);
  erase(0, first);
}

// With "12/34" and position 0 the calls give "12" (position 3), "34" (position 5), then an empty
// token with position -1, still returning true; only the call after that returns false.
bool CImitateString::NextToken(int& position, CImitateString& token) const {
  token.clear();
  if (position < 0) return false;
  std::size_t at = static_cast<std::size_t>(position);
  while (at < size() && IsSeparator((*this)[at])) ++at;
  if (at >= size()) {
    position = -1;
    return true;
  }
  std::size_t end = at;
  while (end < size() && !IsSeparator((*this)[end])) ++end;
  token = CImitateString(substr(at, end - at));
  position = static_cast<int>(end < size() ? end + 1 : end);
  return true;
}

void CImitateString::Format(const char16_t* format, ...) {
  std::u16string out;
  va_list args;
  va_start(args, format);
  const int length = XpFormatV(out, format, args);
  va_end(args);
  if (length < 0) out.clear();
  if (out.size() > kFormatLimit) out.resize(kFormatLimit);
  // The result is built apart and assigned last, so an argument may point into this string's own
  // text. A failed format leaves the string empty.
  assign(out);
}

CImitateString DownloaderJoinPath(const CImitateString& folder, const CImitateString& name) {
  CImitateString joined = folder;
  if (!joined.empty() && joined.back() != u'/') joined += u'/';
  joined += (!name.empty() && name.front() == u'/') ? name.Mid(1) : name;
  return joined;
}

std::uint32_t FileEnumerator::First() {
  // Ends a listing still open, so First can also restart the enumeration.
  Close();
  m_dir.SetPath(m_folder.ToXp());
  const XpResult result = m_dir.BeginEnumeration(XP_DIR_ALL, XpString());
  if (result != XP_S_OK) return DownloaderWin32Error(result);
  m_open = true;
  // One entry is read ahead: m_current is what the following Next hands out, and null marks the
  // end.
  m_current = m_dir.NextEntry();
  return 0;
}

void FileEnumerator::Next(FileSystemObject& entry) {
  if (!m_open || !m_current) {
    entry = FileSystemObject();
    return;
  }
  // Only the last path component is taken and joined to m_folder, so entries keep the folder as
  // the caller spelled it. Without a slash, rfind gives npos, and npos + 1 wraps to 0, which keeps
  // the whole text.
  const std::u16string path = m_current->GetPath().ToStd();
  entry = FileSystemObject(DownloaderJoinPath(m_folder, CImitateString(path.substr(path.rfind(u'/') + 1))),
                           m_current->IsDirectory());
  m_current = m_dir.NextEntry();
}

std::uint32_t FileEnumerator::Close() {
  if (!m_open) return 6;  // ERROR_INVALID_HANDLE
  // Cleared first, so a second Close, such as the destructor's, returns 6 without ending the
  // enumeration twice.
  m_open = false;
  m_current.Reset();
  return DownloaderWin32Error(m_dir.EndEnumeration());
}

std::uint32_t DownloaderWin32Error(XpResult result) {
  switch (result) {
    case XP_S_OK: return 0;
    case XP_E_FILE_NOT_FOUND: return 2;
    case XP_E_PATH_NOT_FOUND: return 3;
    case XP_E_TOO_MANY_OPEN_FILES: return 4;
    case XP_E_ACCESS_DENIED:
    case XP_E_CANNOT_DELETE: return 5;
    case XP_E_OUTOFMEMORY: return 8;
    case XP_E_IN_USE: return 32;
    case XP_E_DISK_FULL: return 112;
    case XP_E_NOT_EMPTY: return 145;
    case XP_E_ALREADY_EXISTS: return 183;
    // Results without a number of their own all become 31, so callers can't tell them apart.
    default: return 31;  // ERROR_GEN_FAILURE
  }
}

std::uint32_t DownloaderDeleteTree(const CImitateString& folder, bool recursive) {
  return DownloaderWin32Error(XpDeleteTree(folder.ToXp(), recursive));
}

std::uint32_t DownloaderDeleteFile(const CImitateString& path) {
  return DownloaderWin32Error(XpDeleteFile(path.ToXp()));
}

std::uint32_t DownloaderRemoveDirectory(const CImitateString& path) {
  return DownloaderWin32Error(XpRemoveDirectory(path.ToXp()));
}

bool DownloaderIsDirectory(const CImitateString& path) { return XpIsDirectory(path.ToXp()); }

CImitateString DownloaderAnsiToWide(const std::string& bytes, unsigned /*codePage*/) {
  // Text ends at its first NUL; without one, find gives npos and substr keeps everything.
  const std::string text = bytes.substr(0, bytes.find('\0'));
  if (text.size() > kLargestConversion) return {};
  return CImitateString(XpStringFromUtf8StdString(text));
}

std::string DownloaderWideToAnsi(const std::u16string& text) {
  const std::u16string whole = text.substr(0, text.find(u'\0'));
  if (whole.size() > kLargestConversion) return {};
  return XpUtf16ToUtf8(whole.c_str());
}
