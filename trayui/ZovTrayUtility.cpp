/*
 * Shows localized message boxes and toasts, brings windows to the front and holds off the end of
 * the session, through a toolkit and an inhibitor source that the program plugs in. Both are plain
 * pointers not owned here, so whoever sets them must keep them alive until they are cleared. A box
 * is first built as a complete request, which gives its default answer even when nothing may show
 * it. Toasts go another way: a library is loaded, its exports are bound by name, and it is closed
 * again.
 */
#include "ZovTrayUtility.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "QLNRTLib.h"
#include "XpTextConv.h"
#include "ZovTrayStrings.h"

namespace {

std::atomic<IZovTrayToolkit*> g_toolkit{nullptr};
std::atomic<IZovInhibitorSource*> g_inhibitors{nullptr};

std::mutex g_uiThreadLock;
std::thread::id g_uiThread;
// A count, not a flag: with two wait scopes alive it is 2, and the end of one still leaves the
// thread marked as waiting.
std::atomic<int> g_uiThreadWaits{0};

// The count is looked at first, so the usual case takes no mutex. The user-interface thread itself
// is not turned away during a wait, as its box needs no other thread.
bool MustAnswerAtOnce() {
  if (g_uiThreadWaits.load() == 0) return false;
  std::lock_guard<std::mutex> hold(g_uiThreadLock);
  return std::this_thread::get_id() != g_uiThread;
}

std::mutex g_blockLock;
std::unique_ptr<IZovInhibitLock> g_shutdownBlock;

std::mutex g_toastPathLock;
std::string g_toastPath;

struct ButtonRow {
  int id;
  std::int32_t stringId;
};

// The buttons of each box type in the order they stand.
std::vector<ButtonRow> ButtonsOf(std::uint32_t type) {
  switch (type) {
    case MB_OKCANCEL: return {{IDOK, IDS_BUTTON_OK}, {IDCANCEL, IDS_BUTTON_CANCEL}};
    case MB_YESNO: return {{IDYES, IDS_BUTTON_YES}, {IDNO, IDS_BUTTON_NO}};
    case MB_RETRYCANCEL: return {{IDRETRY, IDS_BUTTON_RETRY}, {IDCANCEL, IDS_BUTTON_CANCEL}};
    default: return {{IDOK, IDS_BUTTON_OK}};
  }
}

class ToastLibrary {
 public:
  ToastLibrary() : handle_(ZovLoadToastLibrary()) {}
  ~ToastLibrary() {
    if (handle_) dlclose(handle_);
  }
  ToastLibrary(const ToastLibrary&) = delete;
  ToastLibrary& operator=(const ToastLibrary&) = delete;
  // The pointer is good only while this object lives, since the destructor closes the library; it
  // is null when the library or the export is missing.
  template <typename Function>
  Function Bind(const char* name) const {
    return handle_ ? reinterpret_cast<Function>(dlsym(handle_, name)) : nullptr;
  }

 private:
  void* handle_;
};

}  // namespace

void ZovSetUiThread(std::thread::id thread) {
  std::lock_guard<std::mutex> hold(g_uiThreadLock);
  g_uiThread = thread;
}

bool ZovIsUiThreadWaiting() { return g_uiThreadWaits.load() > 0; }

bool ZovIsUiThread() {
  std::lock_guard<std::mutex> hold(g_uiThreadLock);
  return std::this_thread::get_id() == g_uiThread;
}

ZovUiThreadWaitScope::ZovUiThreadWaitScope() { ++g_uiThreadWaits; }
ZovUiThreadWaitScope::~ZovUiThreadWaitScope() { --g_uiThreadWaits; }

void ZovSetTrayToolkit(IZovTrayToolkit* toolkit) { g_toolkit = toolkit; }
IZovTrayToolkit* ZovGetTrayToolkit() { return g_toolkit; }

ZovMessageBoxRequest ZovBuildMessageBox(ZovWindow owner, const XpString& text, const XpString& caption,
                                        std::uint32_t style) {
  ZovMessageBoxRequest request;
  request.owner = owner;
  request.text = text;
  request.caption = caption;
  request.style = style;
  for (const ButtonRow& row : ButtonsOf(style & MB_TYPEMASK))
    request.buttons.emplace_back(row.id, ZovLoadString(row.stringId));
  // MB_YESNO | MB_DEFBUTTON2 is 0x104: the type bits give Yes and No, and index 1 makes No (7) the
  // default. With plain MB_YESNO the default is Yes (6), while closing still answers No. A box
  // with one button ignores the flag.
  const std::size_t defaultIndex = (style & MB_DEFBUTTON2) && request.buttons.size() > 1 ? 1 : 0;
  request.defaultButton = request.buttons[defaultIndex].first;
  // Closing the box answers with its last button: No, Cancel, or the only OK.
  request.closeAnswer = request.buttons.back().first;
  return request;
}

int ZovMessageBox(ZovWindow owner, const XpString& text, const XpString& caption, std::uint32_t style) {
  const ZovMessageBoxRequest request = ZovBuildMessageBox(owner, text, caption, style);
  IZovTrayToolkit* toolkit = g_toolkit;
  if (!toolkit || !toolkit->CanShowWindows() || MustAnswerAtOnce()) return request.defaultButton;
  return toolkit->ShowMessageBox(request);
}

int ZovShowMessage(std::int32_t stringId, std::uint32_t style) {
  return ZovMessageBox(nullptr, ZovLoadString(stringId), ZovLoadString(IDS_APP_NAME), style);
}

bool ZovIsWindowsVistaOrLater() { return true; }
bool ZovIsWindows8OrLater() { return true; }

void ZovSetInhibitorSource(IZovInhibitorSource* source) { g_inhibitors = source; }
IZovInhibitorSource* ZovGetInhibitorSource() { return g_inhibitors; }

bool ZovCreateShutdownBlockReason(ZovWindow) {
  IZovInhibitorSource* source = g_inhibitors;
  if (!source) return true;
  auto lock = source->Take("shutdown", ZovLoadString(IDS_SHUTDOWN_REASON), "block");
  std::lock_guard<std::mutex> hold(g_blockLock);
  // A refused lock leaves an earlier one in place. A granted one is taken before the earlier one
  // goes, so the block has no gap.
  if (lock) g_shutdownBlock = std::move(lock);
  return true;
}

bool ZovDestroyShutdownBlockReason(ZovWindow) {
  // Declared outside the inner block so that the inhibitor is let go only after g_blockLock is
  // free.
  std::unique_ptr<IZovInhibitLock> released;
  {
    std::lock_guard<std::mutex> hold(g_blockLock);
    released = std::move(g_shutdownBlock);
  }
  return true;
}

void ZovForceForegroundWindow(ZovWindow window) {
  IZovTrayToolkit* toolkit = g_toolkit;
  if (ZovIsWindows8OrLater() && toolkit && window)
    ZovSetForegroundDesktopWindow(toolkit->GetDesktopWindowHandle(window));
  if (toolkit && window) toolkit->ForceForegroundWindow(window);
}

void ZovSetToastLibraryPathForTesting(const std::string& path) {
  std::lock_guard<std::mutex> hold(g_toastPathLock);
  g_toastPath = path;
}

std::string ZovGetToastLibraryPath() {
  {
    std::lock_guard<std::mutex> hold(g_toastPathLock);
    if (!g_toastPath.empty()) return g_toastPath;
  }
  const std::string folder = XpGetModuleFolder().ToUtf8();
  return folder.empty() ? std::string() : folder + "libQLNRTLib.so";
}

void* ZovLoadToastLibrary() {
  const std::string path = ZovGetToastLibraryPath();
  // dlopen would search the system's library folders for a name without a slash, so only an
  // absolute path gets through. The caller owns the handle and has to dlclose it.
  if (path.empty() || path[0] != '/') return nullptr;
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

bool ZovShowToast(const XpString& message, const XpString& heading, bool longDisplay) {
  const ToastLibrary library;
  const auto show = library.Bind<QlnRtShowToast>("ShowToast");
  const auto isEnabled = library.Bind<QlnRtIsToastEnable>("IsToastEnable");
  if (!show || !isEnabled) return false;
  // Starts as enabled, so a call that leaves the value untouched does not suppress the toast.
  std::int32_t enabled = 1;
  isEnabled(&enabled);
  if (enabled == 0) return false;
  return show(message.GetBuffer() ? message.GetBuffer() : u"", heading.GetBuffer() ? heading.GetBuffer() : u"",
              longDisplay ? 1 : 0) >= 0;
}

bool ZovSetForegroundDesktopWindow(ZovWindow window) {
  const ToastLibrary library;
  const auto bring = library.Bind<QlnRtSetForegroundDesktopWindow>("SetForegroundDesktopWindow");
  return bring && bring(window) >= 0;
}
