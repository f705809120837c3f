#pragma once

#include <cstdint>
#include <vector>

#include "IZofDBElement.h"
#include "XpMemoryFile.h"

// Makes the search key of a word (the form the "ForSearch" columns hold).
class IZovDBSearchKeyMaker {
 public:
  virtual ~IZovDBSearchKeyMaker() = default;
  // Writes the key into an empty file; a failure leaves the search unprepared.
  virtual XpResult MakeSearchKey(const XpString& word, XpMemoryFile& key) = 0;
};

// The capabilities of the console connected at the time of asking.
class IZovDBCapabilitySource {
 public:
  virtual ~IZovDBCapabilitySource() = default;
  virtual const IZofCapabilityInformation& GetCapabilityInformation() = 0;
};

// One prepared console search: the words of the text (at most ten), a search key per word, the
// fields searched and the element searched in. Used on the database thread only.
class ZovDBSearchInformation : public IZofDBSearchInformation {
 public:
  static constexpr std::int32_t kMaxWords = 10;
  static constexpr std::int32_t kMaxTextLength = 254;

  explicit ZovDBSearchInformation(IZovDBCapabilitySource& capabilities) : capabilities_(&capabilities) {}

  // 0xE408 when the text holds no word, or the key maker's failure; either leaves the previous
  // search in force. The account id is kept.
  XpResult Prepare(IZovDBSearchKeyMaker& keyMaker, IZovDBCapabilitySource& capabilities,
                   const XpSharedPtr<IZofDBElement>& element, const XpString& text, std::uint32_t containerHandle,
                   std::uint32_t searchFields);
  void SetAccountId(const XpString& accountId) { accountId_ = accountId; }

  // Words split at iswspace (current locale) per UTF-16 unit, from the first 254 units.
  static std::vector<XpString> SplitWords(const XpString& text);

  std::uint32_t GetSearchKind() const override;
  const IZofCapabilityInformation& GetCapabilityInformation() const override {
    return capabilities_->GetCapabilityInformation();
  }
  std::uint32_t GetSearchFields() const override { return searchFields_; }
  const XpString& GetAccountId() const override { return accountId_; }
  const XpSharedPtr<IZofDBElement>& GetRequestingElement() const override { return element_; }
  std::int32_t GetWordCount() const override { return static_cast<std::int32_t>(words_.size()); }
  const XpString& GetWord(std::int32_t index) const override { return words_.at(static_cast<size_t>(index)); }
  const XpString& GetSearchText() const override { return text_; }
  void WriteKey(std::int32_t index, XpAbstractFile& file) const override;
  std::uint32_t GetContainerHandle() const override { return containerHandle_; }

 private:
  IZovDBCapabilitySource* capabilities_;
  XpString accountId_;
  XpString text_;
  std::vector<XpString> words_;
  std::uint32_t searchFields_ = 0;
  std::uint32_t containerHandle_ = 0;
  XpSharedPtr<IZofDBElement> element_;
  mutable std::vector<XpMemoryFile> keys_;  // reading the size is not const
};
