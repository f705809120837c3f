// The console's XML reader, over the input read as UTF-8 (as documents arrive from the console)
// and as UTF-16 code units; the whole tree is walked and looked up.

#include <cstdint>
#include <cstring>
#include <string>

#include "XpTextConv.h"
#include "ZofXml.h"

namespace {

size_t Walk(const XpSharedPtr<ZofXmlElement>& element, int depth) {
  if (!element || depth > 200) return 0;
  size_t total = element->GetName().View().size() + element->GetText().View().size();
  for (const auto& attribute : element->GetAttributes()) total += attribute->GetValue().View().size();
  element->GetAttribute(u"name");
  element->FindChild(u"item");
  for (const auto& child : element->GetChildren()) total += Walk(child, depth + 1);
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  Walk(ZofXmlParse(XpStringFromUtf8StdString(bytes)), 0);
  std::u16string units(size / 2, u'\0');
  if (!units.empty()) std::memcpy(units.data(), data, units.size() * 2);
  Walk(ZofXmlParse(XpString(std::u16string_view(units))), 0);
  XpString text = XpStringFromUtf8StdString(bytes);
  ZofXmlDecodeEntities(text);
  return 0;
}
