/*
 * Turns the text of a console search into words with one search key each and keeps them for the
 * code that builds the statement. Prepare splits the text, has the keys made and takes over the
 * new search only once all of them exist. Words and keys share one index, which WriteKey relies
 * on.
 */
#include "ZovDBSearchInformation.h"

#include <cwctype>

std::vector<XpString> ZovDBSearchInformation::SplitWords(const XpString& text) {
  std::vector<XpString> words;
  const std::int32_t length = std::min(text.GetLength(), kMaxTextLength);
  std::int32_t start = -1;
  // Runs one step past the end so that the last word is closed too: "ab cd" yields its words at 2
  // and 5. The end test comes first, so text[length] is not read.
  for (std::int32_t i = 0; i <= length; ++i) {
    const bool separator = i == length || std::iswspace(static_cast<wint_t>(text[i]));
    if (!separator) {
      if (start < 0) start = i;
      continue;
    }
    if (start < 0) continue;
    // An eleventh word ends the splitting and is dropped without an error.
    if (static_cast<std::int32_t>(words.size()) == kMaxWords) break;
    words.emplace_back(text.GetBuffer() + start, i - start);
    start = -1;
  }
  return words;
}

XpResult ZovDBSearchInformation::Prepare(IZovDBSearchKeyMaker& keyMaker, IZovDBCapabilitySource& capabilities,
                                         const XpSharedPtr<IZofDBElement>& element, const XpString& text,
                                         std::uint32_t containerHandle, std::uint32_t searchFields) {
  std::vector<XpString> words = SplitWords(text);
  if (words.empty()) return 0xE408;
  // A word without key would match every row, so the whole search is refused instead.
  std::vector<XpMemoryFile> keys(words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    const XpResult made = keyMaker.MakeSearchKey(words[i], keys[i]);
    if (made != XP_S_OK) return made;
    if (keys[i].GetSize() == 0) return XP_E_FAIL;
  }
  // Nothing was changed up to here, so the returns above keep the previous search whole.
  words_ = std::move(words);
  keys_ = std::move(keys);
  containerHandle_ = containerHandle;
  searchFields_ = searchFields;
  element_ = element;
  text_ = text;
  capabilities_ = &capabilities;
  return XP_S_OK;
}

std::uint32_t ZovDBSearchInformation::GetSearchKind() const { return element_ ? element_->GetObjectType() : 0; }

void ZovDBSearchInformation::WriteKey(std::int32_t index, XpAbstractFile& file) const {
  if (index < 0 || index >= GetWordCount()) return;
  XpMemoryFile& key = keys_[static_cast<size_t>(index)];
  std::uint64_t written = 0;
  file.Write(key.GetBuffer(), static_cast<std::uint64_t>(key.GetSize()), &written);
}
