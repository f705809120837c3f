#include "ZovUsageReport.h"

XpResult ZovStartUsageReportIfDue(ZovUsageReportSlot&) { return XP_S_OK; }

void ZovCancelUsageReport() {}
