/*
 * Checks how a toast request becomes a filled template and how it reaches a notifier. The title
 * decides the template, the template decides which text elements must exist, and showing a request
 * passes back the notifier's answer. RecordingNotifier keeps what it was handed and answers with a
 * preset result, so a test can inspect both directions.
 */
#include "ToastRequest.h"

#include <gtest/gtest.h>

namespace {

class RecordingNotifier : public IToastNotifier {
 public:
  int32_t Notify(const ToastNotification& notification) override {
    shown.push_back(notification);
    return result;
  }
  std::vector<ToastNotification> shown;
  int32_t result = 0;
};

TEST(ToastRequestTest, TitleChoosesTheTemplateAndItsTextElements) {
  EXPECT_EQ(ToastRequest(u"text", u"", 0).templateType(), kToastText01);
  EXPECT_EQ(ToastRequest(u"text", u"T", 0).templateType(), kToastText02);
  EXPECT_EQ(ToastRequest(u"", u"", 0).templateType(), kToastText01);

  ToastTemplate document;
  ASSERT_EQ(ToastGetTemplate(kToastText02, document), 0);
  ASSERT_EQ(ToastFillTexts(document, ToastRequest(u"body", u"head", 0)), 0);
  ASSERT_EQ(document.texts.size(), 2u);
  EXPECT_EQ(document.texts[0].text, u"head");
  EXPECT_EQ(document.texts[1].text, u"body");
  EXPECT_TRUE(document.toastAttributes.empty());  // no duration attribute at all without the flag
  EXPECT_EQ(ToastGetTemplate(3, document), kToastEInvalidArg);
}

TEST(ToastRequestTest, TemplateWithTooFewTextElementsIsRefusedUnfilled) {
  ToastTemplate document;
  ASSERT_EQ(ToastGetTemplate(kToastText01, document), 0);
  // Relabelling the document makes its type disagree with its element list, and the fill has to
  // notice that before it writes the first text.
  document.type = kToastText02;
  EXPECT_EQ(ToastFillTexts(document, ToastRequest(u"body", u"head", 0)), kToastEInvalidArg);
  EXPECT_EQ(document.texts[0].text, u"");
}

TEST(ToastRequestTest, ShowHandsTheNotifierItsResult) {
  RecordingNotifier notifier;
  // The literal does not fit a signed 32-bit integer, so the cast turns it into the negative
  // failure code a notifier would return.
  notifier.result = static_cast<int32_t>(0x80070005);
  EXPECT_EQ(ToastRequest(u"text", u"title", 1).Show(notifier), notifier.result);
  ASSERT_EQ(notifier.shown.size(), 1u);
  EXPECT_EQ(notifier.shown[0].expireTimeout, kToastLongTimeoutMs);
}

}  // namespace
