/*
 * Turns the parameter list of a console event into a task object of the matching class. Each maker
 * widens the 16-bit event code to 32 bits, picks its parameters by position and passes them to one
 * shared template that allocates the task.
 */
#include "ZovTransferTaskMakers.h"

#include "ZovDownloadTasks.h"
#include "ZovObjectOperationTasks.h"
#include "ZovPartOfObjectTasks.h"
#include "ZovSendObjectTasks.h"
#include "ZovThumbnailTasks.h"

namespace {

// The arguments are deduced by value, so the task constructor gets copies and no reference into
// the caller's vector. The new task is owned by the returned pointer from the start.
template <typename Task, typename... Args>
XpSharedPtr<IZovTask> Make(Args... args) {
  return XpSharedPtr<IZovTask>(new Task(args...));
}

}  // namespace

// Indexing does no bounds check, so the list must hold at least three values here.
XpSharedPtr<IZovTask> ZovMakeSendObjectTask(std::uint16_t code, const std::vector<std::uint32_t>& p) {
  return Make<ZovTaskEventSendObject>(std::uint32_t{code}, p[0], p[1], p[2]);
}

XpSharedPtr<IZovTask> ZovMakeResumeSendObjectTask(std::uint16_t code, const std::vector<std::uint32_t>& p) {
  return Make<ZovTaskEventResumeSendObject>(std::uint32_t{code}, p[0], p[1], p[2]);
}

XpSharedPtr<IZovTask> ZovMakeSendPartOfObjectTask(std::uint16_t code, const std::vector<std::uint32_t>& p) {
  return Make<ZovTaskEventSendPartOfObject>(std::uint32_t{code}, p[0]);
}

XpSharedPtr<IZovTask> ZovMakeGetPartOfObjectTask(std::uint16_t code, const std::vector<std::uint32_t>& p) {
  return Make<ZovTaskEventGetPartOfObject>(std::uint32_t{code}, p[0]);
}

XpSharedPtr<IZovTask> ZovMakeOperateObjectTask(std::uint16_t code, const std::vector<std::uint32_t>& p) {
  return Make<ZovTaskEventOperateObject>(std::uint32_t{code}, p[0]);
}

XpSharedPtr<IZovTask> ZovMakeSendStorageSizeTask(std::uint16_t code, const std::vector<std::uint32_t>& p) {
  return Make<ZovTaskEventSendStorageSize>(std::uint32_t{code}, p[0], p[1]);
}

XpSharedPtr<IZovTask> ZovMakeHttpObjectPropTask(std::uint16_t code, const std::vector<std::uint32_t>& p) {
  return Make<ZovTaskEventSendHttpObjectPropFromURL>(std::uint32_t{code}, p[0]);
}

XpSharedPtr<IZovTask> ZovMakeHttpObjectTask(std::uint16_t code, const std::vector<std::uint32_t>& p) {
  return Make<ZovTaskEventSendHttpObjectFromURL>(std::uint32_t{code}, p[0]);
}

// After the request id come the object's handle and the kind of picture, in the constructor's
// order.
XpSharedPtr<IZovTask> ZovMakeObjectThumbTask(std::uint16_t code, const std::vector<std::uint32_t>& p) {
  return Make<ZovTaskEventSendObjectThumb>(std::uint32_t{code}, p[0], p[1], p[2]);
}
