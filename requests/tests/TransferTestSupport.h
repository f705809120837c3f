/*
 * Builds the setting the transfer tests run in. A TransferApplication stands in for the
 * application, the browser core and the network device's services, and looks objects up for the
 * last two in one map under a mutex. A test fills that map, then ConsoleTest links to a simulated
 * console over loopback, runs a task and returns the words the console got as its report. A real
 * command executor runs underneath, and a log of its folder updates, database opens and listings
 * lets a test check their order. The application is registered globally, so the order of
 * construction and teardown matters.
 */
#pragma once

// What the object-transfer tests share: in-memory database elements behind a real command
// executor, and a network console (the simulated console over loopback MTP/IP).

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FakeConsole.h"
#include "IZovApplication.h"
#include "MtpManager.h"
#include "SimConsole.h"
#include "SimConsoleRequests.h"
#include "XpPath.h"
#include "XpString.h"
#include "XpTextConv.h"
#include "ZofCapabilityInformation.h"
#include "ZofMetadataInfo.h"
#include "ZofObjectHandleStocker.h"
#include "ZofRegistrationContext.h"
#include "ZovCommandExecutor.h"
#include "ZovConfiguration.h"
#include "ZovDBAccessorZovDB.h"
#include "ZovDBThumbnailInfo.h"
#include "ZovFolderUpdateCommands.h"
#include "ZovMtpDevice.h"
#include "ZovTarqInfo.h"
#include "ZovTask.h"
#include "ZovUsageCounters.h"

namespace transfertest {

inline XpString Wide(const std::string& text) { return XpStringFromUtf8StdString(text); }

// A database object: its type, its file and its children.
class FakeElement : public IZofDBElement, public IZofDBFileSystemInfo {
 public:
  FakeElement(std::uint32_t handle, std::uint32_t type, std::string path)
      : handle_(handle), type_(type), path_(std::move(path)) {}
  std::uint32_t GetHandle() override { return handle_; }
  std::uint32_t GetObjectType() override { return type_; }
  // The title is the last component of the path: "/a/b.bin" gives "b.bin", and an empty path gives
  // an empty title.
  XpResult GetTitle(XpString& title) override {
    title = Wide(std::filesystem::path(path_).filename().string());
    return XP_S_OK;
  }
  // An empty path marks an object without a file. GetFileSystemInfo returns a pointer even then,
  // so this is the call that tells the two cases apart.
  bool HasFileSystemInfo() override { return !path_.empty(); }
  IZofDBFileSystemInfo* GetFileSystemInfo() override { return this; }
  bool HasParent() override { return false; }
  std::uint32_t GetParentHandle() override { return 0; }
  // The filter and the capabilities are ignored: the count is the full length of children, the
  // same as in CountChildren and in step with both enumerations.
  XpResult CountChildrenFiltered(const XpString&, const IZofCapabilityInformation&, std::int32_t* count,
                                 IZofAborter*) override {
    *count = static_cast<std::int32_t>(children.size());
    return XP_S_OK;
  }
  XpResult CountChildren(const IZofCapabilityInformation&, std::int32_t* count, IZofAborter*) override {
    *count = static_cast<std::int32_t>(children.size());
    return XP_S_OK;
  }
  XpResult EnumerateChildrenFiltered(const XpString&, const IZofCapabilityInformation&, ZofDBElementList& list,
                                     IZofAborter*, const std::vector<std::int32_t>&) override {
    // Replaces what the caller's list held instead of appending to it.
    list = children;
    return XP_S_OK;
  }
  XpResult EnumerateChildren(const IZofCapabilityInformation&, ZofDBElementList& list, IZofAborter*,
                             const std::vector<std::int32_t>&) override {
    list = children;
    return XP_S_OK;
  }
  bool HasMetadataInfo() override { return metadata != nullptr; }
  ZofMetadataInfo* GetMetadataInfo() override { return metadata.get(); }
  XpResult Search(const XpSharedPtr<IZofDBSearchInformation>&, ZofDBElementList&, IZofAborter*,
                  std::uint32_t) override {
    return XP_E_NOTIMPL;
  }
  // IZofDBFileSystemInfo
  XpPath GetPath() const override { return XpPath(Wide(path_), XP_PATH_KIND_FILE); }
  // The size is zero and the dates are default values whatever the file on disk holds, so a test
  // can't learn the real size through the element.
  std::int64_t GetSize() const override { return 0; }
  XpDateTime GetDateCreated() const override { return XpDateTime(); }
  XpDateTime GetDateLastModified() const override { return XpDateTime(); }

  ZofDBElementList children;
  // Null until a test sets it, and HasMetadataInfo answers false for as long as it is.
  std::shared_ptr<ZofMetadataInfo> metadata;

 private:
  std::uint32_t handle_;
  std::uint32_t type_;
  std::string path_;
};

// A group whose picture is one of its items.
class FakeCollection : public FakeElement, public IZofDBItemCollection {
 public:
  // The empty path passed to the base makes HasFileSystemInfo false, as a group has no file of its
  // own.
  FakeCollection(std::uint32_t handle, std::uint32_t item) : FakeElement(handle, 0x40000100, ""), item_(item) {}
  XpResult CountItems(const XpString&, const IZofCapabilityInformation&, std::int32_t* count) override {
    *count = 1;
    return XP_S_OK;
  }
  XpResult GetItem(const XpString&, const IZofCapabilityInformation&, std::uint32_t* handle) override {
    *handle = item_;
    // Item 0 stands for a group without a picture: the handle is still written, but the call
    // fails. CountItems reports 1 even then.
    return item_ != 0 ? XP_S_OK : XP_E_NOTIMPL;
  }

 private:
  std::uint32_t item_;
};

// The database facade: only the stored thumbnails are read through it here.
class ThumbnailAccessor : public ZovDBAccessorZovDB {
 public:
  using ZovDBAccessorZovDB::ZovDBAccessorZovDB;
  // A handle without a stored thumbnail is no error: the call succeeds and leaves the caller's
  // pointer as it was, so the caller has to look at the pointer and not at the result.
  XpResult GetThumbnailInfo(const XpString&, std::uint32_t handle, const IZofCapabilityInformation&,
                            XpSharedPtr<IZofDBThumbnailInfo>& thumbnail) override {
    std::lock_guard<std::mutex> guard(lock);
    auto it = thumbnails.find(handle);
    if (it != thumbnails.end()) thumbnail = it->second;
    return XP_S_OK;
  }
  // Public because TransferApplication::AddThumbnail takes it while it writes to the map below.
  std::mutex lock;
  std::map<std::uint32_t, XpSharedPtr<IZofDBThumbnailInfo>> thumbnails;
};

// A temporary folder removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable array
    // and not a string literal.
    char pattern[] = "/tmp/qln-transfer-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempFolder() {
    // The overload with an error code reports a failed removal without throwing, which a
    // destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Fills a buffer with bytes that can be recomputed from their position. As 131 is odd, a block of
// 256 bytes holds each value once, and the added i >> 8 shifts the next block by one. With seed 0,
// bytes 0, 1 and 2 are 0, 131 and 6, while byte 256 is 1 and not 0 again. Data misplaced by 256
// bytes therefore shows up in a comparison; the sequence repeats after 65536 bytes.
inline std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + seed + (i >> 8)) & 0xFF);
  return bytes;
}

// The application and browser core as the tasks reach them: elements held in memory.
class TransferApplication : public IZovApplication, public IZovBrowserCore, public IZovMtpDeviceServices {
 public:
  // The environment points into the temporary home before the configuration is built, so folders
  // derived from these variables land there. The executor starts last, once the application is
  // registered and the listener is attached; a command that ran earlier could miss either.
  TransferApplication() {
    ::setenv("XDG_CONFIG_HOME", (home_.Path() + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_.Path() + "/data").c_str(), 1);
    configuration_ = std::make_unique<ZovConfiguration>();
    accessor_ = std::make_unique<ThumbnailAccessor>(*configuration_, handles_);
    ZovSetApplication(this);
    executor_.SetKeepAliveSliceForTesting(std::chrono::milliseconds(5000));
    executor_.AddListener(&updates_);
    executor_.Start();
  }
  // The executor is terminated first, while the application is still registered and the elements
  // still exist, because its commands reach them through that registration.
  ~TransferApplication() override {
    executor_.Terminate();
    ZovSetApplication(nullptr);
  }

  XpSharedPtr<FakeElement> Add(std::uint32_t handle, std::uint32_t type, const std::string& path) {
    XpSharedPtr<FakeElement> element(new FakeElement(handle, type, path));
    Put(handle, element);
    return element;
  }
  // Replaces an element already stored under the handle. A FakeCollection goes in through here,
  // since Add creates plain elements.
  void Put(std::uint32_t handle, XpSharedPtr<FakeElement> element) {
    std::lock_guard<std::mutex> guard(lock_);
    elements_[handle] = std::move(element);
  }
  // The children a folder lists, in order.
  void SetChildren(std::uint32_t folder, const std::vector<std::uint32_t>& handles) {
    std::lock_guard<std::mutex> guard(lock_);
    // The folder and its children must have been added before. For an unknown handle operator[]
    // would insert an empty pointer, which is then dereferenced or listed as a child.
    auto& list = elements_[folder]->children;
    list.clear();
    for (std::uint32_t handle : handles) list.push_back(elements_[handle]);
  }
  void AddThumbnail(std::uint32_t handle, ZofRegistrationThumbnail thumbnail) {
    std::lock_guard<std::mutex> guard(accessor_->lock);
    // The shared pointer takes over this copy, so the caller's thumbnail need not outlive the
    // call. A second call for the same handle replaces the first record.
    auto* record = new ZofRegistrationThumbnail(thumbnail);
    accessor_->thumbnails[handle] = XpSharedPtr<IZofDBThumbnailInfo>(record);
  }
  const std::string& Home() const { return home_.Path(); }
  // What the executor did for the tasks, in order: "update <folder>" as a folder update starts,
  // "open" as it opens the database, "list <handle>" for each listing.
  std::vector<std::string> Work() {
    // Returns a copy made under the lock, so the caller can examine it while commands go on adding
    // entries.
    std::lock_guard<std::mutex> guard(workLock_);
    return work_;
  }

  // IZovApplication
  ZovCommandExecutor& GetCommandExecutor() override { return executor_; }
  IZovBrowserCore& GetBrowserCore() override { return *this; }
  ZovConfiguration& GetConfiguration() override { return *configuration_; }
  const IZofCapabilityInformation& GetCapabilityInformation() override { return caps_; }
  void JoinLogTruncationThread() override {}

  // IZovBrowserCore
  IZofDBAccessor* GetDBAccessor() override { return accessor_.get(); }
  ZovMetadataRetriever* GetMetadataRetriever() override { return nullptr; }
  // A folder update opens the database first.
  XpResult OpenDatabase(XpSharedPtr<ZovDBConnectionKeeper>&, bool*) override {
    // Logs the attempt and then refuses, so a folder update leaves its trace without a database
    // being opened.
    Log("open");
    return XP_E_NOTIMPL;
  }
  void ClearCache() override {}
  XpResult RegisterAccountFolders() override { return XP_S_OK; }
  XpResult EnumElements(ZofDBElementList& children, std::uint32_t parent, bool, IZofAborter*,
                        const std::vector<std::int32_t>&) override {
    // Logged before the lookup, so a listing that fails is counted too. Log has released workLock_
    // by the time lock_ is taken, and the two locks are not nested here.
    Log("list " + std::to_string(parent));
    std::lock_guard<std::mutex> guard(lock_);
    auto it = elements_.find(parent);
    // An unknown parent gives this code even when enumResult is set; the injected failure applies
    // to folders that exist.
    if (it == elements_.end()) return 0xE103;
    if (enumResult != XP_S_OK) return enumResult;
    children = it->second->children;
    return XP_S_OK;
  }
  XpResult GetNumOfElements(std::uint32_t, bool, std::int32_t*, IZofAborter*,
                            const std::vector<std::int32_t>&) override {
    return XP_E_NOTIMPL;
  }
  XpResult GetElementByPath(const XpString&, bool, XpSharedPtr<IZofDBElement>&) override { return XP_E_NOTIMPL; }
  // An unknown handle still returns success and leaves the element pointer untouched, so absence
  // shows in the pointer alone.
  XpResult GetElementByHandle(std::uint32_t handle, bool, XpSharedPtr<IZofDBElement>& element) override {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = elements_.find(handle);
    if (it != elements_.end()) element = it->second;
    return XP_S_OK;
  }
  XpResult GetObjectStatus(std::uint32_t, const XpString&, std::uint32_t*, std::uint32_t*) override {
    return XP_E_NOTIMPL;
  }

  // IZovMtpDeviceServices (the network device's view of the same objects)
  XpResult GetElementByHandle(std::uint32_t handle, Element* element, bool* found) override {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = elements_.find(handle);
    *found = it != elements_.end();
    // When nothing is found the element stays as the caller passed it, and found is the sign to
    // check, as the result is a success either way.
    if (*found) {
      element->objectType = it->second->GetObjectType();
      element->path = it->second->GetPath().GetString();
    }
    return XP_S_OK;
  }
  XpResult GetMetadataByPath(const XpString&, FormatMetadata* metadata, bool* found) override {
    *found = true;
    *metadata = FormatMetadata();
    return XP_S_OK;
  }
  XpString GetAppFolder() override { return XpString(u"/nonexistent/APP"); }
  XpString GetQgameFolder() override { return XpString(u"/nonexistent/QGAME"); }
  XpString GetQsavedataFolder() override { return XpString(u"/nonexistent/QSAVEDATA"); }
  bool IsVolumeAvailable(const XpString&) override { return true; }
  bool IsSuspending() override { return false; }

  // Makes listings of known folders fail with this code. Writing it takes no lock, so set it
  // before starting a task that lists.
  XpResult enumResult = XP_S_OK;

 private:
  // Notes the folders of each folder update as it starts.
  class UpdateWatch : public IZovCommandExecutorCallback {
   public:
    explicit UpdateWatch(TransferApplication& app) : app_(app) {}
    void OnCommandStarted(ZovCommand* command) override {
      // Other kinds of command fail the cast and leave no entry. An update of two folders logs two
      // entries, in the order of GetPaths.
      auto* update = dynamic_cast<ZovCommandUpdateFolderPartial*>(command);
      if (!update) return;
      for (const XpPath& path : update->GetPaths()) app_.Log("update " + path.GetString().ToUtf8());
    }
    void OnCommandProgress(ZovCommand*, const XpString&, std::int32_t) override {}
    void OnCommandEnded(ZovCommand*, XpResult) override {}

   private:
    TransferApplication& app_;
  };
  void Log(const std::string& entry) {
    std::lock_guard<std::mutex> guard(workLock_);
    work_.push_back(entry);
  }

  // Members are destroyed in reverse order, so the home folder goes last, after the objects that
  // may use files in it. The listener and the log go before the executor, which is why the
  // executor must already be terminated when the destructor body ends.
  TempFolder home_;
  std::unique_ptr<ZovConfiguration> configuration_;
  ZofObjectHandleStocker handles_;
  std::unique_ptr<ThumbnailAccessor> accessor_;
  ZofCapabilityInformation caps_;
  ZovCommandExecutor executor_;
  std::mutex lock_;
  std::map<std::uint32_t, XpSharedPtr<FakeElement>> elements_;
  UpdateWatch updates_{*this};
  std::mutex workLock_;
  std::vector<std::string> work_;
};

inline const XpString kDeviceId(u"0123456789abcdef0123456789abcdef");
// The same sixteen bytes as expectedGuid in ConsoleTest::SetUp; the two have to change together.
inline const XpString kHostGuid(u"00112233-4455-6677-8899-aabbccddeeff");

// A host that hands the tasks what they ask of the application.
class TransferHost : public FakeHost {
 public:
  // Keeps a plain pointer and doesn't own the services, which must outlive the host.
  explicit TransferHost(IZovMtpDeviceServices* services) : services_(services) {}
  XpString GetSystemUpdateExtension() override { return XpString(u".PUP"); }
  IZovMtpDeviceServices* GetDeviceServices() override { return services_; }
  const ZovUsageReportSlot* GetUsageReportSlot() override { return &slot; }

  ZovUsageReportSlot slot;

 private:
  IZovMtpDeviceServices* services_;
};

// One console connected over loopback MTP/IP, with the console's side of the requests.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears what an earlier test may have left in the process-wide manager. From here the order
    // is fixed: the console must exist before its address and port can be opened, and the device
    // object is made once the console has seen the connection.
    MtpManagerTerminate();
    ASSERT_EQ(MtpManagerInitialize(), 0u);
    qlnsim::SimConsole::Options options;
    options.expectedGuid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    console_ = std::make_unique<qlnsim::SimConsole>(options);
    requests_ = std::make_unique<qlnsim::RequestConsole>(*console_);
    ASSERT_EQ(MtpManagerOpenIpDevice(console_->Address(), console_->Port(), kDeviceId, kHostGuid), 0u);
    ASSERT_EQ(MtpManagerConnectDevice(kDeviceId), 0u);
    ASSERT_TRUE(console_->WaitConnected(5000));
    device_ = XpSharedPtr<IZovMtpDevice>(new ZovMtpDevice(kDeviceId, &app_));
  }
  void TearDown() override {
    // Undoes SetUp from the top: the device object is dropped before its link is closed, and the
    // console goes last so that the link still has its peer while it closes.
    device_ = XpSharedPtr<IZovMtpDevice>();
    MtpManagerCloseCurrentDevice();
    MtpManagerCloseDeviceById(kDeviceId);
    MtpManagerTerminate();
    console_.reset();
  }
  // Runs a task as the processor would, and gives its report to the console.
  std::vector<std::uint32_t> RunTask(ZovTaskEvent& task) {
    // The count taken before the run tells which report belongs to this task. With two reports
    // already there, it waits for a third and returns reports[2].
    const std::size_t before = requests_->Reports().size();
    task.SetDevice(device_);
    task.SetHost(&host_);
    task.Run(nullptr);
    EXPECT_TRUE(requests_->WaitReports(before + 1, 10000));
    auto reports = requests_->Reports();
    // After a timeout the expectation has already failed, and an empty vector is returned instead
    // of reading past the end.
    return reports.size() > before ? reports[before] : std::vector<std::uint32_t>{};
  }
  std::string Folder() const { return folder_.Path(); }

  // Declared before host_ and device_, which both hold its address, so it is built before them and
  // destroyed after them.
  TransferApplication app_;
  TransferHost host_{&app_};
  TempFolder folder_;
  std::unique_ptr<qlnsim::SimConsole> console_;
  std::unique_ptr<qlnsim::RequestConsole> requests_;
  XpSharedPtr<IZovMtpDevice> device_;
};

}  // namespace transfertest
