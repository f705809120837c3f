#pragma once

#include <memory>
#include <vector>

#include "XpPath.h"
#include "XpResult.h"
#include "XpString.h"

// Receives every logged message, on the logging thread, with the log's lock held.
class IZofLoggerCallback {
 public:
  virtual ~IZofLoggerCallback() = default;
  // The message exactly as it was logged; the listener owns it.
  virtual void OnLogMessage(std::unique_ptr<XpString> message) = 0;
};

// The process-wide text log: a UTF-8 file that starts with a byte-order mark, one entry per
// message, line feeds inside a message written as CR LF. "temp.log" in the temporary folder
// until SetPath names another file. Every operation holds one lock.
class XpTempLog {
 public:
  // How many non-empty lines the reader and the trim keep.
  static constexpr std::size_t kKeptLines = 20;

  // Back to the start state: no listener, file closed, path = temporary folder + "temp.log".
  static void Initialize();
  // Later appends go to the new path once the file held now is closed (by a read or a trim).
  static void SetPath(const XpPath& path);
  static void SetPath(const XpString& path);
  static XpString GetPath();
  static void SetListener(IZofLoggerCallback* listener);

  // Appends one message; failures lose the entry but the listener still gets the message.
  static void AppendLine(const char16_t* text);
  // One entry: local date, a blank, local time, a blank, then the formatted message.
  static void Printf(const char16_t* format, ...);

  // At most the last 20 non-empty lines of the file. 0x810D when it cannot be opened, 0x8110
  // when reading fails (the list then holds what was read).
  static XpResult ReadLastLines(std::vector<XpString>& lines);
  // Rewrites the file with the byte-order mark and its last 20 non-empty lines, each ending with
  // CR LF. The old file stays whole until the new one is complete.
  static XpResult Truncate();

 private:
  static XpResult Open();
};
