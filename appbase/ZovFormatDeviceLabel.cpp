/*
 * Builds the label from name and type; the "tarq" case skips the no-break space replacement.
 */
#include "ZovFormatDeviceLabel.h"

XpString ZovFormatDeviceLabel(const XpString& type, const XpString& name) {
  XpString model;
  if (type.Equals(u"tarq")) {
    model = u"Tarq";
  } else {
    model = type;
    model.Replace(u' ', u'\u00A0');
  }
  if (model.IsEmpty()) return name;
  return name + u"(" + model + u")";
}
