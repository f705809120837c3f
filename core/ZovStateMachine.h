#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

// fifo_scheduler.hpp uses the allocator placeholder of this header without including it (1.74).
#include <boost/statechart/detail/memory.hpp>
#include <boost/statechart/fifo_scheduler.hpp>
#include <boost/thread/thread.hpp>

#include "IZovStateMachineServices.h"
#include "XpSharedPtr.h"
#include "XpString.h"
#include "ZovEventDispatcher.h"

class IZovTimerClock;
class ZovDBConnectionKeeper;
class ZovDisconnectionTimer;

// Joins the application's events to the connection statechart: each relevant application event
// becomes a statechart event queued to the statechart's FIFO scheduler, which handles them one
// at a time on its own thread. It holds no connection state itself.
//
// Built without a thread (ownThread false), the scheduler does not wait on an empty queue and
// the owner pumps it with Pump(): every reaction then runs on the pumping thread.
class ZovStateMachine : public IZovEventHandler {
 public:
  // How long a raiser of event 1 waits for the statechart at most (the tray's own limit for
  // the communication mutex).
  static constexpr std::int32_t kWillDeactivateWaitSeconds = 30;

  explicit ZovStateMachine(IZovStateMachineServices& services, bool ownThread = true,
                           std::int32_t willDeactivateWaitSeconds = kWillDeactivateWaitSeconds);
  ~ZovStateMachine() override;
  ZovStateMachine(const ZovStateMachine&) = delete;
  ZovStateMachine& operator=(const ZovStateMachine&) = delete;

  std::int32_t HandleEvent(ZovEventId code, const ZovEventArgs* args) override;
  // The device manager's report that a registered network console was deleted.
  void OnRegisteredDeviceRemoved(const XpString& deviceId);
  void OnRegisteredDeviceAdded() {}

  // Without an own thread: runs every queued item, and what they queue, then returns.
  void Pump();
  // The innermost active state's name ("Initializing", "ConnectedByWiFi", ...); empty before
  // the initiation.
  XpString GetStateName() const;

  // The operations the statechart's actions are built from.
  static void RunInformationSequence(IZovStateMachineServices& services, std::int32_t hostStatus);
  static void DisconnectDevice(IZovStateMachineServices& services);
  static void QueueConnectAnyDevice(IZovStateMachineServices& services);
  static void QueueReconstructDatabase(IZovStateMachineServices& services);
  static void RequestSettingsBeforeRebuild(IZovStateMachineServices& services);
  static void StartPendingRebuild(IZovStateMachineServices& services);
  static void NotifyConnected(IZovStateMachineServices& services, const XpString& name);
  static void NotifyDisconnected(IZovStateMachineServices& services, const XpString& name);
  static XpString GetCurrentDeviceId(IZovStateMachineServices& services);
  // Hands the reference to a close-database command (the keeper hand-over hook) and empties it.
  static void ReleaseConnectionKeeper(XpSharedPtr<ZovDBConnectionKeeper>& keeper);
  // Queues one task, then goes on whether the processor took it or not.
  static std::shared_ptr<IZovQueuedTask> QueueTask(IZovStateMachineServices& services, ZovMachineTaskType type,
                                                   bool flag = false, std::int32_t hostStatus = 0,
                                                   const XpString& devicePath = XpString());
  static std::shared_ptr<IZovPostedCommand> PostCommand(IZovStateMachineServices& services, ZovMachineCommandType type,
                                                        bool flag = false);

  // The clock of the auto-disconnect timers: the steady clock.
  std::shared_ptr<IZovTimerClock> GetTimerClock() const;
  // The timer of the current connection: false when there is none.
  bool GetTimerState(bool& armed, std::int32_t& timeoutSeconds) const;

  // Called by the states.
  void SetStateName(const char16_t* name);
  void SetActiveTimer(ZovDisconnectionTimer* timer);
  IZovStateMachineServices& Services() { return services_; }

 private:
  template <typename Event, typename... Args>
  void Queue(Args&&... args);

  IZovStateMachineServices& services_;
  const bool ownThread_;
  const std::int32_t willDeactivateWaitSeconds_;
  mutable std::mutex lock_;  // guards the four fields below
  XpString stateName_;
  ZovDisconnectionTimer* activeTimer_ = nullptr;

  std::unique_ptr<boost::statechart::fifo_scheduler<>> scheduler_;
  boost::statechart::fifo_scheduler<>::processor_handle processor_;
  boost::thread thread_;
};
