#include "ZovConnectionTasks.h"

#include "ZovInformationTasks.h"
#include "ZovTaskProcessor.h"

ZovTaskConnectDevice* ZovTaskConnectDevice::InitForAnyDevice(ZovTaskProcessor* processor, bool sendHostStatus) {
  auto* task = new ZovTaskConnectDevice(processor, XpString(), false);
  task->sendHostStatus_ = sendHostStatus;
  return task;
}

XpResult ZovTaskConnectDevice::Execute() {
  ZovEventArgsCommunicationStarting starting;
  if (IZovEventDispatcher* dispatcher = processor_->GetHost()->GetEventDispatcher()) {
    dispatcher->DispatchEvent(ZovEventId::CommunicationStarting, &starting);
  }
  if (starting.cancel) return ZOV_E_TASK_CANCELLED;
  IZovMtpDeviceSlot* slot = processor_->GetDeviceSlot();
  if (!deviceId_.IsEmpty()) return knownConsole_ ? slot->ConnectById(deviceId_) : slot->ConnectDevice(deviceId_);
  const XpResult result = slot->ConnectById(XpString());
  if (result == XP_S_OK && sendHostStatus_) {
    processor_->EnqueueTask(XpSharedPtr<IZovTask>(new ZovTaskOperSendHostStatus(3)));
  }
  return result;
}

XpResult ZovTaskDisconnectDevice::Execute() {
  return processor_->GetDeviceSlot()->ReleaseDevice(connectionLost_, lostLink_);
}

ZovTaskEndEventRecieve::ZovTaskEndEventRecieve(ZovTaskProcessor* processor, const XpString& deviceId, bool reconnecting)
    : processor_(processor),
      deviceId_(deviceId),
      reconnecting_(reconnecting),
      deviceName_(processor->GetHost()->GetConnectedDeviceName()) {}

XpResult ZovTaskEndEventRecieve::Execute() {
  if (processor_->GetDeviceSlot()->DisconnectDevice(deviceId_) == XP_S_OK) {
    ZovEventArgsCommunicationEnded ended(XP_S_OK, deviceName_, !reconnecting_);
    if (IZovEventDispatcher* dispatcher = processor_->GetHost()->GetEventDispatcher()) {
      dispatcher->DispatchEvent(ZovEventId::CommunicationEnded, &ended);
    }
  }
  return XP_S_OK;
}

XpResult ZovTaskReconnectDevice::Execute() {
  XpSharedPtr<IZovMtpDevice> device = processor_->GetDeviceSlot()->GetDevice();
  if (!device) return 0xE30C;
  const XpString id = device->GetDeviceId();
  processor_->EnqueueTask(XpSharedPtr<IZovTask>(new ZovTaskEndEventRecieve(processor_, id, true)));
  processor_->EnqueueTask(XpSharedPtr<IZovTask>(new ZovTaskConnectDevice(processor_, id, true)));
  return XP_S_OK;
}
