#pragma once

#include "DownloaderUi.h"
#include "ProgressDlg.h"

// Message boxes as Qt message boxes; called on the UI thread.
class QtDownloaderUi : public IDownloaderUi {
 public:
  int ShowMessageBox(const DownloaderMessageBoxRequest& request) override;
};

// A sleep and idle inhibitor from logind while held.
class LogindKeepAwake : public IKeepAwake {
 public:
  LogindKeepAwake();
  ~LogindKeepAwake() override;
  bool Acquire() override;
  void Release() override;

 private:
  struct Lock;
  Lock* m_lock = nullptr;
};
