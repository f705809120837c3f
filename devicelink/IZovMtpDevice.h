#pragma once

#include <cstdint>
#include <vector>

#include "XpDateTime.h"
#include "XpResult.h"
#include "XpSharedPtr.h"
#include "XpStream.h"
#include "XpString.h"

class MtpDevice;

// Sink of a data phase from the console, as the request handlers pass it.
class IZovStream {
 public:
  virtual ~IZovStream() = default;
  virtual bool CanWrite() = 0;
  virtual bool CanSeek() = 0;
  // Only origin 0 (from the start) is supported.
  virtual XpResult Seek(std::int64_t offset, int origin) = 0;
  virtual XpResult Close() = 0;
  // Called once after a completed transfer.
  virtual XpResult Finish() = 0;
  virtual XpResult SetSize(std::uint64_t size) = 0;
  virtual std::uint64_t GetSize() = 0;
  // Writes at the current position, growing the stream.
  virtual XpResult Write(const void* data, std::uint32_t count) = 0;
};

// Source of a data phase to the console.
class IZovStreamReader {
 public:
  virtual ~IZovStreamReader() = default;
  // Bytes left.
  virtual std::uint64_t GetSize() = 0;
  // 0 on success, 0x8104 at the end; any other code ends the transfer.
  virtual XpResult Read(void* buffer, std::uint32_t count, std::uint32_t* countRead) = 0;
  // As IXpStream's: where the next bytes lie in an open file (false, the default, when they do
  // not), and bytes a sender took from there itself counted as read.
  virtual bool GetFileRange(XpFileRange*) { return false; }
  virtual XpResult SkipRead(std::uint64_t) { return XP_E_NOTIMPL; }
};

// Per-task callback of the request handlers.
class IZovMtpCommandCallback {
 public:
  virtual ~IZovMtpCommandCallback() = default;
  virtual bool IsAborted() = 0;
  virtual bool IsPaused() = 0;
};

// What the device link needs of the application core and the content library; the core
// supplies the real one, tests a fake.
class IZovMtpDeviceServices {
 public:
  struct Element {
    std::uint32_t objectType = 0;
    XpString path;
  };
  // Metadata of a registered file as the object-format choice reads it: the content kind
  // (0x100 music, 0x200 photo, 0x400 video, other values none) and the codec numbers, -1 when
  // absent.
  struct FormatMetadata {
    std::uint32_t kind = 0;
    std::int32_t audioCodec = -1;
    std::int32_t photoCodec = -1;
    std::int32_t videoCodec = -1;
  };
  virtual ~IZovMtpDeviceServices() = default;
  // The database object of a handle; `found` false when there is none.
  virtual XpResult GetElementByHandle(std::uint32_t handle, Element* element, bool* found) = 0;
  // The database element of a path and its metadata; `found` false when there is no element.
  virtual XpResult GetMetadataByPath(const XpString& path, FormatMetadata* metadata, bool* found) = 0;
  // Application folders below the application home (empty when no home is set).
  virtual XpString GetAppFolder() = 0;
  virtual XpString GetQgameFolder() = 0;
  virtual XpString GetQsavedataFolder() = 0;
  // Only the USB console's format table asks for these two.
  virtual XpString GetHvgameFolder() { return XpString(); }
  virtual XpString GetQvmFolder() { return XpString(); }
  // False when the volume that holds the path is gone.
  virtual bool IsVolumeAvailable(const XpString& path) = 0;
  // The application's suspending flag (the PC is about to sleep).
  virtual bool IsSuspending() = 0;
};

// Progress and abort queries that the engine asks during transfers.
class IMtpFuncCallback {
 public:
  virtual ~IMtpFuncCallback() = default;
  // Before each packet of a data phase; 0 to go on, 0xE203 to stop.
  virtual XpResult OnProgress(MtpDevice* device, std::uint64_t done, std::uint64_t total) = 0;
  virtual bool IsCancelled() = 0;
  virtual bool IsSuspended() = 0;
};

// The adapter the devices build on the stack around each transfer.
class MtpFuncCallback : public IMtpFuncCallback {
 public:
  MtpFuncCallback(IZovMtpCommandCallback* callback, IZovMtpDeviceServices* services)
      : callback_(callback), services_(services) {}
  XpResult OnProgress(MtpDevice* device, std::uint64_t done, std::uint64_t total) override;
  bool IsCancelled() override;
  bool IsSuspended() override;
  virtual bool IsPaused();

 private:
  IZovMtpCommandCallback* callback_;
  IZovMtpDeviceServices* services_;
};

// The connected console as the request handlers see it (network or USB).
class IZovMtpDevice {
 public:
  virtual ~IZovMtpDevice() = default;
  virtual bool IsConnected() = 0;
  virtual XpString GetDeviceId() = 0;
  virtual std::uint32_t GetConnectionKind() = 0;
  virtual XpResult ExecuteDataOut(std::uint32_t code, const std::vector<std::uint32_t>& params,
                                  IZovStreamReader* source, std::uint32_t* responseCode,
                                  IZovMtpCommandCallback* callback) = 0;
  virtual XpResult Execute(std::uint32_t code, const std::vector<std::uint32_t>& params, std::uint32_t* responseCode,
                           IZovMtpCommandCallback* callback) = 0;
  virtual XpResult ExecuteDataIn(std::uint32_t code, const std::vector<std::uint32_t>& params, IZovStream* sink,
                                 std::uint32_t* responseCode, IZovMtpCommandCallback* callback) = 0;
  virtual XpResult GetResponseParams(std::vector<std::uint32_t>* params) = 0;
  virtual XpResult ReceiveObjectToFile(std::uint32_t handle, const XpString& path, IZovMtpCommandCallback* callback,
                                       std::uint64_t expectedSize) = 0;
  virtual XpResult GetObjectProperties(std::uint32_t handle, XpString* name, std::uint64_t* size, XpDateTime* created,
                                       XpDateTime* modified, bool* isFolder) = 0;
  virtual XpResult SendObjectFromFile(std::uint32_t objectHandle, std::uint32_t parentHandle, std::uint32_t* newHandle,
                                      IZovMtpCommandCallback* callback, std::uint64_t* fileSize) = 0;
  virtual XpResult SendObjectInfo(std::uint32_t objectHandle, std::uint32_t parentHandle, std::uint32_t* newHandle) = 0;
  virtual XpResult GetObjectHandles(std::uint32_t parentHandle, std::vector<std::uint32_t>* handles) = 0;
  virtual XpResult ReceivePartialObjectToMemory(std::uint32_t handle, void* buffer, std::uint32_t bufferSize,
                                                IZovMtpCommandCallback* callback) = 0;
  // Ends the link as a protocol fault of the console does, so that it is handled as lost.
  // Nothing for a USB console, whose events the system delivers.
  virtual void EndLinkAsFault() {}
  // This console as a request that came on the network link numbered `link` sees it: connected,
  // and carrying operations, only while that link is up; once the console is on another link
  // every operation returns 0xE30D and nothing goes out. Empty for a console without such links.
  virtual XpSharedPtr<IZovMtpDevice> BoundToLink(std::uint64_t link) {
    (void)link;
    return XpSharedPtr<IZovMtpDevice>();
  }
};
