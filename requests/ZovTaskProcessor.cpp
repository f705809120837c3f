/*
 * Turns console events into tasks and runs the queued tasks one at a time on a single worker
 * thread. An event code is looked up in the dispatch tables and its parameter count checked; it
 * then yields a task for the queue, or acts at once on an earlier request to cancel or pause it.
 * queueLock_ guards the queue, the current task and the worker state, callbackLock_ the listeners.
 * wake_ rouses the worker and idle_ releases those waiting for the work to end. Start has to come
 * first, because EnqueueTask refuses tasks while no worker runs.
 */
#include "ZovTaskProcessor.h"

#include <algorithm>

#include "XpTempLog.h"
#include "XpThread.h"
#include "ZovAccountTasks.h"
#include "ZovBrowseTasks.h"
#include "ZovCommand.h"
#include "ZovConnectionTasks.h"
#include "ZovCopyConfirmationTask.h"
#include "ZovInformationTasks.h"
#include "ZovSearchTasks.h"
#include "ZovTaskEventGetTreatObject.h"
#include "ZovTransferTaskMakers.h"

namespace {

// The makers index parameters without looking at its size. OnMtpEvent has compared the count with
// the row by then, so the minParameters of a row must cover every index its maker reads.
XpSharedPtr<IZovTask> MakeTerminate(std::uint16_t code, const std::vector<std::uint32_t>& parameters) {
  return XpSharedPtr<IZovTask>(new ZovTaskEventTerminate(code, parameters[0]));
}

// The search, account, copy-confirmation and receive requests.
template <typename Task>
XpSharedPtr<IZovTask> MakeWithServices(std::uint16_t code, const std::vector<std::uint32_t>& parameters) {
  return XpSharedPtr<IZovTask>(new Task(code, parameters[0], ZovGetRequestCoreServices()));
}
// Reads parameters[1] as well, which its row 0xC112 allows by accepting exactly two parameters.
XpSharedPtr<IZovTask> MakeGetSettingInfo(std::uint16_t code, const std::vector<std::uint32_t>& parameters) {
  return XpSharedPtr<IZovTask>(
      new ZovTaskEventGetSettingInfo(code, parameters[0], parameters[1], ZovGetRequestCoreServices()));
}
XpSharedPtr<IZovTask> MakeResumeGetObject(std::uint16_t code, const std::vector<std::uint32_t>& parameters) {
  return XpSharedPtr<IZovTask>(
      new ZovTaskEventResumeGetObject(code, parameters[0], parameters[1], ZovGetRequestCoreServices()));
}

using Action = ZovDispatchRow::Action;

// Rows whose task is built later have no maker yet; the counts are the console's.
const ZovDispatchRow kDispatchTable[] = {
    {0xC104, 2, 3, Action::Task, ZovMakeSendNumOfObjectTask},     // send number of objects
    {0xC105, 1, 1, Action::Task, ZovMakeSendObjectMetadataTask},  // send object metadata
    {0xC107, 3, 3, Action::Task, nullptr},                        // send object
    {0xC108, 2, 2, Action::Cancel, nullptr},
    {0xC10B, 1, 1, Action::Task, nullptr},                      // HTTP object from URL
    {0xC10F, 1, 1, Action::Task, ZovMakeSendObjectStatusTask},  // object status
    {0xC110, 3, 3, Action::Task, nullptr},                      // thumbnail
    {0xC111, 2, 2, Action::Task, ZovMakeDeleteObjectTask},      // delete object
    {0xC112, 2, 2, Action::Task, MakeGetSettingInfo},
    {0xC113, 1, 1, Action::Task, nullptr},                    // HTTP object properties
    {0xC115, 1, 1, Action::Task, nullptr},                    // send part of object
    {0xC117, 1, 1, Action::Task, nullptr},                    // operate object
    {0xC118, 1, 1, Action::Task, nullptr},                    // get part of object
    {0xC119, 2, 2, Action::Task, nullptr},                    // storage size
    {0xC120, 2, 2, Action::Task, ZovMakeCheckExistanceTask},  // existence check
    {0xC122, 1, 1, Action::Task, MakeWithServices<ZovTaskEventGetTreatObject>},
    {0xC123, 1, 1, Action::Task, MakeWithServices<ZovTaskEventSendCopyConfirmationInfo>},
    {0xC124, 1, 1, Action::Task, ZovMakeSendObjectMetadataItemsTask},  // metadata items
    {0xC125, 1, 1, Action::Task, MakeWithServices<ZovTaskEventSendKvAccountInfo>},
    {0xC126, 1, 1, Action::Task, MakeTerminate},
    {0xC129, 1, 1, Action::Task, MakeWithServices<ZovTaskEventSearch>},
    {0xC12A, 1, 1, Action::Task, MakeWithServices<ZovTaskEventHandOver>},
    {0xC12B, 2, 2, Action::PauseGetObject, nullptr},
    {0xC12C, 2, 2, Action::Task, MakeResumeGetObject},
    {0xC12D, 3, 3, Action::Task, nullptr},  // resume send object
};

// Object transfers, downloads and thumbnails; these rows take precedence over the ones above.
const ZovDispatchRow kTransferDispatchTable[] = {
    {0xC107, 3, 3, Action::Task, ZovMakeSendObjectTask},       {0xC10B, 1, 1, Action::Task, ZovMakeHttpObjectTask},
    {0xC110, 3, 3, Action::Task, ZovMakeObjectThumbTask},      {0xC113, 1, 1, Action::Task, ZovMakeHttpObjectPropTask},
    {0xC115, 1, 1, Action::Task, ZovMakeSendPartOfObjectTask}, {0xC117, 1, 1, Action::Task, ZovMakeOperateObjectTask},
    {0xC118, 1, 1, Action::Task, ZovMakeGetPartOfObjectTask},  {0xC119, 2, 2, Action::Task, ZovMakeSendStorageSizeTask},
    {0xC12D, 3, 3, Action::Task, ZovMakeResumeSendObjectTask},
};

}  // namespace

// The transfer table has to be searched first. Code 0xC107, for one, is in both tables, and its
// row in kDispatchTable has a null maker: with the loops swapped, OnMtpEvent would drop the event.
// The rows are static, so the returned pointer stays valid.
const ZovDispatchRow* ZovFindDispatchRow(std::uint16_t code) {
  for (const ZovDispatchRow& row : kTransferDispatchTable) {
    if (row.code == code) return &row;
  }
  for (const ZovDispatchRow& row : kDispatchTable) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

// Both pointers are kept as they are and not deleted here, so they must outlive the processor.
// Either may be null: without a slot, device tasks are refused and the processor counts as not
// connected.
ZovTaskProcessor::ZovTaskProcessor(IZovMtpDeviceSlot* slot, IZovRequestHost* host, std::int32_t idleSeconds)
    : slot_(slot), host_(host), idleSeconds_(idleSeconds) {}

// The worker uses the members of this object, so it is joined before any of them is destroyed.
ZovTaskProcessor::~ZovTaskProcessor() {
  Stop();
  XpSingleLock guard(queueLock_);
  DropQueue();
  current_ = XpSharedPtr<IZovTask>();
}

XpResult ZovTaskProcessor::Start() { return StartThread(); }

// Returns XP_S_OK when a worker already runs and 0x8200 while one is being stopped or when no
// thread could be created. After a failed creation worker_ is still null, so a later call can try
// again.
XpResult ZovTaskProcessor::StartThread() {
  {
    XpSingleLock guard(queueLock_);
    if (worker_ != nullptr) return stopPending_ ? 0x8200 : XP_S_OK;
    // Until worker_ is published below, IsRunning is false and tasks are refused. The new thread
    // may already be in its loop by then, but it does not take this flag for a stop, because
    // StopRequested also wants worker_ set.
    stopPending_ = true;
  }
  XpThread* worker = XpThread::Create([this]() -> std::uint32_t {
    XpSetCurrentThreadName("tasks");
    ThreadLoop();
    // Releases WaitUntilIdle when the loop ends on a stop, since it may leave without passing
    // through WaitForWork's idle branch.
    idle_.SetState(true);
    return 0;
  });
  XpSingleLock guard(queueLock_);
  if (worker == nullptr) return 0x8200;
  worker_ = worker;
  stopPending_ = false;
  return XP_S_OK;
}

// Must not be called on the worker thread, which would then join itself. Without a worker it
// returns at once, so a second call, such as the destructor's after Disconnect, does nothing.
void ZovTaskProcessor::Stop() {
  XpThread* worker;
  {
    XpSingleLock guard(queueLock_);
    if (worker_ == nullptr) return;
    stopPending_ = true;
    worker = worker_;
  }
  // The join runs without the queue lock, because the worker needs that lock to see the stop and
  // leave its loop. worker_ stays set until the join is over, as StopRequested would otherwise
  // turn false and the worker would go back to waiting.
  AbortCurrentAndWake();
  XpThread::JoinAndDelete(worker);
  XpSingleLock guard(queueLock_);
  // Nothing runs these any more; their waiters must not hang.
  DropQueue();
  worker_ = nullptr;
  stopPending_ = false;
}

// The lock keeps the worker from replacing current_ during the abort. wake_ stays set until
// WaitForWork clears it, so the wake-up is not lost when the worker is not asleep yet.
void ZovTaskProcessor::AbortCurrentAndWake() {
  XpSingleLock guard(queueLock_);
  if (current_) current_->Abort();
  wake_.SetState(true);
}

bool ZovTaskProcessor::IsRunning() {
  XpSingleLock guard(queueLock_);
  return worker_ != nullptr && !stopPending_;
}

bool ZovTaskProcessor::IsStopping() {
  XpSingleLock guard(queueLock_);
  return StopRequested();
}

bool ZovTaskProcessor::StopRequested() const { return worker_ != nullptr && stopPending_; }

bool ZovTaskProcessor::IsBusy() {
  XpSingleLock guard(queueLock_);
  return worker_ != nullptr && (!queue_.empty() || current_);
}

// Takes one task per round and runs it without the queue lock, so that events can still be queued,
// cancelled or paused meanwhile.
void ZovTaskProcessor::ThreadLoop() {
  XpLocalAutoreleasePool pool;
  while (!IsStopping()) {
    WaitForWork();
    if (IsStopping()) return;
    XpSharedPtr<IZovTask> task;
    {
      XpSingleLock guard(queueLock_);
      // A wake-up does not promise work: CancelAllTasks or a cancel request may have emptied the
      // queue in between.
      if (queue_.empty()) continue;
      current_ = queue_.front();
      queue_.pop_front();
      // The local reference keeps the task alive through Run, because Cancel and PauseGetObject
      // clear current_ as soon as the task has completed.
      task = current_;
    }
    try {
      task->Run(this);
    } catch (...) {
      // One failing task must not end the worker: the processor would still count as running.
      if (auto* failed = dynamic_cast<ZovTask*>(task.Get())) failed->EndWithoutRun(XP_E_FAIL);
      // The listeners called here can throw as well, and an exception leaving this handler would
      // end the loop.
      try {
        OnTaskFinished(task->GetType(), XP_E_FAIL);
      } catch (...) {
      }
    }
    XpSingleLock guard(queueLock_);
    current_ = XpSharedPtr<IZovTask>();
  }
}

// Sleeps in two steps: first for up to idleSeconds_, then, after the idle notice, without a limit.
// One sleep therefore gives at most one notice, however long the quiet lasts.
void ZovTaskProcessor::WaitForWork() {
  {
    XpSingleLock guard(queueLock_);
    // A stop raised after the loop last looked has set the wake-up that is cleared below: the
    // worker would then sleep through it and the stop would wait for the worker forever.
    if (!queue_.empty() || StopRequested()) {
      wake_.SetState(true);
      return;
    }
    idle_.SetState(true);
    wake_.SetState(false);
  }
  // Called without the queue lock, so that a listener does not hold up threads that queue work.
  if (wake_.TimedLock(idleSeconds_) == 0x8201) NotifyIdle();
  {
    XpSingleLock guard(queueLock_);
    if (!queue_.empty() || StopRequested()) {
      wake_.SetState(true);
      return;
    }
  }
  // A task queued after the check above has set wake_, which stays set, so this returns at once
  // instead of sleeping through it.
  wake_.Lock();
}

// The listeners run with callbackLock_ held, so a RemoveCallback on another thread waits for the
// round to finish. A listener must not add or remove callbacks from inside its call, as that
// changes the vector being walked.
void ZovTaskProcessor::NotifyIdle() {
  XpSingleLock guard(callbackLock_);
  for (IZovTaskProcessorCallback* callback : callbacks_) callback->OnTaskProcessorIdle();
}

// On false the task has been neither queued nor ended, so the caller must not wait for it. A
// device task needs a device in the slot; other tasks are queued without one.
bool ZovTaskProcessor::EnqueueTask(XpSharedPtr<IZovTask> task, std::uint64_t link) {
  if (!task || !IsRunning()) return false;
  XpSingleLock guard(queueLock_);
  // Looked at again under the lock of the push: a stop in between has dropped the queue already,
  // and nothing would run or end the task.
  if (worker_ == nullptr || stopPending_) return false;
  if (auto deviceTask = XpSharedPtr<ZovDeviceTask>::DynamicCast(task)) {
    XpSharedPtr<IZovMtpDevice> device = slot_ != nullptr ? slot_->GetDevice() : XpSharedPtr<IZovMtpDevice>();
    if (!device) return false;
    // When the device has no view bound to this link, the task keeps the device from the slot.
    if (XpSharedPtr<IZovMtpDevice> bound = link != 0 ? device->BoundToLink(link) : XpSharedPtr<IZovMtpDevice>()) {
      device = bound;
    }
    deviceTask->SetDevice(device);
    deviceTask->SetLink(link);
    deviceTask->SetHost(host_);
  }
  queue_.push_back(task);
  idle_.SetState(false);
  wake_.SetState(true);
  return true;
}

// Must not be called on the worker thread: the new task would wait behind the one that waits for
// it. A task dropped by a stop or by CancelAllTasks is ended by DropQueue, which releases the wait
// here.
XpResult ZovTaskProcessor::RunAndWait(XpSharedPtr<IZovTask> task) {
  if (!task || !IsRunning() || !EnqueueTask(task)) return ZOV_E_TASK_NOT_CONNECTED;
  task->WaitForCompletion();
  return task->GetResult();
}

// The running task has left the queue already and is not touched; whoever wants it ended calls
// Abort on it.
void ZovTaskProcessor::DropQueue() {
  for (XpSharedPtr<IZovTask>& task : queue_) {
    if (auto* dropped = dynamic_cast<ZovTask*>(task.Get())) dropped->EndWithoutRun(ZOV_E_TASK_CANCELLED);
  }
  queue_.clear();
}

// Needs the queue lock held by the caller. Tasks that are not console requests fail the cast and
// are passed over, and a request of another link with the same number stays queued.
XpSharedPtr<ZovTaskEvent> ZovTaskProcessor::TakeQueuedRequest(std::uint32_t requestId, std::uint64_t link) {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    auto queued = XpSharedPtr<ZovTaskEvent>::DynamicCast(*it);
    if (queued && queued->GetRequestId() == requestId && queued->GetLink() == link) {
      queue_.erase(it);
      return queued;
    }
  }
  return XpSharedPtr<ZovTaskEvent>();
}

XpSharedPtr<ZovTaskEvent> ZovTaskProcessor::RunningRequest(std::uint32_t requestId, std::uint64_t link) {
  auto running = XpSharedPtr<ZovTaskEvent>::DynamicCast(current_);
  // A console numbers its requests anew on each link: the same number on another is another request.
  if (running && running->GetRequestId() == requestId && running->GetLink() == link) return running;
  return XpSharedPtr<ZovTaskEvent>();
}

void ZovTaskProcessor::SetIdleIfNothingLeft() {
  if (queue_.empty() && !current_) idle_.SetState(true);
}

// Does not wait for the running task, which is only told to abort. In that case idle_ is left for
// the worker to set when it next finds nothing to do.
void ZovTaskProcessor::CancelAllTasks() {
  XpSingleLock guard(queueLock_);
  if (current_) current_->Abort();
  DropQueue();
  if (!current_) idle_.SetState(true);
}

void ZovTaskProcessor::WaitUntilIdle() { idle_.Lock(); }

bool ZovTaskProcessor::IsDeviceConnected() {
  if (slot_ == nullptr) return false;
  XpSharedPtr<IZovMtpDevice> device = slot_->GetDevice();
  return device && device->IsConnected();
}

bool ZovTaskProcessor::Reconnect() { return EnqueueTask(XpSharedPtr<IZovTask>(new ZovTaskReconnectDevice(this))); }

// The order matters: the backlog is dropped so that the two closing tasks come next, they need the
// worker, so Stop follows them, and the listeners go last so that they still hear of those tasks
// ending.
void ZovTaskProcessor::Disconnect() {
  CancelAllTasks();
  if (IsDeviceConnected()) {
    RunAndWait(XpSharedPtr<IZovTask>(new ZovTaskOperSendHostStatus(3)));
    RunAndWait(XpSharedPtr<IZovTask>(new ZovTaskDisconnectDevice(this, false)));
  }
  Stop();
  XpSingleLock guard(callbackLock_);
  callbacks_.clear();
}

// A callback added twice is called twice per notice and needs two removals, since RemoveCallback
// erases the first match only.
XpResult ZovTaskProcessor::AddCallback(IZovTaskProcessorCallback* callback) {
  if (callback == nullptr) return XP_E_INVALIDARG;
  XpSingleLock guard(callbackLock_);
  callbacks_.push_back(callback);
  return XP_S_OK;
}

void ZovTaskProcessor::RemoveCallback(IZovTaskProcessorCallback* callback) {
  XpSingleLock guard(callbackLock_);
  auto it = std::find(callbacks_.begin(), callbacks_.end(), callback);
  if (it != callbacks_.end()) callbacks_.erase(it);
}

void ZovTaskProcessor::OnTaskStarted(std::uint32_t type) {
  XpSingleLock guard(callbackLock_);
  for (IZovTaskProcessorCallback* callback : callbacks_) callback->OnTaskStarted(type);
}

void ZovTaskProcessor::OnTaskFinished(std::uint32_t type, XpResult result) {
  XpSingleLock guard(callbackLock_);
  for (IZovTaskProcessorCallback* callback : callbacks_) callback->OnTaskEnded(type, result);
}

// Counts console requests alone, so tasks queued by the application do not use up the bound. The
// running task has left the queue and does not count: with 256 requests waiting, the next event is
// refused.
bool ZovTaskProcessor::ConsoleRequestsFull() {
  XpSingleLock guard(queueLock_);
  std::size_t waiting = 0;
  for (const XpSharedPtr<IZovTask>& task : queue_) {
    if (dynamic_cast<ZovTaskEvent*>(task.Get()) != nullptr) ++waiting;
  }
  return waiting >= kMaxQueuedConsoleRequests;
}

void ZovTaskProcessor::OnMtpEvent(std::uint16_t code, const std::vector<std::uint32_t>& parameters,
                                  std::uint64_t link) {
  const ZovDispatchRow* row = ZovFindDispatchRow(code);
  // This check is what makes the parameters[0] and parameters[1] accesses below and in the makers
  // valid.
  if (row == nullptr || parameters.size() < row->minParameters || parameters.size() > row->maxParameters) return;
  // Stands before the switch, so cancel and pause events are refused too; their answers are queued
  // tasks as well.
  if (ConsoleRequestsFull()) {
    // Every event would cost a queued task until the worker caught up: the link goes instead.
    // Once per flood: a link that cannot be ended (USB) has its further events dropped quietly.
    if (!flooded_.exchange(true)) {
      XpTempLog::Printf(u"The console sent request 0x%04X with %u requests waiting: the link is ended as flooding.",
                        static_cast<unsigned>(code), static_cast<unsigned>(kMaxQueuedConsoleRequests));
    }
    XpSharedPtr<IZovMtpDevice> device = slot_ != nullptr ? slot_->GetDevice() : XpSharedPtr<IZovMtpDevice>();
    if (device) device->EndLinkAsFault();
    return;
  }
  flooded_.store(false);
  switch (row->action) {
    case ZovDispatchRow::Action::Cancel: Cancel(code, parameters[0], parameters[1], link); return;
    case ZovDispatchRow::Action::PauseGetObject: PauseGetObject(code, parameters[0], parameters[1], link); return;
    case ZovDispatchRow::Action::Task:
      if (row->make != nullptr) EnqueueTask(row->make(code, parameters), link);
      return;
  }
}

// Runs on the event thread and holds the queue lock throughout, even while waiting for the running
// task. That task must therefore be able to complete without taking the lock. EnqueueTask takes it
// again on this thread, so the lock has to be re-entrant.
void ZovTaskProcessor::Cancel(std::uint16_t code, std::uint32_t requestId, std::uint32_t targetId, std::uint64_t link) {
  XpSingleLock guard(queueLock_);
  ZovInterruptionFlag = true;
  std::uint32_t response = RESPONSE_CODE_TARQ_ALREADY_FINISH;
  if (auto running = RunningRequest(targetId, link)) {
    running->Abort();
    running->WaitForCompletion();
    // An aborted task may still have finished or failed in its own way first; only a cancelled
    // result is answered with OK.
    response =
        running->GetResult() == ZOV_E_TASK_CANCELLED ? RESPONSE_CODE_OK : RESPONSE_CODE_TARQ_CANT_CANCEL_OPERATION;
    current_ = XpSharedPtr<IZovTask>();
  } else if (auto queued = TakeQueuedRequest(targetId, link)) {
    queued->Abort();
    queued->OnRemovedFromQueue();
    queued->EndWithoutRun(ZOV_E_TASK_CANCELLED);
    response = RESPONSE_CODE_OK;
  }
  ZovInterruptionFlag = false;
  // Comes before the answer is queued: EnqueueTask clears idle_ again, and if it refuses the
  // answer, those waiting for idle are still released.
  SetIdleIfNothingLeft();
  EnqueueTask(XpSharedPtr<IZovTask>(new ZovTaskEventCancel(code, requestId, response)), link);
}

// Works like Cancel, under the same lock rules, but the running request may refuse. It is then
// neither waited for nor cleared from current_, and goes on running. A request still in the queue
// has nothing to pause: it is ended as cancelled and the answer is OK.
void ZovTaskProcessor::PauseGetObject(std::uint16_t code, std::uint32_t requestId, std::uint32_t targetId,
                                      std::uint64_t link) {
  XpSingleLock guard(queueLock_);
  ZovInterruptionFlag = true;
  std::uint32_t response = RESPONSE_CODE_TARQ_ALREADY_FINISH;
  if (auto running = RunningRequest(targetId, link)) {
    if (host_ != nullptr) host_->SetTransferSuspend(true);
    if (running->RequestPause() != XP_S_OK) {
      response = RESPONSE_CODE_TARQ_CANT_PAUSE_OPERATION;
    } else {
      running->WaitForCompletion();
      // A request that completes before the pause takes hold has another result, and the console
      // is told that it could not be paused.
      response = running->GetResult() == ZOV_E_TASK_PAUSED ? RESPONSE_CODE_OK : RESPONSE_CODE_TARQ_CANT_PAUSE_OPERATION;
      current_ = XpSharedPtr<IZovTask>();
    }
    if (host_ != nullptr) host_->SetTransferSuspend(false);
  } else if (auto queued = TakeQueuedRequest(targetId, link)) {
    queued->Abort();
    queued->EndWithoutRun(ZOV_E_TASK_CANCELLED);
    response = RESPONSE_CODE_OK;
  }
  ZovInterruptionFlag = false;
  SetIdleIfNothingLeft();
  EnqueueTask(XpSharedPtr<IZovTask>(new ZovTaskEventPauseGetObject(code, requestId, response)), link);
}

// The outcome was settled on the event thread before this task was queued; the worker only passes
// it on as the response code.
XpResult ZovTaskEventCancel::Execute() {
  responseCode_ = response_;
  return XP_S_OK;
}
