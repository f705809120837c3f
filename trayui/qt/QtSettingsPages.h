#pragma once

#include <QWidget>
#include <array>

#include "CPropPageFolder.h"
#include "CPropPageOther.h"
#include "QtFolderBrowser.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTextEdit;

// The "Folders" page: a row (label, read-only path field, Browse...) per content type, and the
// saved-data notice with its folder link. Controls are named "control<id>".
class QtFolderPageWidget : public QWidget, public IZovFolderPageView {
  Q_OBJECT

 public:
  QtFolderPageWidget(CPropPageFolder& page, QWidget* parent);
  ~QtFolderPageWidget() override;

  void Update() override;
  ZovWindow GetWindow() override { return static_cast<QWidget*>(this); }
  IZovFolderBrowser& GetFolderBrowser() override { return browser_; }
  void OpenFolder(const XpString& path) override;
  void UpdateEnableStates();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ShowNotice();

  CPropPageFolder& page_;
  QtFolderBrowser browser_;
  std::array<QLineEdit*, kZovFolderRowCount> edits_{};
  std::array<QPushButton*, kZovFolderRowCount> buttons_{};
  QGroupBox* noticeFrame_;
  QTextEdit* notice_;
  ZovSavedDataNotice shownNotice_;
};

// The "Other" page: "Rebuild Database" and "Connection History".
class QtOtherPageWidget : public QWidget, public IZovOtherPageView {
  Q_OBJECT

 public:
  QtOtherPageWidget(CPropPageOther& page, QWidget* parent);
  ~QtOtherPageWidget() override;

  void Update() override;

 private:
  CPropPageOther& page_;
  QPushButton* rebuild_;
};
