/*
 * Relays volume events from an owned watch to the folder-watch manager and queues a folder update
 * for an arrival. The base registers itself with the watch on construction, and the derived class
 * overrides its handlers; manager and executor are held by reference, so both must outlive it.
 */
#include "ZovFilePathConverter.h"

#include "ZovCommandExecutor.h"
#include "ZovFolderUpdateCommands.h"
#include "ZovFolderWatch.h"

XpFilePathConverter::XpFilePathConverter(std::unique_ptr<XpVolumeWatchDogEx> watch)
    : watch_(watch ? std::move(watch) : std::make_unique<XpVolumeWatchDogEx>()) {
  watch_->AddCallback(this);
}

XpFilePathConverter::~XpFilePathConverter() {
  if (watch_) {
    // By now the derived part is destroyed, so an event would reach only the base's empty
    // handlers.
    watch_->Stop();
    watch_->RemoveCallback(this);
  }
}

XpResult XpFilePathConverter::StopWatching() { return watch_ ? watch_->Stop() : XP_E_WRONGSTATE; }

ZovFilePathConverter::ZovFilePathConverter(IZovFolderWatchManager& watchManager, ZovCommandExecutor& executor,
                                           std::function<bool()> isDeviceConnected,
                                           std::unique_ptr<XpVolumeWatchDogEx> watch)
    : XpFilePathConverter(std::move(watch)),
      watchManager_(watchManager),
      executor_(executor),
      isDeviceConnected_(std::move(isDeviceConnected)) {}

void ZovFilePathConverter::OnVolumeArrived(const XpString& path) {
  // An empty predicate counts as disconnected. The manager then misses the arrival too, whereas
  // removals are forwarded regardless.
  if (!isDeviceConnected_ || !isDeviceConnected_()) return;
  watchManager_.OnVolumeArrived(path);
  executor_.Post(ZovCommandPtr(new ZovCommandUpdateFolderMountedDrive(path)));  // refused: dropped
}

void ZovFilePathConverter::OnVolumeRemoved(const XpString& path) { watchManager_.OnVolumeRemoved(path); }

bool ZovFilePathConverter::OnQueryRemove(char16_t letter) { return watchManager_.OnQueryRemove(letter); }

void ZovFilePathConverter::OnRemoveFailed(char16_t letter) { watchManager_.OnRemoveFailed(letter); }
