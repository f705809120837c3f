#pragma once

// Splits a video's path into root, folders, base name and extension and rebuilds it
// with another extension (sidecar pictures and related files). '/' separates the
// parts; ':' marks a root only in "http:"/"https:" URLs and drive-style names.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

namespace video_parser {

class iVideoPath {
 public:
  virtual ~iVideoPath() = default;
  virtual const char* GetFullPath() = 0;
  virtual const char* GetRoot() const = 0;
  virtual const char* GetDirectory(int32_t n) const = 0;
  virtual const char* GetDirectoryPath() const = 0;
  virtual const char* GetBaseName() const = 0;
  virtual const char* GetExtension() const = 0;
  virtual int32_t GetFolderNumber() const = 0;
  virtual int32_t GetClipNumber() const = 0;
  virtual int32_t GetDirectoryCount() const = 0;
  virtual uint32_t CheckValid() const = 0;
  virtual uint32_t BuildPath(const char* root, const char* extension, std::string* out) const = 0;
  virtual const char* const* GetRelatedExtensions() const = 0;
  virtual int32_t GetState() const = 0;
};

class cVideoPath : public iVideoPath {
 public:
  explicit cVideoPath(const char* text);
  const char* GetFullPath() override;
  const char* GetRoot() const override;
  const char* GetDirectory(int32_t n) const override;
  const char* GetDirectoryPath() const override;
  const char* GetBaseName() const override;
  const char* GetExtension() const override;
  int32_t GetFolderNumber() const override { return -1; }
  int32_t GetClipNumber() const override { return -1; }
  int32_t GetDirectoryCount() const override;
  uint32_t CheckValid() const override;
  uint32_t BuildPath(const char* root, const char* extension, std::string* out) const override;
  const char* const* GetRelatedExtensions() const override;
  int32_t GetState() const override { return state_; }

 protected:
  bool Valid() const { return state_ == 1; }
  void Invalidate(int32_t state);

  std::string given_;
  std::string fullPath_;
  bool hasFullPath_ = false;
  bool hasRoot_ = false;
  std::string root_;
  std::string directoryPath_;
  std::vector<std::string> directories_;
  bool hasBase_ = false;
  std::string base_;
  bool hasExtension_ = false;
  std::string extension_;
  char separator_ = '/';
  int32_t directoryCount_ = -1;
  int32_t state_ = -1;
  int32_t missingAfterRoot_ = 0;
  bool leadingSeparator_ = false;
};

class cVideoPathMp4 : public cVideoPath {
 public:
  using cVideoPath::cVideoPath;
  const char* const* GetRelatedExtensions() const override;
};

class cVideoPathM4v : public cVideoPath {
 public:
  using cVideoPath::cVideoPath;
  const char* const* GetRelatedExtensions() const override;
};

class cVideoPathMnv : public cVideoPath {
 public:
  using cVideoPath::cVideoPath;
};

class cVideoPathEts : public cVideoPath {
 public:
  using cVideoPath::cVideoPath;
  const char* const* GetRelatedExtensions() const override;
};

// The maker's recordings: MPE_ROOT/<nnn>AEV01/MA?xxnnn.MGV.
class cVideoPathMgv : public cVideoPath {
 public:
  explicit cVideoPathMgv(const char* text);
  int32_t GetFolderNumber() const override { return Valid() ? folderNumber_ : -1; }
  int32_t GetClipNumber() const override { return Valid() ? clipNumber_ : -1; }
  const char* const* GetRelatedExtensions() const override;

 private:
  bool ApplyFolderRule();

  int32_t clipNumber_ = -1;
  int32_t folderNumber_ = -1;
  char folderLetter_ = 0;
  char folderSuffix_[5] = {};
  char clipHead_[6] = {};
  std::string beforeRoot_;
};

// The files that travel with a recording: an operator owns a path of its container's class and
// builds the related paths from it.
class iVideoOperator {
 public:
  virtual ~iVideoOperator() = default;
  virtual uint32_t Init() = 0;
  virtual uint32_t Term() = 0;
  virtual const char* const* GetRelatedExtensions() const = 0;
  virtual int32_t GetRelatedCount() const = 0;
  virtual uint32_t BuildRelatedPath(int32_t index, std::string* out) const = 0;
  virtual uint32_t BuildPathWithExtension(const char* extension, std::string* out) const = 0;
};

class cVideoOperator : public iVideoOperator {
 public:
  // Takes over the path; a null path (no memory) leaves the operator invalid.
  explicit cVideoOperator(iVideoPath* path) : path_(path) {}
  ~cVideoOperator() override;
  cVideoOperator(const cVideoOperator&) = delete;
  cVideoOperator& operator=(const cVideoOperator&) = delete;
  uint32_t Init() override { return 0; }
  uint32_t Term() override { return 0; }
  const char* const* GetRelatedExtensions() const override;
  int32_t GetRelatedCount() const override;
  uint32_t BuildRelatedPath(int32_t index, std::string* out) const override;
  uint32_t BuildPathWithExtension(const char* extension, std::string* out) const override;

 private:
  iVideoPath* path_;
};

// One operator class per container, each on the path class of its container.
template <class Path>
class cVideoOperatorOn : public cVideoOperator {
 public:
  explicit cVideoOperatorOn(const char* path) : cVideoOperator(new (std::nothrow) Path(path)) {}
};
using cVideoOperatorMp4 = cVideoOperatorOn<cVideoPathMp4>;
using cVideoOperatorMgv = cVideoOperatorOn<cVideoPathMgv>;
using cVideoOperatorMnv = cVideoOperatorOn<cVideoPathMnv>;
using cVideoOperatorM4v = cVideoOperatorOn<cVideoPathM4v>;
using cVideoOperatorEts = cVideoOperatorOn<cVideoPathEts>;

// The operator for a source path whose extension names one of the given containers (compared
// without regard to case), made and initialised; *out is null on failure.
uint32_t VideoCreateOperator(const char* path, bool transportStream, iVideoOperator** out);

}  // namespace video_parser

namespace video_parser {

// stem + the first suffix whose file exists, trying the exact spellings first and then
// any letter case of the suffix (of several, the first in the order they are tried by name); empty
// when none exists. The cost does not grow with the folder or its names: the folders last looked in
// are kept listed while their modification and change times stay as they were, and a folder too
// large to keep is remembered by the endings of its names, so that only spellings whose ending it
// holds are tried by name. Safe to call from several threads.
std::string VideoFindSidecar(const std::string& stem, std::initializer_list<const char*> suffixes);

// The most bytes of names the kept listings hold together, so tests can make a small folder too
// large to keep; 0 restores the default. Forgets every kept listing and every folder remembered as
// too large.
void VideoSetKeptListingBytesForTesting(size_t bytes);

// Moves the clock that tells whether a folder has been left alone long enough to keep its listing
// the given seconds ahead (0: the real clock), so that tests can have a folder they just made count
// as settled: its change time cannot be put into the past.
void VideoSetListingClockAheadForTesting(time_t seconds);

}  // namespace video_parser
