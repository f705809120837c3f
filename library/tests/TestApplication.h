#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "DatabaseTestFixture.h"
#include "IZovApplication.h"
#include "LibraryTestSupport.h"
#include "ZofObjectHandleStocker.h"
#include "ZovCommandExecutor.h"
#include "ZovConfiguration.h"
#include "ZovDBConnectionKeeper.h"
#include "ZovMetadataRetriever.h"

// The database facade, counting opens and closes and noting the thread of the last close.
class CountingAccessor : public ZovDBAccessorZovDB {
 public:
  using ZovDBAccessorZovDB::ZovDBAccessorZovDB;
  XpResult Open(const XpPath& path, std::uint32_t languageId, bool* created) override {
    ++opens;
    return ZovDBAccessorZovDB::Open(path, languageId, created);
  }
  void Close() override {
    ZovDBAccessorZovDB::Close();
    // The thread is noted before the count that readers wait for publishes it.
    closeThread = std::this_thread::get_id();
    ++closes;
  }
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
  std::thread::id closeThread;
};

// The application and browser core as the commands see them, over a real database file in a
// temporary $XDG_DATA_HOME. The accessor is made on first use, on the command thread.
class TestApplication : public IZovApplication, public IZovBrowserCore {
 public:
  TestApplication() : source_([this] { return GetDBAccessor(); }, [] { return 1033u; }) {
    setenv("XDG_DATA_HOME", folder_.Path().c_str(), 1);
    ZovSetApplication(this);
    ZovDBConnectionKeeper::SetAccessorProvider([this] { return GetDBAccessor(); });
    executor_.Start();
  }
  ~TestApplication() override {
    executor_.Terminate();
    ZovDBConnectionKeeper::SetAccessorProvider(nullptr);
    ZovSetApplication(nullptr);
  }

  // IZovApplication
  ZovCommandExecutor& GetCommandExecutor() override { return executor_; }
  IZovBrowserCore& GetBrowserCore() override { return *this; }
  ZovConfiguration& GetConfiguration() override { return configuration_; }
  const IZofCapabilityInformation& GetCapabilityInformation() override { return caps_; }
  void JoinLogTruncationThread() override { ++joins; }

  // IZovBrowserCore
  IZofDBAccessor* GetDBAccessor() override {
    if (!accessor_) accessor_ = std::make_unique<CountingAccessor>(homes_, handles_);
    return accessor_.get();
  }
  ZovMetadataRetriever* GetMetadataRetriever() override { return retriever_.get(); }
  XpResult OpenDatabase(XpSharedPtr<ZovDBConnectionKeeper>& keeper, bool* created) override {
    return source_.OpenDatabase(keeper, created);
  }
  void ClearCache() override { ++cacheClears; }
  XpResult RegisterAccountFolders() override {
    ++registrations;
    return XP_S_OK;
  }
  XpResult EnumElements(ZofDBElementList& children, std::uint32_t parent, bool, IZofAborter* aborter,
                        const std::vector<std::int32_t>& sortCodes) override {
    XpSharedPtr<IZofDBElement> element;
    const XpResult result = GetDBAccessor()->GetElement(parent, element);
    if (result != XP_S_OK) return result;
    return element->EnumerateChildren(caps_, children, aborter, sortCodes);
  }
  XpResult GetNumOfElements(std::uint32_t parent, bool, std::int32_t* count, IZofAborter* aborter,
                            const std::vector<std::int32_t>&) override {
    XpSharedPtr<IZofDBElement> element;
    const XpResult result = GetDBAccessor()->GetElement(parent, element);
    if (result != XP_S_OK) return result;
    return element->CountChildren(caps_, count, aborter);
  }
  XpResult GetElementByPath(const XpString& path, bool, XpSharedPtr<IZofDBElement>& element) override {
    if (path.Equals(XpString(u"/nothing"))) return XP_S_OK;  // found nothing, yet no error
    return GetDBAccessor()->GetElementByPath(path, element);
  }
  // A file-system handle is the file-system accessor's, as in the core.
  XpResult GetElementByHandle(std::uint32_t handle, bool, XpSharedPtr<IZofDBElement>& element) override {
    ZofObjectHandleStocker* handles = GetHandleStocker();
    IZofDBAccessor* fileSystem = GetFileSystemAccessor();
    if (handles && fileSystem && handles->GetHandleKind(handle) == ZovObjectHandleKindPath)
      return fileSystem->GetElement(handle, element);
    return GetDBAccessor()->GetElement(handle, element);
  }
  XpResult GetObjectStatus(std::uint32_t, const XpString&, std::uint32_t* handle, std::uint32_t* parent) override {
    *handle = 300;
    *parent = 301;
    return XP_S_OK;
  }

  // Runs a body on the command thread and returns its result.
  XpResult OnCommandThread(std::function<XpResult()> body) {
    return executor_.ExecuteAndWait(nullptr, XpSharedPtr<ZovCommand>(new TestCommand(10, nullptr, std::move(body))));
  }
  CountingAccessor& Accessor() { return *accessor_; }
  std::filesystem::path DatabaseFile() const { return folder_.Path() / "Vorn/Quillon/QLN.db"; }
  // Creates the database file (with its schema) and closes it again.
  void CreateDatabase() {
    XpSharedPtr<ZovDBConnectionKeeper> keeper;
    OnCommandThread([&] { return source_.OpenDatabase(keeper, nullptr); });
    OnCommandThread([&] {
      keeper.Reset();
      return XP_S_OK;
    });
  }

  TempFolder folder_;
  TestConfiguration homes_;
  ZofObjectHandleStocker handles_;
  TestCaps caps_;
  ZovConfiguration configuration_;
  ZovCommandExecutor executor_;
  std::unique_ptr<CountingAccessor> accessor_;
  ZovDBConnectionKeeperSource source_;
  std::unique_ptr<ZovMetadataRetriever> retriever_;
  std::atomic<int> joins{0};
  std::atomic<int> cacheClears{0};
  std::atomic<int> registrations{0};
};
