/*
 * Carries out the exchange in which PC and console tell each other who they are and what they can
 * do. Documents from the console are collected in memory and unpacked from their length-prefixed
 * form; documents to the console are built in a byte vector and streamed out. The tasks share
 * state through the request host: the PC's introduction depends on the console's information being
 * there already, so the task that reads it has to succeed first. Errors of the device link are
 * passed on unchanged, while unusable content counts as not connected.
 */
#include "ZovInformationTasks.h"

#include <algorithm>

#include "XpTextConv.h"
#include "ZovMemoryStream.h"
#include "ZovSerializer.h"
#include "ZovTarqInfo.h"
#include "ZovTaskBufferUtility.h"

// Also the last entry of the list in ZovChooseProtocolVersion; a new version needs both changed.
// The extern declaration in the header gives this const array its external linkage.
const char16_t kZovHostProtocolVersion[] = u"01900010";

namespace {

// The console's document from a data-in operation without parameters; 0xE201 when unreadable.
XpResult ReadConsoleDocument(IZovMtpDevice* device, std::uint32_t operation, IZovMtpCommandCallback* callback,
                             XpString* text) {
  ZovMemoryStream stream;
  std::uint32_t response = 0;
  const XpResult result = device->ExecuteDataIn(operation, {}, &stream, &response, callback);
  if (result != XP_S_OK) return result;
  ZovMtpBufferParser parser(&stream.GetData());
  // An empty document is treated like a damaged one, so callers that get XP_S_OK hold some text.
  if (parser.ReadText(text) != XP_S_OK || text->IsEmpty()) return ZOV_E_TASK_NOT_CONNECTED;
  return XP_S_OK;
}

}  // namespace

// Only exact matches count: "01500010" is answered with itself, while an unlisted "02000010" gets
// the PC's own "01900010". "01000010" is not in the list because the caller handles it before
// asking.
XpString ZovChooseProtocolVersion(const XpString& consoleVersion) {
  static const char16_t* const kSpoken[] = {u"01200010", u"01300010", u"01400010", u"01500010",
                                            u"01600010", u"01700010", u"01800010", u"01900010"};
  for (const char16_t* version : kSpoken) {
    if (consoleVersion == XpString(version)) return consoleVersion;
  }
  return XpString(kZovHostProtocolVersion);
}

XpResult ZovTaskOperGetTarqInfo::Execute() {
  XpString text;
  const XpResult result = ReadConsoleDocument(device_.Get(), OPERATION_CODE_GET_TARQ_INFORMATION, this, &text);
  if (result != XP_S_OK) return result;
  return host_->SetTarqInfo(text) ? XP_S_OK : ZOV_E_TASK_NOT_CONNECTED;
}

XpResult ZovTaskOperSendInitiatorInfo::Execute() {
  XpSharedPtr<ZovTarqInfo> info = host_->GetTarqInfo();
  // Without the console's version neither the form of the introduction nor the protocol version
  // can be chosen.
  if (!info) return ZOV_E_TASK_NOT_CONNECTED;
  const XpString consoleVersion = info->GetVersion();
  XpString protocolVersion(kZovHostProtocolVersion);
  XpString platformType;
  XpString platformSubtype;
  XpString osVersion;
  // In this branch osVersion stays empty and protocolVersion keeps the PC's own version.
  if (consoleVersion == XpString(u"01000010")) {
    // The old form names a Windows edition, which this PC does not have.
    platformType = XpString(u"Unknown");
    platformSubtype = XpString(u"0.0");
  } else {
    platformType = XpString(u"PC");
    platformSubtype = XpString(u"Win");
    // The console and the update server know the PC by the Windows version the updater reports.
    osVersion = XpString(u"6.3");
    protocolVersion = ZovChooseProtocolVersion(consoleVersion);
  }
  XpString version = XpGetFileVersion(XpString());
  if (version.IsEmpty()) version = XpString(u"0.0.00.00000");
  ZovSerializer serializer;
  serializer.WriteInitiatorInfo(version, protocolVersion, platformType, platformSubtype, osVersion,
                                host_->ZovGetComputerName(), XpString(u"4"));
  std::vector<std::uint8_t> data;
  if (ZovMakeDataPhaseText(serializer.GetText(), &data) != XP_S_OK) return ZOV_E_TASK_NOT_CONNECTED;
  // The reader keeps a reference to the vector, so data must live until ExecuteDataOut returns.
  ZovMemStreamReader reader(data);
  std::uint32_t response = 0;
  const XpResult result = device_->ExecuteDataOut(OPERATION_CODE_SEND_INITIATOR_INFO, {}, &reader, &response, this);
  if (result != XP_S_OK) return result;
  // Posted only after the introduction went through, and with the version that was sent to the
  // console, not the console's own.
  host_->PostAutoUpdaterRequestForDevice(protocolVersion);
  return XP_S_OK;
}

// The text is not examined further: any readable, non-empty document makes the host switch to full
// capabilities.
XpResult ZovTaskOperGetDeviceCapability::Execute() {
  XpString text;
  const XpResult result = ReadConsoleDocument(device_.Get(), OPERATION_CODE_GET_CAPABILITY_INFO, this, &text);
  if (result != XP_S_OK) return result;
  host_->SetFullCapabilities();
  return XP_S_OK;
}

XpResult ZovTaskOperSendInitiatorCapability::Execute() {
  const std::string& document = ZovCapabilityInfoDocument();
  const std::uint32_t length = static_cast<std::uint32_t>(document.size());
  // This one document is framed by its byte length and sent without a NUL.
  std::vector<std::uint8_t> data(4 + document.size());
  // Little-endian length: a document of 300 bytes (0x12C) starts with 2C 01 00 00, and the vector
  // holds 304 bytes.
  for (int i = 0; i < 4; ++i) data[i] = static_cast<std::uint8_t>(length >> (8 * i));
  std::copy(document.begin(), document.end(), data.begin() + 4);
  ZovMemStreamReader reader(data);
  std::uint32_t response = 0;
  return device_->ExecuteDataOut(OPERATION_CODE_SEND_CAPABILItY_INFO, {}, &reader, &response, this);
}

// The status travels as the operation's single parameter; there is no data phase.
XpResult ZovTaskOperSendHostStatus::Execute() {
  std::uint32_t response = 0;
  return device_->Execute(OPERATION_CODE_SEND_HOST_STATUS, {status_}, &response, this);
}
