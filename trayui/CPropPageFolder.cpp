/*
 * Edits four content folders on a working copy and hands them to the configuration in two steps.
 * OnInitialize loads the rows, Browse changes one of them, ValidateChanges takes a snapshot and
 * Commit writes that snapshot, so an edit made after validation waits for the next one. The
 * saved-data notice is separate: its path is a link, and a press and release that stay close
 * together open the folder.
 */
#include "CPropPageFolder.h"

#include "XpPath.h"
#include "ZovConfiguration.h"
#include "ZovTrayStrings.h"

namespace {

constexpr std::int32_t IDS_FOLDER_CHANGE_QUESTION = 9002;
constexpr std::int32_t IDS_CANNOT_CHANGE_SETTINGS = 9026;
constexpr std::int32_t IDS_STORAGE_UNREACHABLE = 9028;
constexpr std::int32_t IDS_FOLDERS = 9035;
constexpr std::int32_t IDS_SAVED_DATA = 9053;
constexpr std::int32_t IDS_SAVED_DATA_HINT = 9056;
constexpr std::int32_t IDS_SAVED_DATA_ACCOUNTS = 9038;

// The subfolder that copies from the console land in.
constexpr char16_t kReceivedFolder[] = u"Tarq";

XpPath Folder(const XpString& text) { return XpPath(text, XP_PATH_KIND_DIRECTORY); }

}  // namespace

std::int32_t ZovFolderRowLabel(int row) {
  // Indexed by ZovFolderRow, so reordering that enum means moving these ids too. A row outside 0
  // to 3 gives 0.
  constexpr std::int32_t kLabels[kZovFolderRowCount] = {9046, 9060, 9041, 9001};
  return row >= 0 && row < kZovFolderRowCount ? kLabels[row] : 0;
}

ZovSavedDataNotice ZovBuildSavedDataNotice(const XpString& path) {
  ZovSavedDataNotice notice;
  if (path.IsEmpty()) return notice;
  notice.visible = true;
  XpString text = ZovLoadString(IDS_SAVED_DATA);
  text += u"\n";
  // Measured before the path is appended, so the link begins just after the newline: a heading of
  // 10 units gives a start of 11.
  notice.linkStart = text.GetLength();
  notice.linkLength = path.GetLength();
  text += path;
  text += u"\n\n";
  text += ZovLoadString(IDS_SAVED_DATA_HINT);
  text += u"\n";
  text += ZovLoadString(IDS_SAVED_DATA_ACCOUNTS);
  notice.text = text;
  return notice;
}

CPropPageFolder::CPropPageFolder(IZovTrayCore& core, IZovFolderFacts& facts, std::function<ZovWindow()> sheetWindow)
    : core_(core), facts_(facts), sheetWindow_(std::move(sheetWindow)) {}

XpString CPropPageFolder::Title() const { return ZovLoadString(IDS_FOLDERS); }

void CPropPageFolder::OnInitialize() {
  folderChanged_ = false;
  linkPressed_ = false;
  readyToCommit_ = false;
  pressX_ = -1;
  pressY_ = -1;
  ZovConfiguration& configuration = core_.GetConfiguration();
  folders_[ZOV_ROW_APPLICATIONS] = configuration.GetApplicationHomePath().GetString();
  folders_[ZOV_ROW_PHOTO] = configuration.GetPhotoHomePath().GetString();
  folders_[ZOV_ROW_MUSIC] = configuration.GetMusicHomePath().GetString();
  folders_[ZOV_ROW_VIDEOS] = configuration.GetVideoHomePath().GetString();
  if (view_) view_->Update();
}

bool CPropPageFolder::CanBrowse() { return core_.CanModifyDatabaseSettings(); }

void CPropPageFolder::Browse(int row) {
  if (row < 0 || row >= kZovFolderRowCount || !view_) return;
  const XpString current = folders_[row];
  DlgSelectFolder chooser(PageWindow(), facts_, &view_->GetFolderBrowser());
  chooser.ApplyFolderPageRules(current);
  chooser.debugMode = core_.GetConfiguration().IsDebugMode();
  if (chooser.DoModal() != IDOK) return;
  const XpString chosen = chooser.GetSelectedPath();
  // Picking the same folder again is no change: no question is asked and folderChanged_ stays as
  // it was.
  if (facts_.IsSameFolder(chosen, current)) return;
  // A folder with the received subfolder in it needs the user's consent before it is replaced; the
  // applications row asks in every case. An empty current path skips the directory test.
  const bool holdsReceived = !current.IsEmpty() && facts_.IsExistingDirectory(XpPathCombine(current, kReceivedFolder));
  if (holdsReceived || row == ZOV_ROW_APPLICATIONS) {
    if (ZovMessageBox(PageWindow(), ZovLoadString(IDS_FOLDER_CHANGE_QUESTION), ZovLoadString(IDS_APP_NAME),
                      MB_YESNO | MB_ICONWARNING) != IDYES)
      return;
  }
  folders_[row] = chosen;
  folderChanged_ = true;
  // Checked again because the widget may have gone while the modal boxes were open.
  if (view_) view_->Update();
}

bool CPropPageFolder::ValidateChanges() {
  // An untouched page passes even when settings can't be modified, and readyToCommit_ is still
  // false then, so Commit writes nothing.
  if (!folderChanged_) return true;
  if (!core_.CanModifyDatabaseSettings()) {
    // What an earlier validation took is dropped with the change.
    readyToCommit_ = false;
    ZovMessageBox(sheetWindow_ ? sheetWindow_() : nullptr, ZovLoadString(IDS_CANNOT_CHANGE_SETTINGS),
                  ZovLoadString(IDS_APP_NAME), MB_OK | MB_ICONWARNING);
    return false;
  }
  // Copies all four rows, so Commit also rewrites the unchanged ones with the values they were
  // loaded with.
  pending_ = folders_;
  readyToCommit_ = true;
  return true;
}

void CPropPageFolder::Commit(ZovConfiguration& configuration) {
  if (!readyToCommit_) return;
  configuration.SetApplicationHomePath(Folder(pending_[ZOV_ROW_APPLICATIONS]));
  configuration.SetPhotoHomePath(Folder(pending_[ZOV_ROW_PHOTO]));
  configuration.SetMusicHomePath(Folder(pending_[ZOV_ROW_MUSIC]));
  configuration.SetVideoHomePath(Folder(pending_[ZOV_ROW_VIDEOS]));
  // A second Commit does nothing until ValidateChanges has passed again.
  readyToCommit_ = false;
}

ZovSavedDataNotice CPropPageFolder::GetSavedDataNotice() {
  return ZovBuildSavedDataNotice(core_.GetConfiguration().GetLastAccessSavedataPath());
}

void CPropPageFolder::OnLinkPress(int x, int y) {
  linkPressed_ = true;
  pressX_ = x;
  pressY_ = y;
}

void CPropPageFolder::OnLinkMove(int x, int y, int toleranceX, int toleranceY) {
  if (!linkPressed_) return;
  // Tests both directions on each axis, and the tolerance itself still counts as a click: with a
  // press at x 100 and a tolerance of 5, 105 keeps it and 106 ends it. Moving back does not
  // restore it.
  if (x - pressX_ > toleranceX || pressX_ - x > toleranceX || y - pressY_ > toleranceY || pressY_ - y > toleranceY)
    linkPressed_ = false;
}

void CPropPageFolder::OnLinkRelease(const XpString& linkText) {
  if (!linkPressed_) return;
  // Cleared before opening, so one press opens the folder at most once even if a message box
  // follows.
  linkPressed_ = false;
  OpenSavedDataFolder(linkText);
}

void CPropPageFolder::OpenSavedDataFolder(const XpString& path) {
  // Only a folder: any other entry would be run or opened by the desktop's handler.
  if (view_ && facts_.IsExistingDirectory(path)) {
    view_->OpenFolder(path);
    return;
  }
  ZovMessageBox(PageWindow(), ZovLoadString(IDS_STORAGE_UNREACHABLE), ZovLoadString(IDS_APP_NAME),
                MB_OK | MB_ICONWARNING);
}
