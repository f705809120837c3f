#pragma once

#include <functional>
#include <memory>

#include "XpResult.h"
#include "XpVolumeWatchDog.h"

class IZovFolderWatchManager;
class ZovCommandExecutor;

// Owns the volume watch (created here, started and stopped by the state machine) and is the
// first to hear of its events.
class XpFilePathConverter : public IXpVolumeWatchDogCallback {
 public:
  // watch: the volume watch to own; null makes one over the machine's mount table.
  explicit XpFilePathConverter(std::unique_ptr<XpVolumeWatchDogEx> watch = nullptr);
  ~XpFilePathConverter() override;
  XpFilePathConverter(const XpFilePathConverter&) = delete;
  XpFilePathConverter& operator=(const XpFilePathConverter&) = delete;

  void OnVolumeArrived(const XpString&) override {}
  void OnVolumeRemoved(const XpString&) override {}
  bool OnQueryRemove(char16_t) override { return true; }
  void OnRemoveFailed(char16_t) override {}
  // 0x8008 without a watch.
  virtual XpResult StopWatching();
  XpVolumeWatchDogEx* GetVolumeWatch() { return watch_.get(); }

 private:
  std::unique_ptr<XpVolumeWatchDogEx> watch_;
};

// Passes volume events on to the folder watching and, while a console is connected, queues the
// update of the registered folders on an arriving volume.
class ZovFilePathConverter : public XpFilePathConverter {
 public:
  ZovFilePathConverter(IZovFolderWatchManager& watchManager, ZovCommandExecutor& executor,
                       std::function<bool()> isDeviceConnected, std::unique_ptr<XpVolumeWatchDogEx> watch = nullptr);

  void OnVolumeArrived(const XpString& path) override;
  void OnVolumeRemoved(const XpString& path) override;
  bool OnQueryRemove(char16_t letter) override;
  void OnRemoveFailed(char16_t letter) override;

 private:
  IZovFolderWatchManager& watchManager_;
  ZovCommandExecutor& executor_;
  std::function<bool()> isDeviceConnected_;
};
