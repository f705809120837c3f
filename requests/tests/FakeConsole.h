/*
 * Replaces the device, its slot and the request host with recorders, so request code can run
 * without a link. A test sets the answers in public fields, hands the fakes to the code under test
 * and then reads back the calls, reports, connects and releases. FakeSlot hands out the device it
 * was given, and its connect and release calls are logged without changing that device. The call
 * log of FakeConsole and the slot's fields have their own locks, while the scripted answers are
 * plain fields to be set before calls begin.
 */
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "IZovMtpDevice.h"
#include "IZovRequestHost.h"
#include "ZovTarqInfo.h"

// A console device that records what the PC sends and answers as scripted.
class FakeConsole : public IZovMtpDevice {
 public:
  struct Call {
    std::uint32_t code;
    std::vector<std::uint32_t> params;
    std::vector<std::uint8_t> data;  // what the PC sent
  };

  bool IsConnected() override { return connected; }
  XpString GetDeviceId() override { return XpString(u"console-1"); }
  void EndLinkAsFault() override { ++linksEnded; }
  std::uint32_t GetConnectionKind() override { return 1; }
  XpResult ExecuteDataOut(std::uint32_t code, const std::vector<std::uint32_t>& params, IZovStreamReader* source,
                          std::uint32_t* responseCode, IZovMtpCommandCallback*) override {
    // Drains the source before recording, so a Call holds the complete data. A failing Read ends
    // the loop just as the end of the data does, and the bytes read so far are kept.
    Call call{code, params, {}};
    std::uint8_t buffer[4096];
    std::uint32_t read = 0;
    while (source->Read(buffer, sizeof buffer, &read) == XP_S_OK && read > 0) {
      call.data.insert(call.data.end(), buffer, buffer + read);
    }
    Record(call);
    *responseCode = response;
    return result;
  }
  XpResult Execute(std::uint32_t code, const std::vector<std::uint32_t>& params, std::uint32_t* responseCode,
                   IZovMtpCommandCallback* callback) override {
    // Recorded before onExecute runs and with the lock released again, so the hook can call
    // Calls() and find this call in it.
    Record({code, params, {}});
    *responseCode = response;
    // The hook's result replaces both scripted results. Without a hook, reports (0x9518) return
    // reportResult and other codes return result, so a test can fail the report alone.
    if (onExecute) return onExecute(code, callback);
    return code == 0x9518 ? reportResult : result;
  }
  XpResult ExecuteDataIn(std::uint32_t code, const std::vector<std::uint32_t>& params, IZovStream* sink,
                         std::uint32_t* responseCode, IZovMtpCommandCallback*) override {
    Record({code, params, {}});
    *responseCode = response;
    // Scripted bytes are written even when result is a failure, which gives a transfer that breaks
    // after data has arrived. An empty dataIn leaves the sink untouched.
    if (!dataIn.empty()) sink->Write(dataIn.data(), static_cast<std::uint32_t>(dataIn.size()));
    return result;
  }
  XpResult GetResponseParams(std::vector<std::uint32_t>*) override { return XP_S_OK; }
  XpResult ReceiveObjectToFile(std::uint32_t, const XpString&, IZovMtpCommandCallback*, std::uint64_t) override {
    return XP_E_NOTIMPL;
  }
  XpResult GetObjectProperties(std::uint32_t, XpString*, std::uint64_t*, XpDateTime*, XpDateTime*, bool*) override {
    return XP_E_NOTIMPL;
  }
  XpResult SendObjectFromFile(std::uint32_t, std::uint32_t, std::uint32_t*, IZovMtpCommandCallback*,
                              std::uint64_t*) override {
    return XP_E_NOTIMPL;
  }
  XpResult SendObjectInfo(std::uint32_t, std::uint32_t, std::uint32_t*) override { return XP_E_NOTIMPL; }
  XpResult GetObjectHandles(std::uint32_t, std::vector<std::uint32_t>*) override { return XP_E_NOTIMPL; }
  XpResult ReceivePartialObjectToMemory(std::uint32_t, void*, std::uint32_t, IZovMtpCommandCallback*) override {
    return XP_E_NOTIMPL;
  }

  std::vector<Call> Calls() {
    // Returns a copy, so the caller can walk it while other threads go on recording.
    std::lock_guard<std::mutex> guard(lock);
    return calls;
  }
  // The reports sent, as {request id, response code, extra...}.
  std::vector<std::vector<std::uint32_t>> Reports() {
    std::vector<std::vector<std::uint32_t>> reports;
    for (const Call& call : Calls()) {
      if (call.code == 0x9518) reports.push_back(call.params);
    }
    return reports;
  }

  // Read without the lock, unlike the call log.
  bool connected = true;
  std::atomic<int> linksEnded{0};
  // 0x2001 is the MTP response code for OK. It is reported separately from result, so a test can
  // pair a successful transfer with a refusal by the console.
  std::uint32_t response = 0x2001;
  XpResult result = 0;
  XpResult reportResult = 0;
  std::vector<std::uint8_t> dataIn;
  std::function<XpResult(std::uint32_t, IZovMtpCommandCallback*)> onExecute;

 private:
  void Record(const Call& call) {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(call);
  }
  std::mutex lock;
  std::vector<Call> calls;
};

// A device slot holding one fake console (or none).
class FakeSlot : public IZovMtpDeviceSlot {
 public:
  // The shared pointer is copied under the lock, so a caller keeps its device alive even if the
  // slot is given another one.
  XpSharedPtr<IZovMtpDevice> GetDevice() override {
    std::lock_guard<std::mutex> guard(lock);
    return device;
  }
  // Only logs the id and returns the scripted result; a test that expects a device afterwards has
  // to set it itself.
  XpResult ConnectById(const XpString& id) override {
    std::lock_guard<std::mutex> guard(lock);
    connectIds.push_back(id);
    return connectResult;
  }
  XpResult ConnectDevice(const XpString& id) override { return ConnectById(id); }
  // Logs whether the link was lost. The device stays in the slot, so GetDevice still returns it
  // after a release.
  XpResult ReleaseDevice(bool lost, std::uint64_t) override {
    std::lock_guard<std::mutex> guard(lock);
    releases.push_back(lost);
    return XP_S_OK;
  }
  XpResult DisconnectDevice(const XpString&) override { return XP_S_OK; }

  // Hold this when changing device while other threads run, but not while calling the slot's
  // methods: they take it themselves and it is not recursive.
  std::mutex lock;
  XpSharedPtr<IZovMtpDevice> device;
  XpResult connectResult = 0;
  std::vector<XpString> connectIds;
  std::vector<bool> releases;
};

class FakeHost : public IZovRequestHost {
 public:
  bool SetTarqInfo(const XpString& text) override {
    // Parses into a new object and swaps it in only on success. A bad text leaves the previous
    // info in place, and holders of the old pointer are not affected.
    XpSharedPtr<ZovTarqInfo> parsed(new ZovTarqInfo());
    if (!parsed->ParseXml(text)) return false;
    info = parsed;
    return true;
  }
  XpSharedPtr<ZovTarqInfo> GetTarqInfo() override { return info; }
  // Sizes come back unrounded, as with a cluster of one byte: 5000 stays 5000, so expected totals
  // are plain sums.
  std::uint64_t RoundUpToClusterSize(std::uint64_t size) override { return size; }
  XpString GetConnectedDeviceName() override { return XpString(u"Tarq"); }
  void PostAutoUpdaterRequestForDevice(const XpString& version) override { updaterVersions.push_back(version); }
  void SetFullCapabilities() override { ++fullCapabilities; }
  XpString ZovGetComputerName() override { return computerName; }
  void SetTransferSuspend(bool suspend) override { suspendChanges.push_back(suspend); }
  IZovEventDispatcher* GetEventDispatcher() override { return dispatcher; }

  XpSharedPtr<ZovTarqInfo> info;
  std::vector<XpString> updaterVersions;
  int fullCapabilities = 0;
  XpString computerName = XpString(u"pc.example");
  std::vector<bool> suspendChanges;
  IZovEventDispatcher* dispatcher = nullptr;
};
