#pragma once

#include <cstdint>
#include <string>

#include "DownloaderPlatform.h"
#include "XpDir.h"
#include "XpLock.h"
#include "XpString.h"

// The updater's wide string: a standard UTF-16 string with the few helpers the updater uses.
class CImitateString : public std::u16string {
 public:
  using std::u16string::basic_string;
  CImitateString() = default;
  CImitateString(const std::u16string& text) : std::u16string(text) {}   // NOLINT: same text
  CImitateString(const XpString& text) : std::u16string(text.View()) {}  // NOLINT: same text
  virtual ~CImitateString() = default;

  CImitateString Left(std::size_t n) const { return CImitateString(substr(0, n)); }
  CImitateString Right(std::size_t n) const { return CImitateString(substr(n >= size() ? 0 : size() - n)); }
  CImitateString Mid(std::size_t start) const { return CImitateString(start >= size() ? u"" : substr(start)); }
  // By UTF-16 units; 0 when equal.
  int Compare(const std::u16string& other) const { return compare(other); }
  // Folding each unit with towlower.
  int CompareNoCase(const std::u16string& other) const;
  // Removes U+0020 at both ends, nothing else.
  void Trim();
  // From position, skips a run of '/' and '-', returns the text up to the next '/' or '-' and
  // moves position past that separator; at the end the token is empty and position -1. A
  // negative start position leaves the token empty and returns false.
  bool NextToken(int& position, CImitateString& token) const;
  // printf-style with the Windows rules (XpFormat); at most 4095 characters are kept.
  void Format(const char16_t* format, ...);

  XpString ToXp() const { return XpString(std::u16string_view(*this)); }
};

// Folder and name joined by exactly one '/'.
CImitateString DownloaderJoinPath(const CImitateString& folder, const CImitateString& name);

// The single-instance holder: owns the lock and releases it when it goes.
class QLNMutex {
 public:
  explicit QLNMutex(IDownloaderInstanceLock* lock) : m_lock(lock) {}
  virtual ~QLNMutex() { Close(); }
  QLNMutex(const QLNMutex&) = delete;
  QLNMutex& operator=(const QLNMutex&) = delete;

  bool Create() { return m_held = m_lock && m_lock->Acquire(); }
  void Close() {
    if (m_held) m_lock->Release();
    m_held = false;
  }
  bool IsHeld() const { return m_held; }

 private:
  IDownloaderInstanceLock* m_lock;  // not owned
  bool m_held = false;
};

// The dialog and the job share these locks (re-entrant for the holding thread).
using SyncObject = XpSyncObject;
using CriticalSection = XpCriticalSection;
using SingleLock = XpSingleLock;

class FileSystemObject {
 public:
  FileSystemObject() = default;
  FileSystemObject(const CImitateString& path, bool isDirectory) : m_path(path), m_isDirectory(isDirectory) {}
  virtual ~FileSystemObject() = default;
  const CImitateString& GetPath() const { return m_path; }
  bool IsDirectory() const { return m_isDirectory; }
  bool IsEmpty() const { return m_path.empty(); }

 private:
  CImitateString m_path;
  bool m_isDirectory = false;
};

// Lists a folder's entries, without "." and ".."; symbolic links are entries, never followed.
class FileEnumerator {
 public:
  explicit FileEnumerator(const CImitateString& folder) : m_folder(folder) {}
  virtual ~FileEnumerator() { Close(); }
  FileEnumerator(const FileEnumerator&) = delete;
  FileEnumerator& operator=(const FileEnumerator&) = delete;

  // 0, or the Win32 error number of the failure (2 or 3 for a missing folder).
  virtual std::uint32_t First();
  // An empty object at the end.
  virtual void Next(FileSystemObject& entry);
  // 6 when no listing is open.
  virtual std::uint32_t Close();

 private:
  CImitateString m_folder;
  XpDir m_dir;
  bool m_open = false;
  XpSharedPtr<XpAbstractFSObj> m_current;
};

// Win32 error numbers (0 = done). Symbolic links are removed as links.
std::uint32_t DownloaderDeleteTree(const CImitateString& folder, bool recursive);
std::uint32_t DownloaderDeleteFile(const CImitateString& path);
std::uint32_t DownloaderRemoveDirectory(const CImitateString& path);
bool DownloaderIsDirectory(const CImitateString& path);
// The Win32 error number of a foundation result.
std::uint32_t DownloaderWin32Error(XpResult result);

// The ANSI code page is UTF-8 here; the code page argument is kept for the callers.
CImitateString DownloaderAnsiToWide(const std::string& bytes, unsigned codePage = 0);
std::string DownloaderWideToAnsi(const std::u16string& text);
