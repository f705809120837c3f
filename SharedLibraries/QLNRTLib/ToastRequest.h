#pragma once

// One toast as the main program asks for it, built on the toast template model (the template's
// "text" elements and the toast element's "duration" attribute) and handed to a notifier.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

constexpr int32_t kToastOk = 0;
constexpr int32_t kToastEPointer = static_cast<int32_t>(0x80004003);
constexpr int32_t kToastEInvalidArg = static_cast<int32_t>(0x80070057);

constexpr int32_t kToastText01 = 4;  // one line: the text
constexpr int32_t kToastText02 = 5;  // a bold title line, then the text

// Toasts are shown under, and the enable check asks about, this application id.
constexpr const char16_t* kToastAppId = u"VornQuillon.QLNRTLib";
constexpr const char* kToastAppName = "Quillon";
constexpr int32_t kToastLongTimeoutMs = 25000;
constexpr int32_t kToastDefaultTimeout = -1;  // the notification server decides

struct ToastTextElement {
  std::u16string text;  // the element's text children, joined
};

// The template document: the toast element's attributes and its "text" elements in order.
struct ToastTemplate {
  int32_t type = kToastText01;
  std::map<std::string, std::string> toastAttributes;
  std::vector<ToastTextElement> texts;
};

// A desktop notification as org.freedesktop.Notifications takes it.
struct ToastNotification {
  std::string appName;
  std::string summary;
  std::string body;
  int32_t expireTimeout = kToastDefaultTimeout;
  std::map<std::string, std::string> hints;  // string-valued hints
};

class IToastNotifier {
 public:
  virtual ~IToastNotifier() = default;
  // 0, or the failure of showing it.
  virtual int32_t Notify(const ToastNotification& notification) = 0;
};

class ToastRequest {
 public:
  // Null texts count as empty; the export refuses them before.
  ToastRequest(const char16_t* text, const char16_t* title, int32_t longDuration);

  // Template, duration, texts, then the notifier; the first failing step's result.
  int32_t Show(IToastNotifier& notifier) const;

  const std::u16string& text() const { return text_; }
  const std::u16string& title() const { return title_; }
  int32_t longDuration() const { return longDuration_; }
  int32_t templateType() const { return templateType_; }

 private:
  std::u16string text_;
  std::u16string title_;
  int32_t longDuration_ = 0;
  int32_t templateType_ = kToastText01;
};

// E_INVALIDARG for a template type this library does not know.
int32_t ToastGetTemplate(int32_t type, ToastTemplate& document);
int32_t ToastSetLongDuration(ToastTemplate& document);
// E_INVALIDARG, nothing filled, when the template has fewer "text" elements than the type needs.
int32_t ToastFillTexts(ToastTemplate& document, const ToastRequest& request);
int32_t ToastAppendText(ToastTextElement& element, const std::u16string& text);
// The notification the filled template stands for.
ToastNotification ToastNotificationFromTemplate(const ToastTemplate& document);
int32_t ToastCreateAndShow(const ToastTemplate& document, IToastNotifier& notifier);
