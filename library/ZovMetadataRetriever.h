#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "XpLock.h"
#include "XpMemoryFile.h"
#include "XpPath.h"
#include "XpResult.h"
#include "XpSharedPtr.h"
#include "XpString.h"
#include "ZofRegistrationContext.h"

struct MetadataResult;
struct MetadataText;
class ISaveDataInformer;

// Results of the metadata bridge.
constexpr XpResult ZOF_E_METAGEN_READ_FAILED = 0xC101;
constexpr XpResult ZOF_E_METAGEN_NOT_CONTENT = 0xC103;
constexpr XpResult ZOF_E_METAGEN_KIND_NOT_REQUESTED = 0xC104;
constexpr XpResult ZOF_E_METAGEN_UNSUPPORTED = 0xC105;

// The metadata library in the program's folder.
inline constexpr const char16_t* kZofMetaGenLibraryName = u"libQLNMetaGen.so";

// Request kinds of the library's GetMetadata.
constexpr int kZofMetaGenMusic = 1;
constexpr int kZofMetaGenPhoto = 2;
constexpr int kZofMetaGenVideo = 3;
constexpr int kZofMetaGenVideoAsPicture = 4;

// Loads the metadata library once and binds its eight exports; a library missing any export is
// not used at all, and a failed load is never retried. Every call is made with the wrapper's
// lock held.
class ZofMetaGenInternal {
 public:
  // A bare file name is looked up in the program's folder, an absolute path taken as it is.
  explicit ZofMetaGenInternal(const XpString& libraryPath);
  virtual ~ZofMetaGenInternal();
  ZofMetaGenInternal(const ZofMetaGenInternal&) = delete;
  ZofMetaGenInternal& operator=(const ZofMetaGenInternal&) = delete;

  void Load();
  bool IsBound();
  void Initialize(int languageKey);
  void Uninitialize();
  // 0 when GetMetadata gave a record (for music, one whose status is absent or 1); else 0xC101.
  XpResult ProbeMetadata(const XpPath& path, int kind);
  XpResult GetMetadataContext(const XpPath& path, int kind, ZofRegistrationContextPtr& context);
  // option 1 sort key, 0 search key; the key's bytes are written at the file's position.
  XpResult GetSortKey(const XpString& text, XpMemoryFile& key, std::uint8_t option);
  ISaveDataInformer* GetSaveDataInformer(const XpString& folder);

 private:
  using InitializeFn = int (*)(int);
  using UninitializeFn = void (*)();
  using GetMetadataFn = int (*)(const char*, int, MetadataResult**);
  using ReleaseMetadataFn = int (*)(MetadataResult*);
  using GetSortKeyFn = int (*)(const char*, int, std::uint8_t**, int*, std::uint8_t);
  using ReleaseSortKeyFn = void (*)(std::uint8_t*);
  using GetSaveDataInformerFn = ISaveDataInformer* (*)(const char16_t*);
  using CancelFn = void (*)();

  void BuildContext(const XpPath& path, const MetadataResult& record, ZofRegistrationContextPtr& context);
  void FillCommon(const XpPath& path, const MetadataResult& record, ZofAbstractRegistrationContext& context,
                  ZofMetadataInfoContent& info, XpDateTime& fileCreated);
  void FillMusicContext(const XpPath& path, const MetadataResult& record, ZofMusicRegistrationContext& context);
  void FillPhotoContext(const XpPath& path, const MetadataResult& record, ZofPhotoRegistrationContext& context);
  void FillVideoContext(const XpPath& path, const MetadataResult& record, ZofVideoRegistrationContext& context);
  // A record text with its library-made sort key and a search key made here.
  void FillKeyedText(const MetadataText& text, const MetadataText& sortKey, Nullable<XpString>& value,
                     XpMemoryFile& forSort, XpMemoryFile& forSearch);
  void FillTitleKeys(ZofMetadataInfo& info);

  XpString libraryPath_;
  bool loaded_ = false;
  void* module_ = nullptr;
  InitializeFn initialize_ = nullptr;
  UninitializeFn uninitialize_ = nullptr;
  GetMetadataFn getMetadata_ = nullptr;
  ReleaseMetadataFn releaseMetadata_ = nullptr;
  GetSortKeyFn getSortKey_ = nullptr;
  ReleaseSortKeyFn releaseSortKey_ = nullptr;
  GetSaveDataInformerFn getSaveDataInformer_ = nullptr;
  CancelFn cancel_ = nullptr;
};

class ZofLibrarySaveDataInformer;
class IZofSaveDataInformer;
class ZofExcludedFolderChecker;

// The binder and the one lock that every call into the metadata library is made under: the
// library keeps one result record per process and must never serve two requests at once. Held
// through XpSharedPtr; the last reference unloads the library.
class ZofMetaGenWrapper {
 public:
  explicit ZofMetaGenWrapper(const XpString& libraryPath);
  ZofMetaGenWrapper(const ZofMetaGenWrapper&) = delete;
  ZofMetaGenWrapper& operator=(const ZofMetaGenWrapper&) = delete;

  void Initialize(int languageKey);
  void Uninitialize();
  XpResult GetMetadataContext(const XpPath& path, int kind, ZofRegistrationContextPtr& context);
  // The object type of an ".mp4" file by probing as kinds 4, 3 and 1 under one lock hold:
  // 0x10000400 video, 0x10000100 music, 0 neither; 1 for any other file.
  std::uint32_t DetectMp4Kind(const XpPath& path);
  XpResult GetSortKey(const XpString& text, XpMemoryFile& key, std::uint8_t option);
  // The library's informer for a folder, every call of which (its deletion too) is made under the
  // wrapper's lock; null when the folder is empty or the library gives none.
  static XpSharedPtr<ZofLibrarySaveDataInformer> GetLibrarySaveDataInformer(
      const XpSharedPtr<ZofMetaGenWrapper>& wrapper, const XpString& folder);
  // 0x8004 for an empty path or one not of folder kind, 0x8106 when it is no existing folder,
  // 0x8119 when the library gives no informer.
  static XpResult CreateSaveDataInformer(XpSharedPtr<IZofSaveDataInformer>& informer,
                                         const XpSharedPtr<ZofMetaGenWrapper>& wrapper, const XpPath& folder);

 private:
  friend class ZofLibrarySaveDataInformer;

  std::unique_ptr<ZofMetaGenInternal> binder_;
  XpCriticalSection lock_;
};

// The library's save-data informer behind the wrapper's lock. Results are the library's (0 on
// success); texts come back without their terminating 0.
class ZofLibrarySaveDataInformer {
 public:
  ZofLibrarySaveDataInformer(const XpSharedPtr<ZofMetaGenWrapper>& wrapper, ISaveDataInformer* informer);
  ~ZofLibrarySaveDataInformer();
  ZofLibrarySaveDataInformer(const ZofLibrarySaveDataInformer&) = delete;
  ZofLibrarySaveDataInformer& operator=(const ZofLibrarySaveDataInformer&) = delete;

  bool IsSaveData();
  int GetTitle(std::vector<char16_t>& text);
  int GetSavedataTitle(std::vector<char16_t>& text);
  int GetParentalLevel(std::uint32_t* level);
  int GetSavedataDetail(std::vector<char16_t>& text);
  int GetSavedataDirectory(std::vector<char16_t>& text);

 private:
  XpSharedPtr<ZofMetaGenWrapper> wrapper_;
  ISaveDataInformer* informer_;  // owned; deleted under the lock
};

// The application's road into the metadata library: initialises it with the configured language
// and turns its records into registration contexts. Any thread may call it.
class ZovMetadataRetriever {
 public:
  ZovMetadataRetriever(std::int32_t languageIndex, const XpString& libraryPath = kZofMetaGenLibraryName);
  virtual ~ZovMetadataRetriever();
  ZovMetadataRetriever(const ZovMetadataRetriever&) = delete;
  ZovMetadataRetriever& operator=(const ZovMetadataRetriever&) = delete;

  virtual std::uint32_t DetectMp4Kind(const XpPath& path);

  // The library's language key: the index, or 1 when it lies outside 0 to 18.
  static int GetLanguageKey(std::int32_t languageIndex);
  // Search key (option 0) and sort key (option 1), appended to the memory file.
  XpResult GetSortKey(const XpString& text, XpMemoryFile& key);
  XpResult GetSortKeyFlagged(const XpString& text, XpMemoryFile& key);
  XpResult CreateRegistrationContext(const XpPath& path, std::uint32_t requestFlags,
                                     ZofRegistrationContextPtr& context);
  // As above; a video context also records the name of the folder holding the file.
  XpResult CreateRegistrationContextWithFolderName(const XpPath& path, std::uint32_t requestFlags,
                                                   ZofRegistrationContextPtr& context);
  XpResult CreateFileSystemContext(const XpPath& path, std::uint32_t requestFlags, ZofRegistrationContextPtr& context,
                                   bool blankKey);
  const XpSharedPtr<ZofMetaGenWrapper>& GetWrapper() const { return wrapper_; }

  // Save data of the earlier handheld (one folder per item below the QSAVEDATA folder).
  bool IsSaveDataFolder(const XpPath& folder);
  // Read through the library's informer: 0x8004 empty path or a file, 0x8003 not save data.
  XpResult CreateSaveDataContext(const XpPath& folder, const ZofExcludedFolderChecker& checker,
                                 ZofRegistrationContextPtr& context);
  // From the folder alone: 0x8004 empty path or a file, 0x8000 not strictly inside QSAVEDATA.
  XpResult CreateSaveDataFolderContext(const XpPath& folder, const ZofExcludedFolderChecker& checker,
                                       ZofRegistrationContextPtr& context, bool blankKey);

 private:
  XpResult ReadMp4(const XpPath& path, std::uint32_t requestFlags, ZofRegistrationContextPtr& context);

  XpSharedPtr<ZofMetaGenWrapper> wrapper_;
};

// Makes the process's one retriever on first use, once, whichever threads ask at the same time;
// owned by the browser core.
class ZovMetadataRetrieverHolder {
 public:
  ZovMetadataRetrieverHolder(std::function<std::int32_t()> languageIndex,
                             const XpString& libraryPath = kZofMetaGenLibraryName);
  ZovMetadataRetriever& Get();

 private:
  std::function<std::int32_t()> languageIndex_;
  XpString libraryPath_;
  std::once_flag once_;
  std::unique_ptr<ZovMetadataRetriever> retriever_;
};
