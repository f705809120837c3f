/*
 * Fills a number into a message template in one pass, so inserted digits are not scanned again.
 * With 5, "%1 of 100%%" gives "5 of 100%"; a "%" before anything else stays as it is.
 */
#include "ZovDialogView.h"

#include <string>

XpString ZovFormatNumberTemplate(const XpString& templateText, std::int32_t number) {
  const std::u16string_view view = templateText.View();
  const std::string digits = std::to_string(number);
  std::u16string text;
  for (std::size_t i = 0; i < view.size(); ++i) {
    if (view[i] == u'%' && i + 1 < view.size()) {
      if (view[i + 1] == u'1') {
        text.append(digits.begin(), digits.end());
        ++i;
        continue;
      }
      if (view[i + 1] == u'%') {
        text += u'%';
        ++i;
        continue;
      }
    }
    text += view[i];
  }
  return XpString(std::u16string_view(text));
}
