// The three functions libQLNRTLib.so exports; everything else in the library stays hidden.

#include "DesktopWindow.h"
#include "QLNRTLib.h"
#include "ToastRequest.h"
#include "ToastSessionBus.h"

#define RTLIB_EXPORT extern "C" __attribute__((visibility("default")))

RTLIB_EXPORT int32_t ShowToast(const char16_t* text, const char16_t* title, int32_t longDuration) {
  if (!text || !title) return kToastEPointer;
  try {
    SessionBusToastNotifier notifier;
    return ToastRequest(text, title, longDuration).Show(notifier);
  } catch (...) {
    return static_cast<int32_t>(0x8007000E);  // E_OUTOFMEMORY: copying the texts is all that can throw
  }
}

RTLIB_EXPORT int32_t IsToastEnable(int32_t* enabled) {
  try {
    return ToastIsEnabled(enabled);
  } catch (...) {
    return static_cast<int32_t>(0x8007000E);
  }
}

// window: the X window id.
RTLIB_EXPORT int32_t SetForegroundDesktopWindow(void* window) {
  return RaiseDesktopWindow(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window)));
}
