#pragma once

#include <atomic>

#include <cstdint>
#include <vector>

#include "IZovMtpDevice.h"
#include "MtpDevice.h"
#include "XpLock.h"
#include "XpStream.h"

// The console reached over the network. It holds no connection: every step looks the current
// device with its id up again in the MTP device list. Called from the task thread;
// IsConnected from any thread.
class ZovMtpDevice : public IZovMtpDevice {
 public:
  // `link`: the number of the network link the console was opened on.
  ZovMtpDevice(const XpString& deviceId, IZovMtpDeviceServices* services, std::uint64_t link = 0);

  bool IsConnected() override;
  XpString GetDeviceId() override { return deviceId_; }
  std::uint32_t GetConnectionKind() override { return 1; }
  std::uint64_t GetLinkNumber() const { return link_.load(); }
  // The console's announcement made its link again under the held session, which goes on there.
  void FollowLink(std::uint64_t link) { link_.store(link); }
  XpResult ExecuteDataOut(std::uint32_t code, const std::vector<std::uint32_t>& params, IZovStreamReader* source,
                          std::uint32_t* responseCode, IZovMtpCommandCallback* callback) override;
  XpResult Execute(std::uint32_t code, const std::vector<std::uint32_t>& params, std::uint32_t* responseCode,
                   IZovMtpCommandCallback* callback) override;
  XpResult ExecuteDataIn(std::uint32_t code, const std::vector<std::uint32_t>& params, IZovStream* sink,
                         std::uint32_t* responseCode, IZovMtpCommandCallback* callback) override;
  XpResult GetResponseParams(std::vector<std::uint32_t>* params) override;
  XpResult ReceiveObjectToFile(std::uint32_t handle, const XpString& path, IZovMtpCommandCallback* callback,
                               std::uint64_t expectedSize) override;
  XpResult GetObjectProperties(std::uint32_t handle, XpString* name, std::uint64_t* size, XpDateTime* created,
                               XpDateTime* modified, bool* isFolder) override;
  XpResult SendObjectFromFile(std::uint32_t objectHandle, std::uint32_t parentHandle, std::uint32_t* newHandle,
                              IZovMtpCommandCallback* callback, std::uint64_t* fileSize) override;
  XpResult SendObjectInfo(std::uint32_t objectHandle, std::uint32_t parentHandle, std::uint32_t* newHandle) override;
  XpResult GetObjectHandles(std::uint32_t parentHandle, std::vector<std::uint32_t>* handles) override;
  XpResult ReceivePartialObjectToMemory(std::uint32_t handle, void* buffer, std::uint32_t bufferSize,
                                        IZovMtpCommandCallback* callback) override;
  void EndLinkAsFault() override;
  XpSharedPtr<IZovMtpDevice> BoundToLink(std::uint64_t link) override;

 protected:
  // The engine that carries the transactions; empty when the console is gone.
  virtual XpSharedPtr<MtpAbstractDevice> CurrentEngine();
  // The object format announced for a file to send.
  virtual XpResult ChooseObjectFormat(const XpString& path, std::uint32_t* format);
  IZovMtpDeviceServices* Services() { return services_; }

 private:
  // The checks and the command every Execute variant starts with.
  XpResult SendOperation(std::uint32_t code, const std::vector<std::uint32_t>& params, bool dataOut,
                         std::uint32_t* responseCode, IZovMtpCommandCallback* callback, std::uint32_t* transactionId,
                         bool* commandFailed);
  // The database object behind a handle, which must be a file or folder with a path.
  XpResult GetObjectPath(std::uint32_t objectHandle, XpString* path);
  XpResult VolumeGoneOr(const XpString& path, XpResult result);

  XpString deviceId_;
  std::atomic<std::uint64_t> link_;
  // A request's view (BoundToLink): the engine counts only while it is on link_.
  bool bound_ = false;
  XpCriticalSection deviceLock_;
  IZovMtpDeviceServices* services_;
};

// True when the path ends in that extension, whatever its case.
bool ZovHasExtension(const XpString& path, const char16_t* extension);
// A video's license (.mnl) and caption (.m4t) files have formats of their own on both links;
// false for any other file.
bool ZovFormatByExtension(const XpString& path, std::uint32_t* format);

// The object format the network device announces for a file; `format` starts as 0x3000.
XpResult ZovChooseObjectFormat(IZovMtpDeviceServices* services, const XpString& path, std::uint32_t* format);

// Stream adapters over the request handlers' streams, built on the stack for one transfer.
class StreamReader : public IXpStream {
 public:
  explicit StreamReader(IZovStreamReader* reader) : reader_(reader) {}
  std::int64_t GetSize() override;
  XpResult Read(void* buffer, std::uint64_t count, std::uint64_t* countRead) override;
  bool GetFileRange(XpFileRange* range) override { return reader_->GetFileRange(range); }
  XpResult SkipRead(std::uint64_t count) override { return reader_->SkipRead(count); }

 private:
  IZovStreamReader* reader_;
};

class StreamWriter : public IXpStream {
 public:
  explicit StreamWriter(IZovStream* sink) : sink_(sink) {}
  std::int64_t GetSize() override;
  XpResult Write(const void* buffer, std::uint64_t count, std::uint64_t* countWritten) override;

 private:
  IZovStream* sink_;
};
