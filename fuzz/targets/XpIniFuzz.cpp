// XML property lists: the input loaded as a file (its own encoding declaration applies) and as
// decoded text, every value read back, the dictionary written and read again.

#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "XpDateTime.h"
#include "XpIni.h"
#include "XpMemoryFile.h"
#include "XpTextConv.h"

namespace {

// Loads the input as a property list twice, from a file and from decoded text, and puts each
// dictionary that loads through Exercise. Visit asks every element it reaches for each value type,
// whatever its real kind, and recurses to a depth of 100. Exercise then looks up the keys, saves
// the dictionary and loads the saved text into a second one.
void Visit(XpIniElement* element, int depth) {
  if (element == nullptr || depth > 100) return;
  XpString text;
  element->GetString(text);
  double real = 0;
  element->GetReal(real);
  std::int64_t number = 0;
  element->GetInt64(number);
  bool flag = false;
  element->GetBool(flag);
  XpDateTime date;
  element->GetDate(date);
  XpMemoryFile memory;
  element->GetData(memory);
  const std::int32_t count = element->GetCount();
  for (std::int32_t i = 0; i < count && i < 1000; ++i) Visit(element->GetAt(i), depth + 1);
  // Dictionary children are reached through Items, which needs the concrete type.
  if (auto* dict = dynamic_cast<XpIniDict*>(element)) {
    for (const auto& item : dict->Items()) Visit(item.second.get(), depth + 1);
  }
}

void Exercise(XpIniDict& dict) {
  Visit(&dict, 0);
  for (const XpString& key : dict.GetKeys()) dict.Find(key);
  XpString saved;
  if (dict.SaveText(saved) == XP_S_OK) {
    XpIniDict again;
    again.LoadText(saved);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    qln_fuzz::MemFd file(data, size);
    XpIniDict dict;
    if (file.fd() >= 0 && dict.LoadFile(XpStringFromUtf8StdString(file.Path())) == XP_S_OK) Exercise(dict);
  }
  // A separate dictionary keeps entries loaded from the file out of the text pass.
  XpIniDict dict;
  if (dict.LoadText(XpStringFromUtf8StdString(std::string(reinterpret_cast<const char*>(data), size))) == XP_S_OK) {
    Exercise(dict);
  }
  return 0;
}
