#pragma once

#include <cstdint>

#include "XpString.h"

class ZovConfiguration;

// One page of the settings sheet, toolkit-free; the sheet calls it on the user-interface thread.
// A page counts only in an opening of the sheet in which it was shown: the sheet validates,
// commits and resets only such pages.
class IZovSettingsPage {
 public:
  virtual ~IZovSettingsPage() = default;

  // The tab's text.
  virtual XpString Title() const = 0;
  // The page's window was made for this opening of the sheet (first time the page is shown).
  virtual void OnInitialize() = 0;
  // The apply notification and the sibling query: false when the page refuses (it has shown its
  // own message); the sheet goes on with the other pages.
  virtual bool ValidateChanges() = 0;
  // Writes what the page validated into the configuration (not yet committed to the registry).
  virtual void Commit(ZovConfiguration& configuration) = 0;
  // Cancel: drop what is pending.
  virtual void OnReset() {}
  // The sheet's window is going; the page's window goes with it.
  virtual void OnWindowDestroyed() {}
};

// The settings sheet's window as the tray's dialogs reach it (pages 0 folders, 1 network, 2 other).
class IZovSettingsWindow {
 public:
  virtual ~IZovSettingsWindow() = default;

  virtual bool HasWindow() = 0;
  // Creates the window when there is none, selects the page and activates the window.
  virtual void Show(std::int32_t page) = 0;
  virtual void Activate() = 0;
  virtual void Refresh() = 0;
};
