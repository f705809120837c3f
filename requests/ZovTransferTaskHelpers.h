#pragma once

#include <cstdint>

#include "IZofDBElement.h"
#include "IZovMtpDevice.h"
#include "XpSharedPtr.h"
#include "ZovTask.h"

// Looks an object up for a request task (with its keep-alive): no object answers 0xA003 with
// 0xE201, a failed look-up its mapped code.
XpResult ZovLookUpTaskElement(ZovTaskEvent& task, std::uint32_t handle, XpSharedPtr<IZofDBElement>& element);

// Sends a PC-to-console data phase with the request id as the only parameter; a failure sets the
// mapped response code.
XpResult ZovSendTaskData(ZovTaskEvent& task, std::uint32_t operationCode, IZovStreamReader& reader);
