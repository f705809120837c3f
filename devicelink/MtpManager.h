#pragma once

#include <chrono>

#include <cstdint>
#include <functional>
#include <vector>

#include "MtpDevice.h"
#include "XpSharedPtr.h"
#include "XpString.h"

class MtpConnectCancel;

// Told about the devices of the list and the events of the current one.
class IMtpManagerCallback {
 public:
  virtual ~IMtpManagerCallback() = default;
  virtual void OnDeviceArrived(const XpString& deviceId) = 0;
  virtual void OnDeviceRemoved(const XpString& deviceId) = 0;
  // On the event thread, without the list lock. `link` is the number of the network link the
  // event came on (0 for none).
  virtual void OnEvent(MtpAbstractDevice* device, MtpContainer& event, std::uint64_t link) = 0;
  // `link` is the number of the link that was lost (MtpIpDeviceImpl::GetLinkNumber).
  virtual void OnDeviceLost(const XpString& deviceId, std::uint64_t link) = 0;
};

// The process-wide list of MTP devices, the current one, and the event thread that reads the
// current device's events. Devices are found by their id in any letter case: a console has one
// device, listed under the spelling it was first announced with, which is the one reported.
XpResult MtpManagerInitialize();
// Stops the event thread, forgets the callback and every device, and deletes every transport.
XpResult MtpManagerTerminate();
XpResult MtpManagerStartEventThread(IMtpManagerCallback* callback);
// Stops the event thread (cancelling a blocked event read); the current device stays current.
XpResult MtpManagerCloseCurrentDevice();
// A console that is linked keeps its link while the link answers a probe (MTP_E_ACCESS_DENIED then,
// whoever announced it and from where; the probe may take MTPIP_PROBE_WAIT); a link that does not
// answer is let go at once and the console linked again where it announced itself.
// `cancel` (when given) stops it from another thread: a reconnect under way ends, the device is
// taken off the list unless it is the current one, no arrival is reported, and MTP_E_ABORTED is
// returned. So does the gate's closing; while it is closed nothing is listed.
XpResult MtpManagerOpenIpDevice(std::uint32_t address, std::uint16_t port, const XpString& deviceId,
                                const XpString& hostGuid, MtpConnectCancel* cancel = nullptr);
XpResult MtpManagerConnectDevice(const XpString& deviceId);
// `address` (when given) receives the IPv4 address, in host byte order, a network console's connect
// went to.
XpResult MtpManagerConnectDevice(const XpString& deviceId, std::uint32_t* address);
// A network console's connect that began under `ipLinkEpoch`: MTP_E_ABORTED (and nothing linked)
// when network links were disallowed since.
XpResult MtpManagerConnectDevice(const XpString& deviceId, std::uint32_t* address, std::uint64_t ipLinkEpoch);
// The gate of network links, closed while the network service is off. Closing it takes every network
// device off the list at once: the current link ends (its event reader reports no loss), and the
// connects and announcements under way are cancelled and end with MTP_E_ABORTED. While it is closed
// nothing is announced or connected over the network. MtpManagerInitialize opens it.
void MtpManagerAllowIpLinks(bool allowed);
// A network console's link that its announcement made again, its session open, is taken as it is
// by the connect that the console's arrival asks for (the console current from then on): connecting
// again would close the channels the console has just opened, which it takes for a failed connect.
// False, and nothing changed, when there is no such link or network links were disallowed since
// `ipLinkEpoch`.
bool MtpManagerTakeAnnouncedLink(const XpString& deviceId, std::uint32_t* address, std::uint64_t ipLinkEpoch);
// A number that changes each time the gate closes: a connect takes it when it begins, and one that
// ends under another number was cut short by the service's end, even where the gate is open again.
std::uint64_t MtpManagerIpLinkEpoch();
// True when the gate is closed or has closed since `epoch` was taken.
bool MtpManagerIpLinksCutSince(std::uint64_t epoch);
// The steps of a network console's announcement and connect where a test's hook is called, on the
// caller's thread without the device list's lock.
enum class MtpConnectStep {
  // MtpManagerOpenIpDevice, right after the device list was looked up.
  AnnouncementLookedUp,
  // The device slot's connect (a connect task run), before it looks at anything.
  SlotConnectBeginning,
  // MtpManagerConnectDevice, before it begins.
  Beginning,
  // Both TCP connections made, the handshake not begun.
  ChannelsConnected,
  // The handshake answered, before the device becomes current.
  NetworkConnectMade,
  // The device current, before its session is opened.
  SessionOpening,
  // The session open, before the slot takes the console.
  SessionOpened,
  // The slot holds the console, before the connect's end is told.
  SlotTaken,
  // Not a connect's: the event reader's read of the current device failed as a lost connection,
  // before it looks whether to tell the loss (on the event thread).
  EventReadLost,
};
void MtpManagerSetConnectStepHookForTesting(std::function<void(MtpConnectStep)> hook);
// How long an announcement waits for a linked console's answer to its probe (MTPIP_PROBE_WAIT);
// tests of a live link under a loaded sanitized run give it longer.
void MtpManagerSetProbeWaitForTesting(std::chrono::milliseconds wait);
// Calls the test's hook, if one is set, where a connect passes `step`.
void MtpManagerPassConnectStep(MtpConnectStep step);
// The current device when it has this id, else empty.
XpSharedPtr<MtpAbstractDevice> MtpManagerGetCurrentDevice(const XpString& deviceId);
XpSharedPtr<MtpAbstractDevice> MtpManagerGetCurrent();
XpSharedPtr<MtpAbstractDevice> MtpManagerGetDevice(const XpString& deviceId);
XpResult MtpManagerCloseDeviceById(const XpString& deviceId);
// Closes a network console's link numbered `linkNumber` that was lost. A link the console has made
// since (its announcement's reconnect, under way or done) stays: the connect its arrival asks for
// takes it. XP_S_OK then, as when the lost link is closed.
XpResult MtpManagerCloseLostLink(const XpString& deviceId, std::uint64_t linkNumber);
// The number of the link a network console is current on, when no connect of it is under way.
bool MtpManagerGetPresentLink(const XpString& deviceId, std::uint64_t* linkNumber);
XpResult MtpManagerRemoveDeviceById(const XpString& deviceId);
// Takes a listed device off the list, closing its transport, when it is not the current one and
// no connect of it is under way: an announced console whose connect is not made holds nothing.
// MTP_E_NO_TRANSPORT when there is no such device.
XpResult MtpManagerDropUnconnectedDevice(const XpString& deviceId);
XpResult MtpManagerListDeviceIds(std::vector<XpString>* ids);
XpResult MtpManagerGetDeviceProperties(const XpString& deviceId, std::uint16_t* vendorId, std::uint16_t* productId,
                                       XpString* vendorExtensionDescription);
