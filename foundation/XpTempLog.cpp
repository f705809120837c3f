/*
 * Keeps one process-wide text log behind a single lock. Each public call fetches the shared state,
 * which is reset on first use, and then works under that lock. Appending opens the file on demand
 * and leaves it open, then hands the message to the listener. Reading closes the file first, and
 * trimming builds on reading, so the next append after either one reopens whatever path is set by
 * then.
 */
#include "XpTempLog.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <deque>
#include <mutex>
#include <string>

#include "XpDateTime.h"
#include "XpPath.h"
#include "XpReplaceFile.h"
#include "XpTextConv.h"

namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

struct LogState {
  // Recursive because AppendLine calls Open and Truncate calls ReadLastLines with the lock already
  // held. A listener may also call back into the log from its own thread.
  std::recursive_mutex lock;
  // Not owned: nothing here deletes it, so it must outlive its registration.
  IZofLoggerCallback* listener = nullptr;
  int fd = -1;
  std::string path;
};

LogState& State() {
  static LogState state;
  return state;
}

std::string DefaultPath() {
  std::string folder = XpPathToNative(XpPath().GetString());
  if (folder.empty()) folder = "/tmp";
  if (folder.back() != '/') folder += '/';
  return folder + "temp.log";
}

// The default log lives in a shared temporary folder, where someone else may have planted a link,
// a FIFO (which would block the logging threads) or a file of their own: only a regular file of
// this user is the log. -1 with errno set otherwise.
int OpenLogFile(const std::string& path, int flags) {
  int fd = open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat info;
  // Checks the opened descriptor rather than the path, so the answer holds for the very file that
  // will be used.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
    close(fd);
    // Set after close, which may itself change errno; a wrong file type or owner would otherwise
    // leave no error for the caller to report.
    errno = EPERM;
    return -1;
  }
  return fd;
}

XpResult CloseLog(LogState& state) {
  if (state.fd < 0) return XP_S_OK;
  int result = close(state.fd);
  // Cleared even when close fails, so the same descriptor number is not closed again after the
  // system has reused it.
  state.fd = -1;
  return result == 0 ? XP_S_OK : XpLastSystemErrorToResult();
}

void ResetLocked(LogState& state) {
  CloseLog(state);
  state.listener = nullptr;
  state.path = DefaultPath();
}

LogState& InitializedState() {
  static std::once_flag once;
  // Runs without the state's lock; call_once makes other threads wait until the reset is done.
  std::call_once(once, [] { ResetLocked(State()); });
  return State();
}

}  // namespace

void XpTempLog::Initialize() {
  LogState& state = InitializedState();
  std::lock_guard<std::recursive_mutex> hold(state.lock);
  ResetLocked(state);
}

void XpTempLog::SetPath(const XpPath& path) { SetPath(path.GetString()); }

void XpTempLog::SetPath(const XpString& path) {
  LogState& state = InitializedState();
  std::lock_guard<std::recursive_mutex> hold(state.lock);
  state.path = XpPathToNative(path);
}

XpString XpTempLog::GetPath() {
  LogState& state = InitializedState();
  std::lock_guard<std::recursive_mutex> hold(state.lock);
  return XpPathFromNative(state.path);
}

void XpTempLog::SetListener(IZofLoggerCallback* listener) {
  LogState& state = InitializedState();
  std::lock_guard<std::recursive_mutex> hold(state.lock);
  state.listener = listener;
}

XpResult XpTempLog::Open() {
  LogState& state = InitializedState();
  std::lock_guard<std::recursive_mutex> hold(state.lock);
  if (state.fd >= 0) return XP_S_OK;
  if (state.path.empty()) return XP_E_FAIL;
  int fd = OpenLogFile(state.path, O_RDWR | O_CREAT | O_APPEND);
  if (fd < 0) return XpLastSystemErrorToResult();
  off_t end = lseek(fd, 0, SEEK_END);
  // Only an empty file gets the mark, so reopening an existing log adds no second one in the
  // middle.
  if (end < 0 || (end == 0 && !XpWriteAll(fd, kByteOrderMark, 3))) {
    // Taken before close, which could overwrite errno.
    XpResult result = XpLastSystemErrorToResult();
    close(fd);
    return result;
  }
  state.fd = fd;
  return XP_S_OK;
}

void XpTempLog::AppendLine(const char16_t* text) {
  LogState& state = InitializedState();
  std::lock_guard<std::recursive_mutex> hold(state.lock);
  auto message = std::make_unique<XpString>(text ? text : u"");
  if (state.fd < 0) Open();
  if (state.fd >= 0) {
    // The file form is built in a separate string, so the listener still gets the message without
    // the added line ends. For example "a\nb" is written as "a\r\nb\n".
    XpString entry = *message;
    entry.Replace(u"\n", u"\r\n");
    if (entry.IsEmpty() || entry[entry.GetLength() - 1] != u'\n') entry += u"\n";
    std::string bytes = entry.ToUtf8();
    XpWriteAll(state.fd, bytes.data(), bytes.size());
  }
  if (state.listener) state.listener->OnLogMessage(std::move(message));
}

void XpTempLog::Printf(const char16_t* format, ...) {
  XpString stamp = XpDateTime::Now().Format();
  // The stamp becomes part of the format: keep a '%' in it literal.
  stamp.Replace(u"%", u"%%");
  XpString templateText = stamp + u" " + XpString(format ? format : u"");
  XpString entry;
  va_list args;
  va_start(args, format);
  // Formatting happens before the lock is taken. An invalid format leaves the entry empty, and an
  // empty message is then logged.
  entry.FormatV(templateText.GetBuffer(), args);
  va_end(args);
  AppendLine(entry.GetBuffer());
}

XpResult XpTempLog::ReadLastLines(std::vector<XpString>& lines) {
  LogState& state = InitializedState();
  std::lock_guard<std::recursive_mutex> hold(state.lock);
  lines.clear();
  // An open log is closed even though this is only a read, which is what lets a path set earlier
  // take effect.
  XpResult result = CloseLog(state);
  if (result != XP_S_OK) return result;
  int fd = OpenLogFile(state.path, O_RDONLY);
  if (fd < 0) return XP_E_CANNOT_OPEN;

  std::deque<std::string> kept;
  auto keep = [&kept](std::string& line) {
    // Text-mode reading: the CR of a CR LF pair is not part of the line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return;
    // With 20 lines held, the 21st pushes out the first, so memory stays bounded by the kept lines
    // and not by the file size.
    if (kept.size() == kKeptLines) kept.pop_front();
    kept.push_back(std::move(line));
    line.clear();
  };
  std::string line;
  // Counted across reads, so short reads do no harm; a file of three bytes or fewer yields no
  // lines.
  size_t skip = 3;  // the byte-order mark, not examined
  char buffer[8192];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      result = XP_E_READ;
      break;
    }
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (skip > 0) {
        --skip;
        continue;
      }
      if (buffer[i] == '\n') {
        keep(line);
        line.clear();
      } else {
        line.push_back(buffer[i]);
      }
    }
  }
  // Picks up a last line without a line feed. After a read error the partial line is dropped.
  if (result == XP_S_OK) keep(line);
  close(fd);
  for (const auto& text : kept) lines.push_back(XpStringFromUtf8StdString(text));
  return result;
}

XpResult XpTempLog::Truncate() {
  LogState& state = InitializedState();
  std::lock_guard<std::recursive_mutex> hold(state.lock);
  std::vector<XpString> lines;
  // Opens without creating, so trimming a log that does not exist fails here and makes no file.
  XpResult result = ReadLastLines(lines);
  if (result != XP_S_OK) return result;
  CloseLog(state);

  // The old log stays whole until the new one is complete.
  std::string bytes = kByteOrderMark;
  for (const auto& line : lines) bytes += line.ToUtf8() + "\r\n";
  bool made = false;
  if (XpReplaceFile(state.path, bytes, &made) != 0) return made ? XP_E_WRITE : XP_E_CANNOT_OPEN;
  return XP_S_OK;
}
