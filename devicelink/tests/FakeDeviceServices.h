/*
 * Answers a device's questions from maps and public fields that a test fills in, so no real
 * database or folder is needed. The lookups return success even on a miss, which shows in the
 * found flag alone.
 */
#pragma once

#include <map>
#include <string>

#include "IZovMtpDevice.h"

// The database and folders a device asks about, as a test sets them.
class FakeServices : public IZovMtpDeviceServices {
 public:
  XpResult GetElementByHandle(std::uint32_t handle, Element* element, bool* found) override {
    auto it = elements.find(handle);
    *found = it != elements.end();
    // On a miss *element keeps its old content, so a caller has to look at *found first.
    if (*found) *element = it->second;
    return 0;
  }
  XpResult GetMetadataByPath(const XpString& path, FormatMetadata* metadata, bool* found) override {
    // Paths are compared as exact UTF-8 text, so SetMetadata needs the very spelling the device
    // will ask for.
    auto it = metadata_.find(path.ToUtf8());
    *found = it != metadata_.end();
    if (*found) *metadata = it->second;
    return 0;
  }
  XpString GetAppFolder() override { return app; }
  XpString GetQgameFolder() override { return qgame; }
  XpString GetQsavedataFolder() override { return qsavedata; }
  bool IsVolumeAvailable(const XpString&) override { return volumeAvailable; }
  bool IsSuspending() override { return suspending; }

  void SetMetadata(const std::string& path, FormatMetadata metadata) { metadata_[path] = metadata; }

  std::map<std::uint32_t, Element> elements;
  XpString app = u"/home/u/Apps/APP/acct";
  XpString qgame = u"/home/u/Apps/QGAME/acct";
  XpString qsavedata = u"/home/u/Apps/QSAVEDATA/acct";
  bool volumeAvailable = true;
  bool suspending = false;

 private:
  std::map<std::string, FormatMetadata> metadata_;
};
