#pragma once

#include <cstdint>
#include <deque>
#include <functional>

#include "XpLock.h"
#include "XpResult.h"
#include "XpString.h"
#include "ZovTransferFolders.h"

class IZovRequestCoreServices;

// One receive request from the console (also the record the paused list keeps).
struct ZovTransferRequestRecord {
  std::uint32_t requestId = 0;
  std::uint32_t targetHandle = 0;
  std::uint32_t overwrite = 0;
  std::uint32_t consoleHandle = 0;
  XpString targetFolder;
  // The folder holding only this request's data: the media transfer folder, the saved data's
  // "_temp", or a tree receive's own hidden folder beside its target.
  XpString stagingFolder;
  XpString parkedFolder;
};

// Hidden names no scan lists (the staging and parked prefixes are the temporary-folder list's).
inline constexpr char16_t kZovHeldPrefix[] = u".QLN_Held_";

// Makes a new hidden staging folder in the folder and lists it for the start-up purge.
XpResult ZovCreateStagingFolder(const XpString& folder, IZovRequestCoreServices* services, XpString* staging);

// Moves the received item stagingFolder/name to finalFolder/name. Over an existing entry (only
// with overwrite) the two are exchanged in one step; where the file system cannot, the old entry
// is held in a hidden folder beside the staging folder until the new one is in place, so that a
// kill at any point leaves the old or the new entry (after ZovRecoverHeldCopies). The caller
// removes the staging folder. An existing entry with overwrite false gives 0x810A.
XpResult ZovInstallReceived(const XpString& stagingFolder, const XpString& name, const XpString& finalFolder,
                            bool overwrite);

// Puts a held old copy back where its final name is empty and drops held copies whose final name
// is filled; run before each receive into the folder and at start-up before the purge.
void ZovRecoverHeldCopies(const XpString& folder);

// Test hooks: force the fallback without exchange; a step callback called before every swap step
// (1 hold old, 2 move new in, 3 drop old; 11 exchange, 12 drop old).
void ZovSetExchangeDisabledForTesting(bool disabled);
void ZovSetInstallStepHookForTesting(std::function<void(int step)> hook);

// The paused receives, oldest first, at most 15. Parking moves a request's staging folder to a
// hidden ".QLN_Transfer%08x" folder beside it; nothing else of the target is touched.
class ZovPausedGetObjects {
 public:
  static constexpr std::size_t kMaxParked = 15;

  explicit ZovPausedGetObjects(IZovRequestCoreServices* services) : services_(services) {}
  // 0x8005 when a record with the request id is held.
  XpResult AddPausedGetObject(const ZovTransferRequestRecord& record);
  // 0x8007 no record with the key, 0x8008 no parked folder; moves the data back to the staging
  // folder.
  XpResult TakePausedGetObjectForResume(std::uint32_t key, ZovTransferRequestRecord* record);
  // 0x8007 when absent; the parked data stays (the caller removes it).
  XpResult RemovePausedGetObject(std::uint32_t key, ZovTransferRequestRecord* record);
  // Every record dropped with its parked data (the console that paused them is gone).
  void DropAll();
  std::size_t Count();

 private:
  void DropOldestLocked();

  XpCriticalSection lock_;
  IZovRequestCoreServices* services_;
  std::deque<ZovTransferRequestRecord> records_;
};
