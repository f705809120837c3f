/*
 * Turns a text, a title and a duration flag into a desktop notification by way of a small template
 * document. A request picks the template when it is constructed; showing it creates the document,
 * marks the duration, fills the text lines, converts the result to UTF-8 fields and passes them to
 * the notifier. Each step returns a negative code on failure, which stops the chain before
 * anything is shown.
 */
#include "ToastRequest.h"

#include "XpUtf.h"

namespace {

std::u16string CopyText(const char16_t* text) { return text ? std::u16string(text) : std::u16string(); }

size_t TextElementsNeeded(int32_t type) { return type == kToastText02 ? 2 : 1; }

}  // namespace

// The template type is derived from the copied title, so title_ must stay declared before
// templateType_ in the class: members are initialized in declaration order.
ToastRequest::ToastRequest(const char16_t* text, const char16_t* title, int32_t longDuration)
    : text_(CopyText(text)),
      title_(CopyText(title)),
      longDuration_(longDuration),
      templateType_(title_.empty() ? kToastText01 : kToastText02) {}

int32_t ToastRequest::Show(IToastNotifier& notifier) const {
  ToastTemplate document;
  if (const int32_t result = ToastGetTemplate(templateType_, document); result < 0) return result;
  // Every non-zero value counts as long, so 1 and 7 both end up as a 25000 ms timeout.
  if (longDuration_ != 0) {
    if (const int32_t result = ToastSetLongDuration(document); result < 0) return result;
  }
  if (const int32_t result = ToastFillTexts(document, *this); result < 0) return result;
  return ToastCreateAndShow(document, notifier);
}

int32_t ToastGetTemplate(int32_t type, ToastTemplate& document) {
  if (type != kToastText01 && type != kToastText02) return kToastEInvalidArg;
  // Replaces whatever the caller's document held, so an old duration or old text cannot leak into
  // the new toast. An unknown type returns before this and leaves the document as it was.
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
  // Appends rather than replaces, so filling the same document twice would double its lines.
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

// With title "Quillon" and text "Copied 3 files", the title becomes the summary and the text the
// body. Without a title the text is the summary and the body stays empty.
ToastNotification ToastNotificationFromTemplate(const ToastTemplate& document) {
  ToastNotification notification;
  notification.appName = kToastAppName;
  // The first text line is the bold one, which is what a notification's summary is.
  if (!document.texts.empty()) notification.summary = XpUtf16ToUtf8Bytes(document.texts[0].text);
  if (document.type == kToastText02 && document.texts.size() > 1)
    notification.body = XpUtf16ToUtf8Bytes(document.texts[1].text);
  const auto duration = document.toastAttributes.find("duration");
  const bool isLong = duration != document.toastAttributes.end() && duration->second == "long";
  notification.expireTimeout = isLong ? kToastLongTimeoutMs : kToastDefaultTimeout;
  notification.hints["desktop-entry"] = XpUtf16ToUtf8Bytes(kToastAppId);
  return notification;
}

int32_t ToastCreateAndShow(const ToastTemplate& document, IToastNotifier& notifier) {
  return notifier.Notify(ToastNotificationFromTemplate(document));
}
