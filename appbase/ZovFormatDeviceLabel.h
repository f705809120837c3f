#pragma once

#include "XpString.h"

// The display label of a console: "<name>(<model>)", the name alone when the model is unknown.
// The model "tarq" shows as "Tarq"; other model texts keep their words together with no-break
// spaces.
XpString ZovFormatDeviceLabel(const XpString& type, const XpString& name);
