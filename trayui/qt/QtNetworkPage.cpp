/*
 * Builds the network page of the settings sheet and the confirmation it runs before a console is
 * removed. The widget makes and binds its controls, then attaches itself to the page logic as its
 * view. From then on user signals go to the logic, and the logic works on the check box and the
 * list through the view's overrides. A list row carries its device id as hidden item data, so the
 * logic can address rows by index and read the id back.
 */
#include "QtNetworkPage.h"

#include <QCheckBox>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "CPropPageWLAN.h"
#include "QtDialogView.h"
#include "QtModalBox.h"

namespace {

// The device id is kept under this role on column 0, where the list stores it without displaying
// it.
constexpr int kIdRole = Qt::UserRole;

// The confirmation before a registered console is deleted.
class QtUnregistConfirm : public QtDialogView<QDialog, IZovDialogView> {
 public:
  QtUnregistConfirm(QWidget* parent, CDlgUnregistConfirm& logic) : QtDialogView(parent) {
    ZovNameWindow(this, QStringLiteral("CDlgUnregistConfirm"));
    auto* layout = new QGridLayout(this);
    layout->addWidget(Bind(CDlgUnregistConfirm::kControlHeading, new QLabel(this)), 0, 0, 1, 2);
    layout->addWidget(Bind(CDlgUnregistConfirm::kControlDeviceLabel, new QLabel(this)), 1, 0);
    layout->addWidget(Bind(CDlgUnregistConfirm::kControlDevice, new QLabel(this)), 1, 1);
    layout->addWidget(Bind(CDlgUnregistConfirm::kControlMacLabel, new QLabel(this)), 2, 0);
    layout->addWidget(Bind(CDlgUnregistConfirm::kControlMac, new QLabel(this)), 2, 1);
    layout->setColumnStretch(1, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* ok = Bind(kControlOk, new QPushButton(this));
    auto* cancel = Bind(kControlCancel, new QPushButton(this));
    ok->setDefault(true);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons, 3, 0, 1, 2);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Comes last because the logic is handed the finished dialog: a control has to be made and
    // bound before the logic can reach it by its id.
    logic.OnInitDialog(*this);
  }
};

class QtNetworkPage : public QtDialogView<QWidget, IZovNetworkPageView> {
 public:
  // The page logic is held by reference and is called again from the destructor, so it must
  // outlive this widget.
  QtNetworkPage(QWidget* parent, CPropPageWLAN& page) : QtDialogView(parent), page_(page) {
    ZovNameWindow(this, QStringLiteral("CPropPageWLAN"));
    auto* layout = new QVBoxLayout(this);
    switch_ = Bind(CPropPageWLAN::kControlSwitch, new QCheckBox(this));
    layout->addWidget(switch_);
    auto* description = Bind(CPropPageWLAN::kControlDescription, new QLabel(this));
    description->setWordWrap(true);
    description->setTextFormat(Qt::PlainText);
    layout->addWidget(description);
    layout->addWidget(Bind(CPropPageWLAN::kControlListLabel, new QLabel(this)));
    list_ = Bind(CPropPageWLAN::kControlList, new QTreeWidget(this));
    list_->setColumnCount(2);
    list_->setRootIsDecorated(false);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setAllColumnsShowFocus(true);
    // Otherwise the last column would stretch to fill the list and the second width given to
    // SetColumns() would not hold.
    list_->header()->setStretchLastSection(false);
    list_->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    layout->addWidget(list_, 1);
    auto* remove = Bind(CPropPageWLAN::kControlDelete, new QPushButton(this));
    layout->addWidget(remove, 0, Qt::AlignRight);
    // Whatever changed the box (a click, the keyboard, a screen reader's Toggle), the page follows
    // it; the page's own changes are made with the signal held back.
    connect(switch_, &QCheckBox::toggled, this, [this](bool checked) { page_.OnSwitchClicked(checked); });
    connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] { page_.UpdateDialogControls(); });
    connect(remove, &QPushButton::clicked, this, [this] { page_.OnDeleteClicked(); });
    // Attached after the controls and connections exist, so the logic may call the view straight
    // away.
    page_.AttachView(this);
  }
  // The child controls are still alive here, since QWidget's own destructor deletes them after
  // this body has run.
  ~QtNetworkPage() override { page_.DetachView(this); }

  void SetCheck(bool checked) override {
    // Without the blocker, setting the box would come back to the page as OnSwitchClicked().
    const QSignalBlocker quiet(switch_);
    switch_->setChecked(checked);
  }
  void SetColumns(const XpString& first, std::int32_t firstWidth, const XpString& second,
                  std::int32_t secondWidth) override {
    list_->setHeaderLabels({ZovToQt(first), ZovToQt(second)});
    list_->setColumnWidth(0, firstWidth);
    list_->setColumnWidth(1, secondWidth);
  }
  void DeleteAllRows() override { list_->clear(); }
  bool AddRow(const XpString& label, const XpString& mac, const XpString& deviceId) override {
    auto* item = new QTreeWidgetItem(list_, QStringList{ZovToQt(label), ZovToQt(mac)});
    // The length is passed along, so the conversion does not depend on a terminating zero.
    item->setData(0, kIdRole, QString::fromUtf16(deviceId.View().data(), deviceId.GetLength()));
    return true;
  }
  std::int32_t GetRowCount() override { return list_->topLevelItemCount(); }
  XpString GetRowDeviceId(std::int32_t row) override {
    // An index outside the list gives a null item, which is answered with an empty id.
    const QTreeWidgetItem* item = list_->topLevelItem(row);
    return item ? ZovFromQt(item->data(0, kIdRole).toString()) : XpString();
  }
  bool IsRowSelected(std::int32_t row) override {
    const QTreeWidgetItem* item = list_->topLevelItem(row);
    return item && item->isSelected();
  }
  // Taking the item out hands its ownership to this call, so it is deleted here; a row outside the
  // list yields null, and nothing happens. The rows below move up: after row 1 of three is
  // deleted, the former row 2 is row 1.
  void DeleteRow(std::int32_t row) override { delete list_->takeTopLevelItem(row); }
  // Blocks until the question is answered. The page is the dialog's parent, so the box stands over
  // the sheet and a closing sheet waits for it. A box that was ended from outside counts as
  // IDCANCEL.
  int RunUnregisterConfirm(const ZovMtpDeviceInfo& device) override {
    CDlgUnregistConfirm logic(device);
    QtModalBox<QtUnregistConfirm> dialog(this, logic);
    return dialog.Exec() == QDialog::Accepted ? IDOK : IDCANCEL;
  }
  ZovWindow GetSheetWindow() override { return window(); }

 private:
  CPropPageWLAN& page_;
  QCheckBox* switch_ = nullptr;
  QTreeWidget* list_ = nullptr;
};

}  // namespace

// The parent owns the widget, and deleting it detaches the page.
QWidget* MakeQtNetworkPageWidget(QWidget* parent, CPropPageWLAN& page) { return new QtNetworkPage(parent, page); }
