/*
 * Keeps received data apart from the user's files until it is complete, then swaps it into place,
 * and parks the data of paused receives. A receive gets a hidden staging folder, fills it, and
 * ZovInstallReceived moves the item to its final name; ZovRecoverHeldCopies repairs a swap that
 * was cut short. ZovPausedGetObjects renames a staging folder to a parked one and back, keeping
 * its records under one lock. New hidden folders are put on the services' temporary-folder list
 * before they appear on disk, so an interrupted run leaves nothing unlisted there.
 */
#include "ZovReceiveStaging.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "IZovRequestCoreServices.h"
#include "XpFileUtil.h"
#include "XpPath.h"
#include "XpTextConv.h"
#include "XpThread.h"

namespace {

std::atomic<bool> exchangeDisabled{false};
std::mutex hookLock;
std::function<void(int)> installHook;

// The hook is copied under the lock and called after its release, so a hook may replace itself
// without deadlocking on hookLock.
void Step(int step) {
  std::function<void(int)> hook;
  {
    std::lock_guard<std::mutex> guard(hookLock);
    hook = installHook;
  }
  if (hook) hook(step);
}

// A free hidden name "<prefix>%08x" in the folder, numbered from the tick count.
XpString FreeHiddenName(const XpString& folder, const char16_t* prefix) {
  // With a tick count of 0x1A2B the first try ends in "00001a2b" and the next in "00001a2c". After
  // 1000 taken names the result is empty, which callers must check. The name is only found free,
  // not reserved.
  std::uint32_t number = XpGetTickCount();
  for (int attempt = 0; attempt < 1000; ++attempt, ++number) {
    XpString name(prefix);
    name += XpString::Formatted(u"%08x", number);
    const XpString path = XpPathCombine(folder, name);
    if (!XpPathExists(path)) return path;
  }
  return XpString();
}

// Names are gathered before the caller acts on them, so entries can be moved or deleted without
// disturbing a running directory iteration. A folder that cannot be opened gives an empty list.
std::vector<XpString> ListNames(const XpString& folder) {
  std::vector<XpString> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(XpPathToNative(folder), error)) {
    names.push_back(XpPathFromNative(entry.path().filename().string()));
  }
  return names;
}

bool StartsWith(const XpString& text, const char16_t* prefix) {
  return text.View().starts_with(std::u16string_view(prefix));
}

// The held-copy folder of a staging folder: beside it, never a name the console can send into
// the staging folder itself.
XpString HeldFolderOf(const XpString& stagingFolder) {
  // The name is derived, not numbered: "_temp" gives ".QLN_Held__temp" in the same parent. The
  // same staging folder therefore leads to the same held folder each time.
  XpString name(kZovHeldPrefix);
  name += XpPathGetFileName(stagingFolder);
  return XpPathCombine(XpPathGetDirectory(stagingFolder), name);
}

}  // namespace

void ZovSetExchangeDisabledForTesting(bool disabled) { exchangeDisabled = disabled; }

void ZovSetInstallStepHookForTesting(std::function<void(int step)> hook) {
  std::lock_guard<std::mutex> guard(hookLock);
  installHook = std::move(hook);
}

XpResult ZovCreateStagingFolder(const XpString& folder, IZovRequestCoreServices* services, XpString* staging) {
  const XpString path = FreeHiddenName(folder, kZovStagingPrefix);
  if (path.IsEmpty()) return XP_E_ALREADY_EXISTS;
  // Listed before it exists: a crash right after the creation still leaves it to the purge.
  if (services != nullptr) services->RememberTempFolder(path);
  const XpResult result = XpCreateDirectory(path);
  if (result != XP_S_OK) {
    // The folder was never made, so its early listing is taken back.
    if (services != nullptr) services->ForgetTempFolder(path);
    return result;
  }
  *staging = path;
  return XP_S_OK;
}

XpResult ZovInstallReceived(const XpString& stagingFolder, const XpString& name, const XpString& finalFolder,
                            bool overwrite) {
  const XpString item = XpPathCombine(stagingFolder, name);
  const XpString target = XpPathCombine(finalFolder, name);
  bool isFolder = false;
  // With nothing at the final name a single move is enough, and overwrite plays no part.
  if (!XpPathExists(target, &isFolder)) return XpMoveFile(item, target);
  if (!overwrite) return XP_E_ALREADY_EXISTS;
  if (!exchangeDisabled) {
    Step(11);
    const XpResult exchanged = XpExchangePaths(item, target);
    if (exchanged == XP_S_OK) {
      Step(12);
      // After the exchange the staging path holds the old entry, so this deletes the replaced one
      // and not the new one.
      XpDeleteTree(item, true);
      return XP_S_OK;
    }
    // Only "not implemented" leads to the slower route below; another error ends the install.
    if (exchanged != XP_E_NOTIMPL) return exchanged;
  }
  const XpString held = HeldFolderOf(stagingFolder);
  XpResult result = XpCreateDirectory(held);
  // A held folder left by an earlier interrupted install has the same derived name and is reused.
  if (result != XP_S_OK && result != XP_E_ALREADY_EXISTS) return result;
  Step(1);
  // The old entry must leave the final name before the new one can take it. A kill between the two
  // moves leaves that name empty, which is what ZovRecoverHeldCopies looks for.
  result = XpMoveFile(target, XpPathCombine(held, name));
  if (result != XP_S_OK) {
    XpRemoveDirectory(held);
    return result;
  }
  Step(2);
  result = XpMoveFile(item, target);
  if (result != XP_S_OK) {
    // The new entry did not get in, so the old one goes back to its name.
    XpMoveFile(XpPathCombine(held, name), target);
    XpRemoveDirectory(held);
    return result;
  }
  Step(3);
  XpDeleteTree(held, true);
  return XP_S_OK;
}

void ZovRecoverHeldCopies(const XpString& folder) {
  for (const XpString& heldName : ListNames(folder)) {
    if (!StartsWith(heldName, kZovHeldPrefix)) continue;
    const XpString held = XpPathCombine(folder, heldName);
    for (const XpString& name : ListNames(held)) {
      // Recovery knows only the folder and the entry name, so ".QLN_Held__temp/a.bin" returns to
      // "a.bin" right beside the held folder, and only if that name is free.
      const XpString target = XpPathCombine(folder, name);
      if (!XpPathExists(target)) XpMoveFile(XpPathCombine(held, name), target);
    }
    XpDeleteTree(held, true);
  }
}

XpResult ZovPausedGetObjects::AddPausedGetObject(const ZovTransferRequestRecord& record) {
  XpSingleLock guard(lock_);
  // Request ids are the keys for resuming, so a duplicate is refused before anything on disk
  // changes.
  for (const ZovTransferRequestRecord& held : records_) {
    if (held.requestId == record.requestId) return XP_E_ALREADY_PRESENT;
  }
  if (record.stagingFolder.IsEmpty() || !XpIsDirectory(record.stagingFolder)) return XP_E_FILE_NOT_FOUND;
  while (records_.size() >= kMaxParked) DropOldestLocked();
  // The parked path is set in a copy; the caller's record stays as it was.
  ZovTransferRequestRecord parked = record;
  parked.parkedFolder = FreeHiddenName(XpPathGetDirectory(record.stagingFolder), kZovParkedPrefix);
  if (parked.parkedFolder.IsEmpty()) return XP_E_ALREADY_EXISTS;
  if (services_ != nullptr) services_->RememberTempFolder(parked.parkedFolder);
  const XpResult moved = XpMoveFile(record.stagingFolder, parked.parkedFolder);
  if (moved != XP_S_OK) {
    if (services_ != nullptr) services_->ForgetTempFolder(parked.parkedFolder);
    return moved;
  }
  // A tree's own staging folder is now empty of meaning; its listing goes with it.
  if (services_ != nullptr && record.stagingFolder.Differs(record.targetFolder)) {
    services_->ForgetTempFolder(record.stagingFolder);
  }
  records_.push_back(parked);
  return XP_S_OK;
}

// Only the record changes hands here. The caller becomes responsible for the folder named in
// parkedFolder.
XpResult ZovPausedGetObjects::RemovePausedGetObject(std::uint32_t key, ZovTransferRequestRecord* record) {
  XpSingleLock guard(lock_);
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    if (it->requestId != key) continue;
    *record = *it;
    records_.erase(it);
    return XP_S_OK;
  }
  return XP_E_NOTFOUND;
}

XpResult ZovPausedGetObjects::TakePausedGetObjectForResume(std::uint32_t key, ZovTransferRequestRecord* record) {
  ZovTransferRequestRecord taken;
  // Removing the record first means that of two threads resuming the same key only one gets it.
  // The lock is released again before the folder work below.
  const XpResult removed = RemovePausedGetObject(key, &taken);
  if (removed != XP_S_OK) return removed;
  if (taken.parkedFolder.IsEmpty()) return XP_E_WRONGSTATE;
  // The media transfer folders and "_temp" hold one request at a time; what a later request left
  // there is not this request's.
  if (taken.stagingFolder.Equals(taken.targetFolder) && XpPathExists(taken.stagingFolder)) {
    XpDeleteTree(taken.stagingFolder, true);
  }
  // A tree's staging folder is listed before the move and the parked folder is dropped from the
  // list after it, so the data lies under a listed name throughout.
  if (services_ != nullptr && taken.stagingFolder.Differs(taken.targetFolder)) {
    services_->RememberTempFolder(taken.stagingFolder);
  }
  const XpResult moved = XpMoveFile(taken.parkedFolder, taken.stagingFolder);
  // On failure the parked data stays listed for the start-up purge.
  if (moved != XP_S_OK) return moved;
  if (services_ != nullptr) services_->ForgetTempFolder(taken.parkedFolder);
  taken.parkedFolder = XpString();
  *record = taken;
  return XP_S_OK;
}

// The caller must hold lock_ and make sure records_ is not empty, as front() on an empty deque is
// undefined.
void ZovPausedGetObjects::DropOldestLocked() {
  const ZovTransferRequestRecord oldest = records_.front();
  records_.pop_front();
  if (!oldest.parkedFolder.IsEmpty()) {
    XpDeleteTree(oldest.parkedFolder, true);
    if (services_ != nullptr) services_->ForgetTempFolder(oldest.parkedFolder);
  }
}

void ZovPausedGetObjects::DropAll() {
  XpSingleLock guard(lock_);
  while (!records_.empty()) DropOldestLocked();
}

std::size_t ZovPausedGetObjects::Count() {
  XpSingleLock guard(lock_);
  return records_.size();
}
