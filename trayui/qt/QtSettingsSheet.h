#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "CPropSheetSettings.h"
#include "IZovSettingsPage.h"
#include "IZovTrayCore.h"
#include "QtSettingsPages.h"

class QTabWidget;
class QTimer;
class ZovSystemFolderFacts;

// The settings sheet's window: "Quillon" with the tabs "Folders", "Network Connection Settings"
// and "Other", the banner that opens the online manual, OK and Cancel. Built on each show and
// destroyed on each close; a page's widget is made the first time its tab shows.
class QtSettingsSheet : public QObject, public IZovSettingsWindow, private IZovSettingsSheetView {
  Q_OBJECT

 public:
  // Makes the network page's widget inside the given parent.
  using PageFactory = std::function<QWidget*(QWidget*)>;
  // Runs the connection history modally over the given parent.
  using HistoryRunner = std::function<void(QWidget*)>;
  // What a button of the window does to the sheet.
  using SheetAction = void (CPropSheetSettings::*)();

  // networkPage: not owned, null for a placeholder; facts: not owned, null for this system's.
  explicit QtSettingsSheet(IZovTrayCore& core, PageFactory makeNetworkPage = {},
                           IZovSettingsPage* networkPage = nullptr, HistoryRunner showHistory = {},
                           IZovFolderFacts* facts = nullptr);
  ~QtSettingsSheet() override;

  bool HasWindow() override { return sheet_->HasWindow(); }
  void Show(std::int32_t page) override { sheet_->Show(page); }
  void Activate() override { sheet_->Activate(); }
  void Refresh() override { sheet_->Refresh(); }

  CPropSheetSettings& GetSheet() { return *sheet_; }
  // The window while it exists.
  QDialog* GetWindowWidget() const { return window_; }
  QTabWidget* GetTabs() const { return tabs_; }

 private:
  void CreateSheetWindow(std::int32_t page) override;
  void DestroySheetWindow() override;
  void SelectPage(std::int32_t page) override;
  void ActivateSheetWindow() override;
  void RefreshPages() override;
  void PostClose(std::function<void()> closed) override;
  ZovWindow GetSheetWindow() override { return window_.data(); }

  // Runs a button's action on the sheet, after the boxes open over the window have ended.
  void ActWhenBoxesEnd(SheetAction action);
  void EnsurePage(int index);
  void UpdateEnableStates();
  void OpenManual();

  IZovTrayCore& core_;
  PageFactory makeNetworkPage_;
  std::unique_ptr<ZovSystemFolderFacts> systemFacts_;
  std::unique_ptr<CPropSheetSettings> sheet_;
  QPointer<QDialog> window_;
  // Closed windows that wait for their deletion.
  std::vector<QPointer<QDialog>> closingWindows_;
  QTabWidget* tabs_ = nullptr;
  QTimer* idleUpdate_ = nullptr;
  std::array<QWidget*, kZovSettingsPageCount> containers_{};
  QPointer<QtFolderPageWidget> folderWidget_;
  QPointer<QtOtherPageWidget> otherWidget_;
};

// The banner's artwork (image 178).
QPixmap ZovSettingsBannerImage();
