#pragma once

#include "XpPath.h"

// The configured home folders as the framework layer sees them: the pending value of each.
class IZofConfiguration {
 public:
  virtual ~IZofConfiguration() = default;
  // Stores the path as pending and marks the home changed, unless it names the same place.
  virtual void SetPhotoHomePath(const XpPath& path) = 0;
  virtual XpPath GetPhotoHomePath() = 0;
  virtual void SetMusicHomePath(const XpPath& path) = 0;
  virtual XpPath GetMusicHomePath() = 0;
  virtual void SetVideoHomePath(const XpPath& path) = 0;
  virtual XpPath GetVideoHomePath() = 0;
};
