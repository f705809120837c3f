#pragma once

#include "XpPath.h"

// The configured home folders, as the photo and video roots read them.
class IZofConfiguration {
 public:
  virtual ~IZofConfiguration() = default;
  virtual XpPath GetPhotoHomePath() = 0;
  virtual XpPath GetMusicHomePath() = 0;
  virtual XpPath GetVideoHomePath() = 0;
};
