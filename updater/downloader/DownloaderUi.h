#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "DownloaderErrors.h"

// Button ids and box styles, as the message boxes answer and take them.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDRETRY = 4;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
constexpr unsigned MB_OK = 0x0;
constexpr unsigned MB_YESNO = 0x4;
constexpr unsigned MB_RETRYCANCEL = 0x5;
constexpr unsigned MB_ICONEXCLAMATION = 0x30;
constexpr unsigned kStyleQuestion = MB_YESNO | MB_ICONEXCLAMATION;            // 0x34
constexpr unsigned kStyleNetworkError = MB_RETRYCANCEL | MB_ICONEXCLAMATION;  // 0x35
constexpr unsigned kStyleError = MB_OK | MB_ICONEXCLAMATION;                  // 0x30

// A window that owns a box; none for the main flow's boxes.
using DownloaderWindow = void*;

// One message box as the toolkit shows it: the buttons in order with their captions.
struct DownloaderMessageBoxRequest {
  DownloaderWindow owner = nullptr;
  std::u16string text;
  std::u16string caption;
  unsigned style = 0;
  std::uint16_t language = 0;
  std::vector<std::pair<int, std::u16string>> buttons;
};

// What shows the boxes; called on the UI thread. The answer is the id of the button pressed,
// the Cancel (or only) button when the box is closed otherwise.
class IDownloaderUi {
 public:
  virtual ~IDownloaderUi() = default;
  virtual int ShowMessageBox(const DownloaderMessageBoxRequest& request) = 0;
};

// The UI that DownloaderMessageBox uses; none makes every box answer as closed.
void DownloaderSetUi(IDownloaderUi* ui);
// Replaces the connectivity test (tests); none restores the default: NetworkManager's answer when
// it runs, else the default route test.
void DownloaderSetConnectivityTestForTesting(std::function<HRESULT(bool&)> test);

int DownloaderMessageBox(DownloaderWindow owner, const std::u16string& text, const std::u16string& caption,
                         unsigned style);
int DownloaderMessageBoxById(DownloaderWindow owner, int id, unsigned style);
// Cancel is confirmed with text 10000; a No there turns the answer into Retry.
int DownloaderConfirmCancelBox(DownloaderWindow owner, int id, unsigned style);
bool DownloaderIsNetworkError(HRESULT code);
HRESULT DownloaderIsInternetConnected(bool& connected);
bool DownloaderHasGatewayAdapter();
// 1 when the user chose Retry, else 0.
int DownloaderPromptError(HRESULT code, DownloaderWindow owner);

struct DownloaderRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
};
struct DownloaderPoint {
  int x = 0, y = 0;
};
// The top-left corner that centres a window on its reference (its parent, or the work area of
// its monitor); halves round toward zero.
DownloaderPoint DownloaderCentreWindow(const DownloaderRect& window, const DownloaderRect& reference);
