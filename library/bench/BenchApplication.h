/*
 * Lets a benchmark run real library commands in its own process, by standing in for both the
 * application and its browser core. Constructing a BenchApplication sets the home folders,
 * installs the object as the process-wide application and starts the command executor; destroying
 * it undoes the installation. A benchmark then passes commands to Run, which blocks until each has
 * its result, and brackets the call with ProcessorMs to get its cost. Database opening goes
 * through one connection source, and element lookups through one accessor built on first use.
 */
#pragma once

// The application as the library's benchmarks see it: the tree's Music, Pictures and Videos folders
// (or the whole tree as every home) over one database file, the commands run on their own thread.

#include <sys/resource.h>

#include <filesystem>
#include <memory>

#include "IZovApplication.h"
#include "XpTextConv.h"
#include "ZofCapabilityInformation.h"
#include "ZofFileClassification.h"
#include "ZovCommandExecutor.h"
#include "ZovConfiguration.h"
#include "ZovDBAccessorZovDB.h"
#include "ZovDBConnectionKeeper.h"
#include "ZovDBElementRegistration.h"
#include "ZovMetadataRetriever.h"

// Answers no to every capability question, so code that asks through GetCapabilityInformation sees
// a client with no features.
class IgnoredCapabilities : public IZofCapabilityInformation {
 public:
  bool HasFeature(std::uint32_t) const override { return false; }
  bool HasTripleWithFirst(std::uint32_t) const override { return false; }
  bool HasPairWithFirst(std::uint32_t) const override { return false; }
  bool HasExtendedFeature(std::uint32_t) const override { return false; }
};

class BenchApplication : public IZovApplication, public IZovBrowserCore {
 public:
  // The lambdas given to source_ hold this and a copy of the database path, so the caller's path
  // may go away while the object may not move.
  BenchApplication(const std::filesystem::path& tree, const std::filesystem::path& database)
      : source_([this] { return GetDBAccessor(); }, [] { return 1033u; },
                [database](bool) { return XpPath(XpStringFromUtf8StdString(database.string()), XP_PATH_KIND_FILE); }) {
    ZovDBRegisterElements();
    auto folder = [&](const std::filesystem::path& path) {
      return XpPath(XpStringFromUtf8StdString(path.string()), 1);
    };
    // All three folders must exist: a tree with Music and Videos but no Pictures becomes, whole,
    // the home of all three kinds.
    const bool generated = std::filesystem::exists(tree / "Music") && std::filesystem::exists(tree / "Pictures") &&
                           std::filesystem::exists(tree / "Videos");
    configuration_.SetMusicHomePath(folder(generated ? tree / "Music" : tree));
    configuration_.SetPhotoHomePath(folder(generated ? tree / "Pictures" : tree));
    configuration_.SetVideoHomePath(folder(generated ? tree / "Videos" : tree));
    // Placed beside the database file: /tmp/x/bench.db gives /tmp/x/apps.
    configuration_.SetApplicationHomePath(folder(database.parent_path() / "apps"));
    ZofSetItunesLibraryPathProviderForTesting([] { return XpPath(XpString(), XP_PATH_KIND_FILE); });
    const std::string library = std::filesystem::exists(QLN_METAGEN_LIBRARY) ? QLN_METAGEN_LIBRARY : "libQLNMetaGen.so";
    retriever_ = std::make_unique<ZovMetadataRetriever>(1, XpStringFromUtf8StdString(library));
    ZovSetApplication(this);
    ZovDBConnectionKeeper::SetAccessorProvider([this] { return GetDBAccessor(); });
    // Started last, so that the first command already finds the homes, the retriever, the
    // application and the accessor provider set.
    executor_.Start();
  }
  ~BenchApplication() override {
    // The executor ends first, while the application and the provider its commands may use are
    // still installed. The provider holds this, so it is cleared before the members go.
    executor_.Terminate();
    ZovDBConnectionKeeper::SetAccessorProvider(nullptr);
    ZovSetApplication(nullptr);
  }
  ZovCommandExecutor& GetCommandExecutor() override { return executor_; }
  IZovBrowserCore& GetBrowserCore() override { return *this; }
  ZovConfiguration& GetConfiguration() override { return configuration_; }
  const IZofCapabilityInformation& GetCapabilityInformation() override { return caps_; }
  void JoinLogTruncationThread() override {}
  IZofDBAccessor* GetDBAccessor() override {
    // Built on the first call and then kept; callers get a plain pointer that this object still
    // owns.
    if (!accessor_) accessor_ = std::make_unique<ZovDBAccessorZovDB>(configuration_, handles_);
    return accessor_.get();
  }
  ZovMetadataRetriever* GetMetadataRetriever() override { return retriever_.get(); }
  XpResult OpenDatabase(XpSharedPtr<ZovDBConnectionKeeper>& keeper, bool* created) override {
    return source_.OpenDatabase(keeper, created);
  }
  XpResult ReconstructDatabase(XpSharedPtr<ZovDBConnectionKeeper>& keeper) override {
    return source_.ReconstructDatabase(keeper);
  }
  void ClearCache() override {}
  XpResult RegisterAccountFolders() override { return XP_S_OK; }
  XpResult EnumElements(ZofDBElementList&, std::uint32_t, bool, IZofAborter*,
                        const std::vector<std::int32_t>&) override {
    return XP_E_NOTIMPL;
  }
  XpResult GetNumOfElements(std::uint32_t, bool, std::int32_t*, IZofAborter*,
                            const std::vector<std::int32_t>&) override {
    return XP_E_NOTIMPL;
  }
  XpResult GetElementByPath(const XpString& path, bool, XpSharedPtr<IZofDBElement>& element) override {
    return GetDBAccessor()->GetElementByPath(path, element);
  }
  XpResult GetElementByHandle(std::uint32_t handle, bool, XpSharedPtr<IZofDBElement>& element) override {
    return GetDBAccessor()->GetElement(handle, element);
  }
  XpResult GetObjectStatus(std::uint32_t, const XpString&, std::uint32_t*, std::uint32_t*) override {
    return XP_E_NOTIMPL;
  }

  // Runs a command as the application posts it and waits for it; its result.
  XpResult Run(ZovCommand* command) {
    // Holding the command here keeps it alive until its result is read, whatever the executor does
    // with its own reference.
    ZovCommandPtr posted(command);
    // A refused post returns at once, since waiting for a command that was never queued could not
    // end; the executor's own code is replaced by XP_E_FAIL.
    if (executor_.Post(posted) != XP_S_OK) return XP_E_FAIL;
    posted->WaitForCompletion(nullptr);
    return posted->GetResult();
  }

 private:
  ZovConfiguration configuration_;
  ZofObjectHandleStocker handles_;
  IgnoredCapabilities caps_;
  ZovCommandExecutor executor_;
  // Declared after configuration_ and handles_, which it is built with, so that it is destroyed
  // before them.
  std::unique_ptr<ZovDBAccessorZovDB> accessor_;
  ZovDBConnectionKeeperSource source_;
  std::unique_ptr<ZovMetadataRetriever> retriever_;
};

// The processor time of the whole process so far, in milliseconds.
inline double ProcessorMs() {
  // RUSAGE_SELF sums all threads, so work on the executor's thread counts, but child processes do
  // not.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // User time of 1 s 250000 us and system time of 0 s 500000 us give 1000 + 750 = 1750 ms.
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

inline XpPath FolderOf(const std::filesystem::path& path) {
  return XpPath(XpStringFromUtf8StdString(path.string()), XP_PATH_KIND_DIRECTORY);
}
