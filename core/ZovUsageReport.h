#pragma once

#include "XpResult.h"
#include "ZovUsageCounters.h"

// Starts a usage report on a thread of its own when one is due and an endpoint is configured;
// a report thread still held in the slot is joined first. 0x8200 when no thread can be made.
XpResult ZovStartUsageReportIfDue(ZovUsageReportSlot& slot);
// Cancels the transfer of a running report, so that joining its thread does not wait for a
// silent server.
void ZovCancelUsageReport();
