#pragma once

#include <QDialog>

#include "DlgSelectFolder.h"

class QFileSystemModel;
class QLineEdit;
class QPushButton;
class QTreeView;

// The folder browser: the folder tree of the whole file system, folders only, a new-folder
// button, OK enabled exactly for folders the chooser accepts; in debug mode a path field, where
// a path that is not a folder shows 9033 and keeps the browser open.
class QtFolderBrowserDialog : public QDialog {
  Q_OBJECT

 public:
  QtFolderBrowserDialog(DlgSelectFolder& chooser, QWidget* parent);

  XpString ChosenPath() const { return chosen_; }
  // Selects a folder as a click in the tree would.
  void SelectFolder(const QString& path);

 private:
  void OnSelectionChanged();
  void OnAccept();
  void OnNewFolder();
  QString CurrentPath() const;

  DlgSelectFolder& chooser_;
  QFileSystemModel* model_;
  QTreeView* tree_;
  QLineEdit* pathField_ = nullptr;
  QPushButton* ok_;
  XpString chosen_;
};

// The browser as the chooser runs it.
class QtFolderBrowser : public IZovFolderBrowser {
 public:
  bool Browse(DlgSelectFolder& chooser, XpString& path) override;
};
