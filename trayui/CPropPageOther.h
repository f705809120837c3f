#pragma once

#include <functional>

#include "IZovSettingsPage.h"
#include "IZovTrayCore.h"
#include "ZovTrayUtility.h"

class CPropSheetSettings;

// What the other page needs of its widget.
class IZovOtherPageView {
 public:
  virtual ~IZovOtherPageView() = default;
  virtual void Update() = 0;
};

// The "Other" page: rebuild the database, connection history. It holds no state of its own.
class CPropPageOther : public IZovSettingsPage {
 public:
  // showHistory runs the connection history modally over the given parent.
  CPropPageOther(IZovTrayCore& core, CPropSheetSettings& sheet, std::function<void(ZovWindow)> showHistory);

  void SetView(IZovOtherPageView* view) { view_ = view; }
  // A widget that goes lets go of the page unless another has taken it since.
  void DetachView(IZovOtherPageView* view) {
    if (view_ == view) view_ = nullptr;
  }

  XpString Title() const override;
  void OnInitialize() override;
  bool ValidateChanges() override { return true; }
  void Commit(ZovConfiguration&) override {}
  void OnWindowDestroyed() override { view_ = nullptr; }

  bool CanRebuild();
  void Rebuild();
  void ShowHistory();

 private:
  IZovTrayCore& core_;
  CPropSheetSettings& sheet_;
  std::function<void(ZovWindow)> showHistory_;
  IZovOtherPageView* view_ = nullptr;
};
