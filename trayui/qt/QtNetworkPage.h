#pragma once

class CPropPageWLAN;
class QWidget;

// The network page's widget for one opening of the settings sheet, bound to the page logic until
// it is destroyed (which the page takes as its window going). The sheet calls the logic's
// OnInitialize once the widget exists.
QWidget* MakeQtNetworkPageWidget(QWidget* parent, CPropPageWLAN& page);
