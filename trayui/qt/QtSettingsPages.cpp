/*
 * Provides the widgets of the "Folders" and "Other" pages. Both build their controls, register as
 * the view of their page logic and then pull what they show from it in Update(), while button
 * clicks go straight to the logic. The folder page also shows a notice with a link in it; mouse
 * events on that text are filtered and passed on, and the logic decides when a press and release
 * make a click. Both destructors detach from the logic, which must therefore outlive the widgets.
 */
#include "QtSettingsPages.h"

#include <QDesktopServices>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyleHints>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>

#include "ZovQtText.h"
#include "ZovTrayStrings.h"

namespace {

constexpr std::int32_t IDS_FOLDER_PAGE_DESCRIPTION = 9034;
constexpr std::int32_t IDS_BROWSE = 9065;
constexpr std::int32_t IDS_CONNECTION_HISTORY = 9015;
constexpr std::int32_t IDS_REBUILD_DATABASE = 9076;

// The control ids of each row: label, path field, Browse button.
struct RowControls {
  int label;
  int edit;
  int button;
};
// Indexed by folder row, in the same order as ZovFolderRowLabel() and GetFolderText(). The ids do
// not ascend: row 1 uses 1240 to 1242 and row 2 uses 1230 to 1232.
constexpr RowControls kRowControls[kZovFolderRowCount] = {
    {1220, 1221, 1222}, {1240, 1241, 1242}, {1230, 1231, 1232}, {1250, 1251, 1252}};

QString ControlName(int id) { return QStringLiteral("control%1").arg(id); }

QString Text(std::int32_t id) { return ZovToQString(ZovLoadString(id)); }

}  // namespace

QtFolderPageWidget::QtFolderPageWidget(CPropPageFolder& page, QWidget* parent) : QWidget(parent), page_(page) {
  auto* layout = new QVBoxLayout(this);
  auto* description = new QLabel(Text(IDS_FOLDER_PAGE_DESCRIPTION), this);
  description->setObjectName(ControlName(1202));
  description->setWordWrap(true);
  layout->addWidget(description);

  auto* rows = new QGridLayout;
  for (int row = 0; row < kZovFolderRowCount; ++row) {
    auto* label = new QLabel(Text(ZovFolderRowLabel(row)), this);
    label->setObjectName(ControlName(kRowControls[row].label));
    auto* edit = new QLineEdit(this);
    edit->setObjectName(ControlName(kRowControls[row].edit));
    edit->setReadOnly(true);
    edit->setMinimumWidth(280);
    auto* button = new QPushButton(Text(IDS_BROWSE), this);
    button->setObjectName(ControlName(kRowControls[row].button));
    // The row is captured by value, so a button keeps its own index after the loop has moved on.
    connect(button, &QPushButton::clicked, this, [this, row] { page_.Browse(row); });
    rows->addWidget(label, row * 2, 0, 1, 2);
    rows->addWidget(edit, row * 2 + 1, 0);
    rows->addWidget(button, row * 2 + 1, 1);
    edits_[row] = edit;
    buttons_[row] = button;
  }
  layout->addLayout(rows);

  noticeFrame_ = new QGroupBox(this);
  noticeFrame_->setObjectName(ControlName(1254));
  auto* frameLayout = new QVBoxLayout(noticeFrame_);
  notice_ = new QTextEdit(noticeFrame_);
  notice_->setObjectName(ControlName(1253));
  notice_->setReadOnly(true);
  notice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // A QTextEdit receives its mouse events on the viewport, so the filter has to sit there and not
  // on the edit itself.
  notice_->viewport()->installEventFilter(this);
  // Without tracking, moves would arrive only while a button is held and the cursor could not
  // change on hover.
  notice_->viewport()->setMouseTracking(true);
  frameLayout->addWidget(notice_);
  layout->addWidget(noticeFrame_, 1);
  layout->addStretch(0);
  // Registered once the fields, buttons and notice exist, because Update() touches all of them.
  page_.SetView(this);
  if (!buttons_[ZOV_ROW_PHOTO]->hasFocus()) buttons_[ZOV_ROW_PHOTO]->setFocus();
}

QtFolderPageWidget::~QtFolderPageWidget() { page_.DetachView(this); }

void QtFolderPageWidget::Update() {
  for (int row = 0; row < kZovFolderRowCount; ++row) edits_[row]->setText(ZovToQString(page_.GetFolderText(row)));
  UpdateEnableStates();
  ShowNotice();
}

void QtFolderPageWidget::UpdateEnableStates() {
  const bool enabled = page_.CanBrowse();
  for (QPushButton* button : buttons_) button->setEnabled(enabled);
}

// The notice text holds the folder path as a range, which becomes the link. With the text "Saved
// in /a/b.", linkStart 9 and linkLength 4, the cursor is set to 9 and extended to 13, which
// selects "/a/b". The range must lie inside the text.
void QtFolderPageWidget::ShowNotice() {
  shownNotice_ = page_.GetSavedDataNotice();
  noticeFrame_->setVisible(shownNotice_.visible);
  if (!shownNotice_.visible) {
    notice_->clear();
    return;
  }
  notice_->setPlainText(ZovToQString(shownNotice_.text));
  QTextCursor cursor(notice_->document());
  cursor.setPosition(shownNotice_.linkStart);
  cursor.setPosition(shownNotice_.linkStart + shownNotice_.linkLength, QTextCursor::KeepAnchor);
  QTextCharFormat link;
  link.setAnchor(true);
  // The link's target is its own visible text, so anchorAt() later gives back the path to open.
  link.setAnchorHref(ZovToQString(shownNotice_.text.Mid(shownNotice_.linkStart, shownNotice_.linkLength)));
  link.setFontUnderline(true);
  link.setForeground(palette().brush(QPalette::Link));
  cursor.mergeCharFormat(link);
  QTextCursor start(notice_->document());
  notice_->setTextCursor(start);
}

// Watches the mouse over the notice and returns false throughout, so the text edit still handles
// the events and selecting text keeps working.
bool QtFolderPageWidget::eventFilter(QObject* watched, QEvent* event) {
  if (watched != notice_->viewport()) return QWidget::eventFilter(watched, event);
  auto* mouse = dynamic_cast<QMouseEvent*>(event);
  if (!mouse) return false;
  // The link is looked up in viewport coordinates, while the page gets screen coordinates for its
  // press and move.
  const QString anchor = notice_->anchorAt(mouse->position().toPoint());
  const QPoint global = mouse->globalPosition().toPoint();
  switch (event->type()) {
    case QEvent::MouseButtonPress:
      if (mouse->button() == Qt::LeftButton && !anchor.isEmpty()) page_.OnLinkPress(global.x(), global.y());
      break;
    case QEvent::MouseMove: {
      notice_->viewport()->setCursor(anchor.isEmpty() ? Qt::IBeamCursor : Qt::PointingHandCursor);
      const int tolerance = QGuiApplication::styleHints()->mouseDoubleClickDistance();
      page_.OnLinkMove(global.x(), global.y(), tolerance, tolerance);
      break;
    }
    case QEvent::MouseButtonRelease:
      // Reported for a release over a link, wherever the press was; matching the two is left to
      // the page.
      if (mouse->button() == Qt::LeftButton && !anchor.isEmpty()) page_.OnLinkRelease(ZovFromQString(anchor));
      break;
    default: break;
  }
  return false;
}

void QtFolderPageWidget::OpenFolder(const XpString& path) {
  // fromLocalFile() keeps characters such as "#" and "%" in a folder name from being read as URL
  // syntax.
  QDesktopServices::openUrl(QUrl::fromLocalFile(ZovToQString(path)));
}

QtOtherPageWidget::QtOtherPageWidget(CPropPageOther& page, QWidget* parent) : QWidget(parent), page_(page) {
  auto* layout = new QVBoxLayout(this);
  rebuild_ = new QPushButton(Text(IDS_REBUILD_DATABASE), this);
  rebuild_->setObjectName(ControlName(1271));
  auto* history = new QPushButton(Text(IDS_CONNECTION_HISTORY), this);
  history->setObjectName(ControlName(1272));
  for (QPushButton* button : {rebuild_, history}) {
    auto* line = new QHBoxLayout;
    line->addWidget(button);
    line->addStretch(1);
    layout->addLayout(line);
  }
  layout->addStretch(1);
  connect(rebuild_, &QPushButton::clicked, this, [this] { page_.Rebuild(); });
  connect(history, &QPushButton::clicked, this, [this] { page_.ShowHistory(); });
  page_.SetView(this);
}

QtOtherPageWidget::~QtOtherPageWidget() { page_.DetachView(this); }

// Rebuild is the one control here that depends on state; the history button stays enabled.
void QtOtherPageWidget::Update() { rebuild_->setEnabled(page_.CanRebuild()); }
