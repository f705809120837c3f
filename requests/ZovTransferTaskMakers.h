#pragma once

#include <cstdint>
#include <vector>

#include "XpSharedPtr.h"
#include "ZovTask.h"

// Makers of the object-transfer tasks for the console-event dispatch; the parameters are the
// event's, request id first, counts already checked by the dispatch.
XpSharedPtr<IZovTask> ZovMakeSendObjectTask(std::uint16_t code, const std::vector<std::uint32_t>& parameters);
XpSharedPtr<IZovTask> ZovMakeResumeSendObjectTask(std::uint16_t code, const std::vector<std::uint32_t>& parameters);
XpSharedPtr<IZovTask> ZovMakeSendPartOfObjectTask(std::uint16_t code, const std::vector<std::uint32_t>& parameters);
XpSharedPtr<IZovTask> ZovMakeGetPartOfObjectTask(std::uint16_t code, const std::vector<std::uint32_t>& parameters);
XpSharedPtr<IZovTask> ZovMakeOperateObjectTask(std::uint16_t code, const std::vector<std::uint32_t>& parameters);
XpSharedPtr<IZovTask> ZovMakeSendStorageSizeTask(std::uint16_t code, const std::vector<std::uint32_t>& parameters);
XpSharedPtr<IZovTask> ZovMakeHttpObjectPropTask(std::uint16_t code, const std::vector<std::uint32_t>& parameters);
XpSharedPtr<IZovTask> ZovMakeHttpObjectTask(std::uint16_t code, const std::vector<std::uint32_t>& parameters);
XpSharedPtr<IZovTask> ZovMakeObjectThumbTask(std::uint16_t code, const std::vector<std::uint32_t>& parameters);
