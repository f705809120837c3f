#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "IZovRequestHost.h"
#include "XpLock.h"
#include "XpSharedPtr.h"
#include "XpThread.h"
#include "ZovEventDispatcher.h"
#include "ZovTask.h"

class IZovTaskProcessorCallback {
 public:
  virtual ~IZovTaskProcessorCallback() = default;
  virtual void OnTaskStarted(std::uint32_t type) = 0;
  virtual void OnTaskEnded(std::uint32_t type, XpResult result) = 0;
  virtual void OnTaskProcessorIdle() = 0;
};

// One row of the console-event dispatch: the parameter counts it accepts and what it builds.
struct ZovDispatchRow {
  enum class Action { Task, Cancel, PauseGetObject };
  std::uint16_t code;
  std::uint32_t minParameters;
  std::uint32_t maxParameters;
  Action action;
  // Null while the task class of the row is not built: the event is dropped.
  XpSharedPtr<IZovTask> (*make)(std::uint16_t code, const std::vector<std::uint32_t>& parameters);
};

// The row of a console event; null for codes without one.
const ZovDispatchRow* ZovFindDispatchRow(std::uint16_t code);

// Serialises the console work: one worker runs the queued tasks in arrival order, and the event
// threads turn console events into tasks (or cancel and pause the running one).
class ZovTaskProcessor : public IZovMtpEventObserverCallback, public IZovTaskCallback {
 public:
  // Console requests that may wait in the queue. A console asks for what it shows and waits for
  // the reports: a few requests, a screenful of thumbnails at most. A link that sends more is
  // flooding; it is ended as for a protocol fault.
  static constexpr std::size_t kMaxQueuedConsoleRequests = 256;

  // The idle notice comes after idleSeconds without work.
  ZovTaskProcessor(IZovMtpDeviceSlot* slot, IZovRequestHost* host, std::int32_t idleSeconds = 3);
  ~ZovTaskProcessor() override;
  ZovTaskProcessor(const ZovTaskProcessor&) = delete;
  ZovTaskProcessor& operator=(const ZovTaskProcessor&) = delete;

  // A request's task, and everything it sends, stays on the link its event came on (`link`); a
  // cancel or pause acts on a request of that link only.
  void OnMtpEvent(std::uint16_t code, const std::vector<std::uint32_t>& parameters, std::uint64_t link = 0) override;
  // A reset console is handled by the connection tasks the application queues.
  void OnDeviceReset() override {}
  virtual bool Reconnect();
  virtual XpResult Start();
  virtual void Disconnect();
  virtual bool IsRunning();
  virtual bool IsStopping();
  virtual bool IsBusy();
  virtual XpResult StartThread();
  virtual void Stop();
  virtual void ThreadLoop();
  virtual void AbortCurrentAndWake();

  // `link` (when not 0): a device task runs on the console as a request of that network link sees
  // it (IZovMtpDevice::BoundToLink).
  bool EnqueueTask(XpSharedPtr<IZovTask> task, std::uint64_t link = 0);
  XpResult RunAndWait(XpSharedPtr<IZovTask> task);
  void CancelAllTasks();
  void WaitUntilIdle();
  bool IsDeviceConnected();
  XpResult AddCallback(IZovTaskProcessorCallback* callback);
  void RemoveCallback(IZovTaskProcessorCallback* callback);
  void Cancel(std::uint16_t code, std::uint32_t requestId, std::uint32_t targetId, std::uint64_t link = 0);
  void PauseGetObject(std::uint16_t code, std::uint32_t requestId, std::uint32_t targetId, std::uint64_t link = 0);

  IZovMtpDeviceSlot* GetDeviceSlot() { return slot_; }
  IZovRequestHost* GetHost() { return host_; }

  void OnTaskStarted(std::uint32_t type) override;
  void OnTaskFinished(std::uint32_t type, XpResult result) override;

 private:
  void WaitForWork();
  // IsStopping without the lock or the override; called with the queue lock held.
  bool StopRequested() const;
  void NotifyIdle();
  // Ends the queued tasks unrun, as cancelled; called with the queue lock held.
  void DropQueue();
  // Takes the queued console request with that id out of the queue; null when none waits.
  XpSharedPtr<ZovTaskEvent> TakeQueuedRequest(std::uint32_t requestId, std::uint64_t link);
  // The running console request with that id, of that link; null when none runs.
  XpSharedPtr<ZovTaskEvent> RunningRequest(std::uint32_t requestId, std::uint64_t link);
  void SetIdleIfNothingLeft();
  // True when another console request would take the queue past its bound.
  bool ConsoleRequestsFull();

  XpThread* worker_ = nullptr;
  bool stopPending_ = false;
  IZovMtpDeviceSlot* slot_;
  IZovRequestHost* host_;
  std::int32_t idleSeconds_;
  std::vector<IZovTaskProcessorCallback*> callbacks_;
  XpCriticalSection queueLock_;
  XpCriticalSection callbackLock_;
  XpManualEvent idle_{true};
  XpManualEvent wake_{false};
  std::deque<XpSharedPtr<IZovTask>> queue_;
  XpSharedPtr<IZovTask> current_;
  // Set from the console request that found the queue full until one finds room again.
  std::atomic<bool> flooded_{false};
};

// The answer to a console cancel or pause request, reported under that request's own id.
class ZovTaskEventCancel : public ZovTaskEvent {
 public:
  ZovTaskEventCancel(std::uint32_t code, std::uint32_t requestId, std::uint32_t response)
      : ZovTaskEvent(code, requestId), response_(response) {}
  std::uint32_t GetType() override { return 14; }
  XpResult Execute() override;

 private:
  std::uint32_t response_;
};

class ZovTaskEventPauseGetObject : public ZovTaskEventCancel {
 public:
  using ZovTaskEventCancel::ZovTaskEventCancel;
  std::uint32_t GetType() override { return 33; }
};

// The console ends its session; no report is sent.
class ZovTaskEventTerminate : public ZovTaskEvent {
 public:
  using ZovTaskEvent::ZovTaskEvent;
  std::uint32_t GetType() override { return 30; }
  XpResult Execute() override { return XP_S_OK; }
};
