#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "XpString.h"

// Answers and styles of message boxes, with the values the rest of the system knows them by.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDRETRY = 4;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
constexpr std::uint32_t MB_OK = 0x0;
constexpr std::uint32_t MB_OKCANCEL = 0x1;
constexpr std::uint32_t MB_YESNO = 0x4;
constexpr std::uint32_t MB_RETRYCANCEL = 0x5;
constexpr std::uint32_t MB_TYPEMASK = 0xF;
constexpr std::uint32_t MB_ICONWARNING = 0x30;
constexpr std::uint32_t MB_ICONINFORMATION = 0x40;
constexpr std::uint32_t MB_ICONMASK = 0xF0;
constexpr std::uint32_t MB_DEFBUTTON2 = 0x100;

// A window of the toolkit (a QWidget for the Qt layer); null for none.
using ZovWindow = void*;

// One message box as the toolkit shows it: its buttons in order, each with its id and its text in
// the configured language, the default button, and the answer when the box is closed otherwise.
// A box that cannot be shown answers with its default button.
struct ZovMessageBoxRequest {
  ZovWindow owner = nullptr;
  XpString text;
  XpString caption;
  std::uint32_t style = 0;
  std::vector<std::pair<int, XpString>> buttons;
  int defaultButton = 0;
  int closeAnswer = 0;
};

// What the toolkit does for the interface utilities. Message boxes may be asked for on any
// thread; the toolkit runs them on its user-interface thread while the caller waits.
class IZovTrayToolkit {
 public:
  virtual ~IZovTrayToolkit() = default;
  // False when nothing can be shown (no display): every box then gets its default answer.
  virtual bool CanShowWindows() = 0;
  virtual int ShowMessageBox(const ZovMessageBoxRequest& request) = 0;
  virtual void ForceForegroundWindow(ZovWindow window) = 0;
  // The window as the desktop knows it (an X window id); null when it has none.
  virtual void* GetDesktopWindowHandle(ZovWindow) { return nullptr; }
};

// The toolkit the utilities use; none (the default) shows nothing.
void ZovSetTrayToolkit(IZovTrayToolkit* toolkit);
IZovTrayToolkit* ZovGetTrayToolkit();

// The user-interface thread. While it waits for another thread (the state machine, on
// deactivation and at the end), a box asked for on any other thread gets its closing answer at
// once, its default answer: showing it would need the waiting thread.
void ZovSetUiThread(std::thread::id thread);
bool ZovIsUiThreadWaiting();
bool ZovIsUiThread();
class ZovUiThreadWaitScope {
 public:
  ZovUiThreadWaitScope();
  ~ZovUiThreadWaitScope();
  ZovUiThreadWaitScope(const ZovUiThreadWaitScope&) = delete;
  ZovUiThreadWaitScope& operator=(const ZovUiThreadWaitScope&) = delete;
};

// The box a style asks for, its buttons relabelled in the configured language. A box that cannot
// be shown answers with its default button (No for the exit question, whose default is No; Yes
// for a plain question).
ZovMessageBoxRequest ZovBuildMessageBox(ZovWindow owner, const XpString& text, const XpString& caption,
                                        std::uint32_t style);
int ZovMessageBox(ZovWindow owner, const XpString& text, const XpString& caption, std::uint32_t style);
// The localized box without owner, the text a string id, the caption "Quillon".
int ZovShowMessage(std::int32_t stringId, std::uint32_t style);

// Every supported system has what Windows Vista and Windows 8 brought (toasts, block reasons).
bool ZovIsWindowsVistaOrLater();
bool ZovIsWindows8OrLater();

// A lock that holds something off (a logind inhibitor) until it goes.
class IZovInhibitLock {
 public:
  virtual ~IZovInhibitLock() = default;
};

// Where inhibitor locks come from (logind in the program, a fake in tests).
class IZovInhibitorSource {
 public:
  virtual ~IZovInhibitorSource() = default;
  // what: "idle", "shutdown", ...; mode "block" or "delay". Null when refused.
  virtual std::unique_ptr<IZovInhibitLock> Take(const std::string& what, const XpString& why,
                                                const std::string& mode) = 0;
};
void ZovSetInhibitorSource(IZovInhibitorSource* source);
IZovInhibitorSource* ZovGetInhibitorSource();

// The end of the session is blocked, with reason 9029, from Create to Destroy: a "shutdown"
// block inhibitor. Both return true.
bool ZovCreateShutdownBlockReason(ZovWindow window);
bool ZovDestroyShutdownBlockReason(ZovWindow window);

void ZovForceForegroundWindow(ZovWindow window);

// The toast library, loaded by full path for each call and unloaded after it: by default
// libQLNRTLib.so in the program's folder.
void ZovSetToastLibraryPathForTesting(const std::string& path);
std::string ZovGetToastLibraryPath();
void* ZovLoadToastLibrary();
// False when the library or an export is missing, toasts are disabled or showing failed.
bool ZovShowToast(const XpString& message, const XpString& heading, bool longDisplay);
bool ZovSetForegroundDesktopWindow(ZovWindow window);
