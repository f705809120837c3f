/*
 * Lets the user pick a folder from a tree and hands its path back to the chooser's caller. Each
 * change of the current folder goes through OnSelectionChanged, which asks the chooser whether OK
 * may be pressed and refreshes the path field where there is one. OK leaves its result in chosen_
 * before the dialog is accepted, and Browse reads it only after that, so a cancelled dialog leaves
 * the caller's path unchanged. The chooser is held by reference and must outlive the dialog.
 */
#include "QtFolderBrowser.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "QtModalBox.h"
#include "ZovQtText.h"
#include "ZovTrayStrings.h"

namespace {

constexpr std::int32_t IDS_CANNOT_USE_FOLDER = 9033;
// The shell's own label of the button; the string tables have none. Another language takes Qt's
// own words for it (its file dialog's), where Qt's translations have them.
constexpr char kNewFolderButton[] = "Make New Folder";
constexpr char kNewFolderName[] = "New Folder";

// translate returns its source text when it finds no translation, so an equal result is taken as
// none. An untranslated "Create New Folder" thus becomes "Make New Folder".
QString QtWords(const char* qtSource, const char* english) {
  const QString translated = QCoreApplication::translate("QFileDialog", qtSource);
  return translated != QLatin1String(qtSource) ? translated : QString::fromLatin1(english);
}

}  // namespace

QtFolderBrowserDialog::QtFolderBrowserDialog(DlgSelectFolder& chooser, QWidget* parent)
    : QDialog(parent), chooser_(chooser) {
  setWindowTitle(ZovToQString(chooser.caption.IsEmpty() ? ZovLoadString(IDS_APP_NAME) : chooser.caption));
  auto* layout = new QVBoxLayout(this);
  auto* instruction = new QLabel(ZovToQString(chooser.instruction), this);
  instruction->setObjectName(QStringLiteral("instruction"));
  instruction->setWordWrap(true);
  layout->addWidget(instruction);

  model_ = new QFileSystemModel(this);
  model_->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
  // A file system model is read-only by default, and then the name of a new folder could not be
  // edited in the tree.
  model_->setReadOnly(false);
  model_->setRootPath(QStringLiteral("/"));
  tree_ = new QTreeView(this);
  tree_->setObjectName(QStringLiteral("folders"));
  tree_->setModel(model_);
  for (int column = 1; column < model_->columnCount(); ++column) tree_->hideColumn(column);
  tree_->header()->hide();
  // The edit key starts a rename, a double click does not.
  tree_->setEditTriggers(QAbstractItemView::EditKeyPressed);
  layout->addWidget(tree_, 1);

  if (chooser.debugMode) {
    pathField_ = new QLineEdit(this);
    pathField_->setObjectName(QStringLiteral("path"));
    layout->addWidget(pathField_);
  }

  auto* buttons = new QHBoxLayout;
  if (chooser.showNewFolderButton) {
    auto* newFolder = new QPushButton(QtWords("Create New Folder", kNewFolderButton), this);
    newFolder->setObjectName(QStringLiteral("newFolder"));
    connect(newFolder, &QPushButton::clicked, this, &QtFolderBrowserDialog::OnNewFolder);
    buttons->addWidget(newFolder);
  }
  buttons->addStretch(1);
  ok_ = new QPushButton(ZovToQString(chooser.okText.IsEmpty() ? ZovLoadString(IDS_BUTTON_OK) : chooser.okText), this);
  ok_->setObjectName(QStringLiteral("ok"));
  ok_->setDefault(true);
  ok_->setEnabled(false);
  auto* cancel = new QPushButton(ZovToQString(ZovLoadString(IDS_BUTTON_CANCEL)), this);
  cancel->setObjectName(QStringLiteral("cancel"));
  buttons->addWidget(ok_);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  connect(ok_, &QPushButton::clicked, this, &QtFolderBrowserDialog::OnAccept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  // setModel gives the view a new selection model, so this has to come after it.
  connect(tree_->selectionModel(), &QItemSelectionModel::currentChanged, this,
          &QtFolderBrowserDialog::OnSelectionChanged);
  resize(420, 480);
  // The tree fills in as folders are read: keep the selected folder in view meanwhile.
  connect(model_, &QFileSystemModel::directoryLoaded, this, [this] {
    if (tree_->currentIndex().isValid()) tree_->scrollTo(tree_->currentIndex());
  });

  // Last, because SelectFolder ends in OnSelectionChanged, which uses ok_ and pathField_.
  if (!chooser.initialPath.IsEmpty()) SelectFolder(ZovToQString(chooser.initialPath));
}

void QtFolderBrowserDialog::SelectFolder(const QString& path) {
  const QModelIndex index = model_->index(path);
  // A path the model cannot find leaves the selection as it was.
  if (!index.isValid()) return;
  tree_->setCurrentIndex(index);
  tree_->scrollTo(index);
  tree_->expand(index);
  OnSelectionChanged();
}

QString QtFolderBrowserDialog::CurrentPath() const {
  const QModelIndex index = tree_->currentIndex();
  return index.isValid() ? model_->filePath(index) : QString();
}

void QtFolderBrowserDialog::OnSelectionChanged() {
  const QString path = CurrentPath();
  ok_->setEnabled(!path.isEmpty() && chooser_.IsFolderAcceptable(ZovFromQString(path)));
  if (pathField_) pathField_->setText(path);
}

void QtFolderBrowserDialog::OnAccept() {
  const QString selected = CurrentPath();
  // A typed path counts only when it differs from the selected one: with /home selected and /tmp
  // typed, /tmp is taken; with the field emptied, /home is.
  if (pathField_ && !pathField_->text().isEmpty() && pathField_->text() != selected) {
    const XpString typed = ZovFromQString(pathField_->text());
    if (!chooser_.GetFacts().IsExistingDirectory(typed)) {
      ZovMessageBox(this, ZovLoadString(IDS_CANNOT_USE_FOLDER), ZovLoadString(IDS_APP_NAME), MB_OK | MB_ICONWARNING);
      return;
    }
    chosen_ = typed;
    accept();
    return;
  }
  chosen_ = ZovFromQString(selected);
  accept();
}

void QtFolderBrowserDialog::OnNewFolder() {
  QModelIndex parent = tree_->currentIndex();
  if (!parent.isValid()) return;
  const QDir folder(model_->filePath(parent));
  const QString base = QtWords("New Folder", kNewFolderName);
  QString name = base;
  // With "New Folder" and "New Folder (2)" present, the name becomes "New Folder (3)". The search
  // ends at 999; if that is taken too, mkdir fails and the selection stays.
  for (int number = 2; folder.exists(name) && number < 1000; ++number)
    name = QStringLiteral("%1 (%2)").arg(base).arg(number);
  const QModelIndex created = model_->mkdir(parent, name);
  if (!created.isValid()) return;
  tree_->expand(parent);
  tree_->setCurrentIndex(created);
  // Opens the name for editing in place; the folder already exists under the proposed name, so
  // leaving the editor without a change keeps it.
  tree_->edit(created);
}

bool QtFolderBrowser::Browse(DlgSelectFolder& chooser, XpString& path) {
  QtModalBox<QtFolderBrowserDialog> dialog(chooser, static_cast<QWidget*>(chooser.GetOwnerWindow()));
  if (dialog.Exec() != QDialog::Accepted) return false;
  path = dialog->ChosenPath();
  return true;
}
