#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "CPropPageFolder.h"
#include "CPropPageOther.h"
#include "IZovSettingsPage.h"
#include "IZovTrayCore.h"

// Page numbers of the settings sheet.
constexpr std::int32_t kZovPageFolders = 0;
constexpr std::int32_t kZovPageNetwork = 1;
constexpr std::int32_t kZovPageOther = 2;
constexpr int kZovSettingsPageCount = 3;

// What the sheet needs of its window toolkit.
class IZovSettingsSheetView {
 public:
  virtual ~IZovSettingsSheetView() = default;
  // Builds the window with the page selected and shows it; the view reports each page with
  // OnPageShown the first time it shows it.
  virtual void CreateSheetWindow(std::int32_t page) = 0;
  virtual void DestroySheetWindow() = 0;
  virtual void SelectPage(std::int32_t page) = 0;
  virtual void ActivateSheetWindow() = 0;
  // The pages' widgets show their state again.
  virtual void RefreshPages() = 0;
  // Runs closed() later on the user-interface thread (a posted close).
  virtual void PostClose(std::function<void()> closed) = 0;
  virtual ZovWindow GetSheetWindow() = 0;
};

// A page that is not there yet: a title and nothing to validate or commit.
class ZovPlaceholderSettingsPage : public IZovSettingsPage {
 public:
  explicit ZovPlaceholderSettingsPage(std::int32_t titleId) : titleId_(titleId) {}
  XpString Title() const override;
  void OnInitialize() override {}
  bool ValidateChanges() override { return true; }
  void Commit(ZovConfiguration&) override {}

 private:
  std::int32_t titleId_;
};

// The settings sheet: folder, network and other page, OK and Cancel. Changes reach the
// configuration only through OK or a rebuild. The window is made on each show and destroyed on
// every close, so the pages start again each time; only pages shown in an opening count. On the
// user-interface thread.
class CPropSheetSettings {
 public:
  // networkPage: not owned; null stands for a placeholder page.
  CPropSheetSettings(IZovTrayCore& core, IZovFolderFacts& facts, IZovSettingsPage* networkPage,
                     std::function<void(ZovWindow)> showHistory);
  CPropSheetSettings(const CPropSheetSettings&) = delete;
  CPropSheetSettings& operator=(const CPropSheetSettings&) = delete;

  void SetView(IZovSettingsSheetView* view) { view_ = view; }
  XpString Caption() const;
  IZovSettingsPage& GetPage(int index) { return *pages_[index]; }
  CPropPageFolder& GetFolderPage() { return folderPage_; }
  CPropPageOther& GetOtherPage() { return otherPage_; }

  bool HasWindow() const { return hasWindow_; }
  void Show(std::int32_t page);
  void Activate();
  void Refresh();
  // The view shows a page for the first time in this opening.
  void OnPageShown(int index);
  bool IsPageShown(int index) const { return shown_[index]; }

  void OnOK();
  void OnCancel();
  // The title bar's close box.
  void OnCloseBox() { OnCancel(); }
  // Cancel or the close box was used while a box stands over the window (a screen reader reaches
  // them past it). The button acts once the boxes have returned; until then nothing of this
  // opening may be stored: an OK waiting in a page's message ends as Cancel.
  void OnCancelAsked();
  // The window goes: the pages' windows with it, then ConfigurationChangeEnded.
  void OnClose();
  void PostClose();
  // The sibling query: false at the first shown page that refuses.
  bool QuerySiblings();
  // Writes the shown pages' validated values into the configuration.
  void CommitPages();
  ZovWindow GetWindow() { return view_ ? view_->GetSheetWindow() : nullptr; }

 private:
  IZovTrayCore& core_;
  IZovSettingsSheetView* view_ = nullptr;
  ZovPlaceholderSettingsPage placeholder_;
  CPropPageFolder folderPage_;
  CPropPageOther otherPage_;
  std::array<IZovSettingsPage*, kZovSettingsPageCount> pages_;
  std::array<bool, kZovSettingsPageCount> shown_{};
  bool hasWindow_ = false;
  // Counts openings, so that a close posted to one opening leaves the next alone.
  std::uint64_t opening_ = 0;
  // The opening whose OK is validating its pages, and the last one in which Cancel was asked.
  std::uint64_t okRunningIn_ = 0;
  std::uint64_t cancelAskedIn_ = 0;
};
