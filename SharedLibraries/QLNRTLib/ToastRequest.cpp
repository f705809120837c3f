#include "ToastRequest.h"

namespace {

std::u16string CopyText(const char16_t* text) { return text ? std::u16string(text) : std::u16string(); }

size_t TextElementsNeeded(int32_t type) { return type == kToastText02 ? 2 : 1; }

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

ToastRequest::ToastRequest(const char16_t* text, const char16_t* title, int32_t longDuration)
    : text_(CopyText(text)), title_(CopyText(title)), longDuration_(longDuration),
      templateType_(title_.empty() ? kToastText01 : kToastText02) {}

int32_t ToastRequest::Show(IToastNotifier& notifier) const {
  ToastTemplate document;
  if (const int32_t result = ToastGetTemplate(templateType_, document); result < 0) return result;
  if (longDuration_ != 0) {
    if (const int32_t result = ToastSetLongDuration(document); result < 0) return result;
  }
  if (const int32_t result = ToastFillTexts(document, *this); result < 0) return result;
  return ToastCreateAndShow(document, notifier);
}

int32_t ToastGetTemplate(int32_t type, ToastTemplate& document) {
  if (type != kToastText01 && type != kToastText02) return kToastEInvalidArg;
  document = ToastTemplate();
  document.type = type;
  document.texts.resize(TextElementsNeeded(type));
  return kToastOk;
}

int32_t ToastSetLongDuration(ToastTemplate& document) {
  document.toastAttributes["duration"] = "long";
  return kToastOk;
}

int32_t ToastAppendText(ToastTextElement& element, const std::u16string& text) {
  element.text += text;
  return kToastOk;
}

int32_t ToastFillTexts(ToastTemplate& document, const ToastRequest& request) {
  if (document.texts.size() < TextElementsNeeded(request.templateType())) return kToastEInvalidArg;
  if (request.templateType() == kToastText02) {
    ToastAppendText(document.texts[0], request.title());
    return ToastAppendText(document.texts[1], request.text());
  }
  return ToastAppendText(document.texts[0], request.text());
}

ToastNotification ToastNotificationFromTemplate(const ToastTemplate& document) {
  ToastNotification notification;
  notification.appName = kToastAppName;
  // The first text line is the bold one, which is what a notification's summary is.
  if (!document.texts.empty()) notification.summary = ToastUtf8(document.texts[0].text);
  if (document.type == kToastText02 && document.texts.size() > 1) notification.body = ToastUtf8(document.texts[1].text);
  const auto duration = document.toastAttributes.find("duration");
  const bool isLong = duration != document.toastAttributes.end() && duration->second == "long";
  notification.expireTimeout = isLong ? kToastLongTimeoutMs : kToastDefaultTimeout;
  notification.hints["desktop-entry"] = ToastUtf8(kToastAppId);
  return notification;
}

int32_t ToastCreateAndShow(const ToastTemplate& document, IToastNotifier& notifier) {
  return notifier.Notify(ToastNotificationFromTemplate(document));
}

std::string ToastUtf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    AppendUtf8(out, cp);
  }
  return out;
}
