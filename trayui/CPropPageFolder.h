#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "DlgSelectFolder.h"
#include "IZovSettingsPage.h"
#include "IZovTrayCore.h"

// The folder page's rows, in the order they stand.
enum ZovFolderRow : int { ZOV_ROW_PHOTO = 0, ZOV_ROW_VIDEOS = 1, ZOV_ROW_MUSIC = 2, ZOV_ROW_APPLICATIONS = 3 };
constexpr int kZovFolderRowCount = 4;

// A row's label text and its Browse button's text, as string ids.
std::int32_t ZovFolderRowLabel(int row);

// The saved-data notice: its text and the link (the folder's path) inside it, in UTF-16 units.
struct ZovSavedDataNotice {
  bool visible = false;
  XpString text;
  std::int32_t linkStart = 0;
  std::int32_t linkLength = 0;
};
ZovSavedDataNotice ZovBuildSavedDataNotice(const XpString& path);

// What the folder page needs of its widget.
class IZovFolderPageView {
 public:
  virtual ~IZovFolderPageView() = default;
  // Shows the page's state again: the folder texts, the Browse buttons' enable state, the notice.
  virtual void Update() = 0;
  virtual ZovWindow GetWindow() = 0;
  virtual IZovFolderBrowser& GetFolderBrowser() = 0;
  // Opens a folder with the desktop's file manager.
  virtual void OpenFolder(const XpString& path) = 0;
};

// The "Folders" page: one content folder per content type and the saved-data notice. On the
// user-interface thread.
class CPropPageFolder : public IZovSettingsPage {
 public:
  // sheetWindow gives the owner of the sheet's boxes; core and facts: not owned.
  CPropPageFolder(IZovTrayCore& core, IZovFolderFacts& facts, std::function<ZovWindow()> sheetWindow);

  // The widget of this opening of the sheet; null when it goes.
  void SetView(IZovFolderPageView* view) { view_ = view; }
  // A widget that goes lets go of the page unless another has taken it since.
  void DetachView(IZovFolderPageView* view) {
    if (view_ == view) view_ = nullptr;
  }

  XpString Title() const override;
  void OnInitialize() override;
  bool ValidateChanges() override;
  void Commit(ZovConfiguration& configuration) override;
  void OnWindowDestroyed() override { view_ = nullptr; }

  XpString GetFolderText(int row) const { return folders_[row]; }
  bool CanBrowse();
  void Browse(int row);
  ZovSavedDataNotice GetSavedDataNotice();

  // The link of the notice: a press, moves of the pointer (the tolerance is the toolkit's
  // double-click distance) and the release, which opens the folder when it is still a click.
  void OnLinkPress(int x, int y);
  void OnLinkMove(int x, int y, int toleranceX, int toleranceY);
  void OnLinkRelease(const XpString& linkText);
  // Opens the saved-data folder: only an existing directory, else 9028.
  void OpenSavedDataFolder(const XpString& path);

  bool IsFolderChanged() const { return folderChanged_; }
  bool IsReadyToCommit() const { return readyToCommit_; }

 private:
  ZovWindow PageWindow() { return view_ ? view_->GetWindow() : nullptr; }

  IZovTrayCore& core_;
  IZovFolderFacts& facts_;
  std::function<ZovWindow()> sheetWindow_;
  IZovFolderPageView* view_ = nullptr;
  std::array<XpString, kZovFolderRowCount> folders_;
  std::array<XpString, kZovFolderRowCount> pending_;
  bool folderChanged_ = false;
  bool linkPressed_ = false;
  int pressX_ = -1;
  int pressY_ = -1;
  bool readyToCommit_ = false;
};
