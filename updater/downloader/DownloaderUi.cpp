/*
 * Builds the updater's message boxes and turns errors into prompts. A request gets its texts and
 * button captions in the current language and goes to the installed IDownloaderUi, or is answered
 * with a default if there is none. Error prompts first sort the code, then for network errors test
 * the connection to choose the text. One mutex guards the UI pointer and the test hook.
 */
#include "DownloaderUi.h"

#include <mutex>

#include "DownloaderStrings.h"
#include "InstallerPlatform.h"
#include "XpWebClient.h"

namespace {

std::mutex g_uiLock;
IDownloaderUi* g_ui = nullptr;
std::function<HRESULT(bool&)> g_connectivityTest;

struct ButtonCaption {
  int button;
  int textId;
};
// Order of the buttons on a box and the texts that caption them.
constexpr ButtonCaption kCaptions[] = {
    {IDYES, IDS_BUTTON_YES},     {IDNO, IDS_BUTTON_NO},         {IDOK, IDS_BUTTON_OK},
    {IDRETRY, IDS_BUTTON_RETRY}, {IDCANCEL, IDS_BUTTON_CANCEL},
};

std::vector<int> ButtonsOf(unsigned style) {
  // The low four bits of the style select the button set, so other flags do not disturb the
  // choice.
  switch (style & 0xF) {
    case MB_YESNO: return {IDYES, IDNO};
    case MB_RETRYCANCEL: return {IDRETRY, IDCANCEL};
    default: return {IDOK};
  }
}

// The answer when no UI is installed: the declining one where the box offers a choice.
int ClosedAnswer(unsigned style) {
  switch (style & 0xF) {
    case MB_YESNO: return IDNO;
    case MB_RETRYCANCEL: return IDCANCEL;
    default: return IDOK;
  }
}

}  // namespace

void DownloaderSetUi(IDownloaderUi* ui) {
  std::lock_guard<std::mutex> guard(g_uiLock);
  g_ui = ui;
}

void DownloaderSetConnectivityTestForTesting(std::function<HRESULT(bool&)> test) {
  std::lock_guard<std::mutex> guard(g_uiLock);
  g_connectivityTest = std::move(test);
}

int DownloaderMessageBox(DownloaderWindow owner, const std::u16string& text, const std::u16string& caption,
                         unsigned style) {
  DownloaderMessageBoxRequest request;
  request.owner = owner;
  request.text = text;
  request.caption = caption;
  request.style = style;
  request.language = DownloaderGetUiLanguageId();
  for (int button : ButtonsOf(style)) {
    for (const ButtonCaption& row : kCaptions) {
      if (row.button == button) request.buttons.emplace_back(button, DownloaderLoadString(row.textId));
    }
  }
  // The lock covers only the copy of the pointer, so a box that stays open does not block other
  // callers. The UI object must outlive the call.
  IDownloaderUi* ui = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_uiLock);
    ui = g_ui;
  }
  return ui ? ui->ShowMessageBox(request) : ClosedAnswer(style);
}

int DownloaderMessageBoxById(DownloaderWindow owner, int id, unsigned style) {
  return DownloaderMessageBox(owner, DownloaderLoadString(id), DownloaderLoadString(IDS_CAPTION), style);
}

int DownloaderConfirmCancelBox(DownloaderWindow owner, int id, unsigned style) {
  int answer = DownloaderMessageBoxById(owner, id, style);
  // Answering No to the cancel question turns the cancel into a retry.
  if (answer == IDCANCEL && DownloaderMessageBoxById(owner, IDS_CANCEL_QUESTION, kStyleQuestion) == IDNO)
    answer = IDRETRY;
  return answer;
}

bool DownloaderIsNetworkError(HRESULT code) {
  const auto value = static_cast<std::uint32_t>(code);
  return (value >= 0x80048100u && value <= 0x800481FFu) || (value >= 0x80048B00u && value <= 0x80048BFFu);
}

bool DownloaderHasGatewayAdapter() { return XpHasGateway(); }

HRESULT DownloaderIsInternetConnected(bool& connected) {
  std::function<HRESULT(bool&)> test;
  {
    std::lock_guard<std::mutex> guard(g_uiLock);
    test = g_connectivityTest;
  }
  if (test) return test(connected);
  const int manager = DownloaderAskNetworkManager();
  // A negative answer means the network manager gave no verdict, so a gateway decides instead.
  connected = manager >= 0 ? manager == 1 : DownloaderHasGatewayAdapter();
  return S_OK;
}

int DownloaderPromptError(HRESULT code, DownloaderWindow owner) {
  if (DownloaderIsNetworkError(code)) {
    bool connected = false;
    const HRESULT tested = DownloaderIsInternetConnected(connected);
    // A failed test counts as connected, so the server is named as the problem.
    const int text = (tested < 0 || connected) ? IDS_NO_SERVER : IDS_NO_INTERNET;
    return DownloaderConfirmCancelBox(owner, text, kStyleNetworkError) == IDRETRY ? 1 : 0;
  }
  DownloaderConfirmCancelBox(owner, code == DL_E_INSTALLER_FOREIGN ? IDS_INSTALLER_FOREIGN : IDS_ERROR, kStyleError);
  return 0;
}

DownloaderPoint DownloaderCentreWindow(const DownloaderRect& window, const DownloaderRect& reference) {
  // A 400-wide window over a 1000-wide reference starts 300 from its left. A wider window than the
  // reference gets a negative offset.
  return {reference.left + (reference.Width() - window.Width()) / 2,
          reference.top + (reference.Height() - window.Height()) / 2};
}
