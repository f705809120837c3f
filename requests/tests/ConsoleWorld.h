/*
 * Builds the PC half of a console session for tests and keeps what each side saw. Console events
 * enter through EventRelay and go to the task processor; its commands reach StandInCore, which
 * lists and looks up real files through the database accessor, while ConsoleScript answers the MTP
 * operations the PC sends back. StandInCore and ConsoleScript each guard their records with a
 * mutex, because the test thread reads them while commands run. Script data with Serve before the
 * request that fetches it, then use WaitReport to learn that the request has ended.
 */
#pragma once

// The PC side of a console session over the simulated console: the real device link, task
// processor, command executor and media database on a small temporary tree, with a stand-in for
// the browser core that keeps the last listing as the real one does.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeConsole.h"
#include "IZovApplication.h"
#include "IpDevice.h"
#include "MtpManager.h"
#include "SimConsole.h"
#include "XpTextConv.h"
#include "ZofCapabilityInformation.h"
#include "ZofObjectHandleStocker.h"
#include "ZofRegistrationContext.h"
#include "ZovCommandExecutor.h"
#include "ZovConfiguration.h"
#include "ZovDBAccessorImpl.h"
#include "ZovDBElementRegistration.h"
#include "ZovMetadataRetriever.h"
#include "ZovMtpDevice.h"
#include "ZovTaskProcessor.h"

namespace consoleworld {

inline XpString Text(const std::string& text) { return XpStringFromUtf8StdString(text); }

// Holds the raw bytes of the name, with no length prefix and no terminating zero, so "ab" becomes
// a key of two bytes.
inline XpMemoryFile NameKey(const std::string& name) {
  XpMemoryFile key;
  std::uint64_t written = 0;
  key.Write(name.data(), name.size(), &written);
  return key;
}

// Maps the three media homes to fixed subfolders of one top folder. The setters ignore their
// argument, so a command that changes a home has no effect on later lookups.
class Homes : public IZofConfiguration {
 public:
  explicit Homes(const std::filesystem::path& top) : top_(top) {}
  XpPath GetPhotoHomePath() override { return Folder("Pictures"); }
  XpPath GetMusicHomePath() override { return Folder("Music"); }
  XpPath GetVideoHomePath() override { return Folder("Videos"); }
  void SetPhotoHomePath(const XpPath&) override {}
  void SetMusicHomePath(const XpPath&) override {}
  void SetVideoHomePath(const XpPath&) override {}

 private:
  // Only builds the path; the folder is neither created nor checked here.
  XpPath Folder(const char* name) { return XpPath(Text((top_ / name).string()), XP_PATH_KIND_DIRECTORY); }
  std::filesystem::path top_;
};

// The application object and browser core as the commands see them.
class StandInCore : public IZovApplication, public IZovBrowserCore {
 public:
  explicit StandInCore(const std::filesystem::path& top) : top_(top), homes_(top) {
    caps_.SetFromCapabilityDocument();
    // The accessor is built from handles_ and homes_. It is declared after both, so it is also
    // destroyed before them; keep that order when members are moved.
    accessor_ = std::make_unique<ZovDBAccessorImpl>(handles_, homes_);
    // The keys are the root numbers GetObjectStatus accepts. A number outside this map, such as 4,
    // is answered there with 0xE102.
    roots_ = {{1, top / "Music"}, {2, top / "Pictures"}, {3, top / "Videos"}, {6, top / "Apps/APP"}};
  }

  // IZovApplication
  ZovCommandExecutor& GetCommandExecutor() override { return executor_; }
  IZovBrowserCore& GetBrowserCore() override { return *this; }
  ZovConfiguration& GetConfiguration() override { return configuration_; }
  const IZofCapabilityInformation& GetCapabilityInformation() override { return caps_; }
  void JoinLogTruncationThread() override {}

  // IZovBrowserCore
  IZofDBAccessor* GetDBAccessor() override { return accessor_.get(); }
  ZovMetadataRetriever* GetMetadataRetriever() override { return nullptr; }
  XpResult OpenDatabase(XpSharedPtr<ZovDBConnectionKeeper>&, bool*) override { return XP_E_NOTIMPL; }
  void ClearCache() override { ForgetListing(); }
  XpResult RegisterAccountFolders() override { return XP_S_OK; }
  // Serves the kept listing when the parent is the one last enumerated, whatever the codes are,
  // and reads the database otherwise. The aborter is used without a null check, so callers must
  // pass one.
  XpResult EnumElements(ZofDBElementList& children, std::uint32_t parent, bool, IZofAborter* aborter,
                        const std::vector<std::int32_t>& codes) override {
    {
      // The codes are logged before the wait below, so a test can see in ListingCodes that a held
      // listing has begun. The lock ends with this block, so that read does not block while the
      // command is held.
      std::lock_guard<std::mutex> guard(lock_);
      listingCodes.push_back(codes);
    }
    // The latch holds the command until the test lets it go or the console cancels.
    while (holdListing && !aborter->IsAborted()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Checked after the wait, as the loop also ends on an abort. An aborted command leaves the
    // kept listing as it was.
    if (aborter->IsAborted()) return ZOV_E_COMMAND_ABORTED;
    // Handle 0 also stands for "nothing kept", so parent 0 after ForgetListing gets the empty list
    // without a database read.
    if (parent != keptHandle_) {
      const XpResult result = Enumerate(parent, aborter, codes);
      if (result != XP_S_OK) return result;
    }
    children = kept_;
    return XP_S_OK;
  }
  XpResult GetNumOfElements(std::uint32_t parent, bool, std::int32_t* count, IZofAborter* aborter,
                            const std::vector<std::int32_t>& codes) override {
    // A count reuses the kept listing unless the parent changed or one of the codes has bit 0x100
    // set. For the kept parent, code 0x101 forces a new enumeration and code 0x01 does not. The
    // new listing replaces the kept one, so a following EnumElements for the same parent returns
    // the elements counted here.
    bool fresh = parent != keptHandle_;
    for (std::int32_t code : codes) fresh = fresh || (code & 0x100) != 0;
    if (fresh) {
      const XpResult result = Enumerate(parent, aborter, codes);
      if (result != XP_S_OK) return result;
    }
    *count = static_cast<std::int32_t>(kept_.size());
    return XP_S_OK;
  }
  XpResult GetElementByPath(const XpString& path, bool, XpSharedPtr<IZofDBElement>& element) override {
    return accessor_->GetElementByPath(path, element);
  }
  // 0xE103 for a handle the table never issued, as the browser core answers.
  XpResult GetElementByHandle(std::uint32_t handle, bool, XpSharedPtr<IZofDBElement>& element) override {
    // The kind is tested first so that an unissued handle gets 0xE103 rather than whatever the
    // accessor would return for it.
    if (handles_.GetHandleKind(handle) == ZovObjectHandleKindUnknown) return 0xE103;
    return accessor_->GetElement(handle, element);
  }
  // The root's folder and the console's path joined with '/', one leading '/' dropped.
  XpResult GetObjectStatus(std::uint32_t root, const XpString& name, std::uint32_t* handle,
                           std::uint32_t* parentHandle) override {
    std::string path = name.ToUtf8();
    {
      // The path is logged as it came, with its leading '/', and before any check, so lookups that
      // fail appear in StatusLookups too.
      std::lock_guard<std::mutex> guard(lock_);
      statusLookups.push_back(path);
    }
    auto folder = roots_.find(root);
    // An unknown root and an empty name share the answer 0xE102, while a path that is absent from
    // the disk or the database gets 0xE105.
    if (folder == roots_.end() || path.empty()) return 0xE102;
    if (path[0] == '/') path.erase(0, 1);
    // With root 2 and the name "/Trip/a.jpg" this gives Pictures/Trip/a.jpg under the top folder.
    const std::filesystem::path full = folder->second / path;
    std::error_code error;
    // The overload with an error code does not throw; a path that can't be examined counts as
    // missing.
    if (!std::filesystem::exists(full, error)) return 0xE105;
    XpSharedPtr<IZofDBElement> element;
    if (accessor_->GetElementByPath(Text(full.string()), element) != XP_S_OK || !element) return 0xE105;
    *handle = element->GetHandle();
    *parentHandle = element->HasParent() ? element->GetParentHandle() : 0;
    return XP_S_OK;
  }

  // Clears the handle and the list together, since the handle says which parent the list belongs
  // to. lock_ does not cover this pair, so calls that list, count or forget must not overlap.
  void ForgetListing() {
    keptHandle_ = 0;
    kept_.clear();
  }
  std::vector<std::vector<std::int32_t>> ListingCodes() {
    std::lock_guard<std::mutex> guard(lock_);
    return listingCodes;
  }
  std::vector<std::string> StatusLookups() {
    std::lock_guard<std::mutex> guard(lock_);
    return statusLookups;
  }

  std::filesystem::path top_;
  Homes homes_;
  ZofObjectHandleStocker handles_;
  ZofCapabilityInformation caps_;
  ZovConfiguration configuration_;
  ZovCommandExecutor executor_;
  std::unique_ptr<ZovDBAccessorImpl> accessor_;
  std::map<std::uint32_t, std::filesystem::path> roots_;
  // Set it before sending the request that is to be held. It is atomic because the test changes it
  // while the command's thread polls it in EnumElements.
  std::atomic<bool> holdListing{false};

 private:
  // Forgets the old listing first and stores the new one only after success. A failed or aborted
  // enumeration therefore leaves nothing kept, and the next call for that parent tries again.
  XpResult Enumerate(std::uint32_t parent, IZofAborter* aborter, const std::vector<std::int32_t>& codes) {
    ForgetListing();
    XpSharedPtr<IZofDBElement> element;
    XpResult result = accessor_->GetElement(parent, element);
    if (result != XP_S_OK) return result;
    // The accessor's success code alone is not enough; an empty pointer is answered as an unknown
    // handle.
    if (!element) return 0xE103;
    ZofDBElementList children;
    result = element->EnumerateChildren(caps_, children, aborter, codes);
    if (result != XP_S_OK) return result;
    kept_ = children;
    keptHandle_ = parent;
    return XP_S_OK;
  }

  // Guards listingCodes and statusLookups.
  std::mutex lock_;
  std::vector<std::vector<std::int32_t>> listingCodes;
  std::vector<std::string> statusLookups;
  std::uint32_t keptHandle_ = 0;
  ZofDBElementList kept_;
};

// What the console side of a request saw.
class ConsoleScript {
 public:
  // The handlers capture this object and reach its maps, so it must outlive the console's use of
  // them. Construct it before the session sends its first operation.
  explicit ConsoleScript(qlnsim::SimConsole& console) : console_(console) {
    // For these codes the console is the sender: it returns the bytes set with Serve for the
    // request id in the first parameter.
    for (std::uint16_t code : {0x9514, 0x9528, 0x9536}) {
      console.SetHandler(code, [this](qlnsim::Session& session, const qlnsim::Operation& operation) {
        std::vector<std::uint8_t> data;
        {
          std::lock_guard<std::mutex> guard(lock_);
          // The data is copied under the lock and sent after it is released, so a slow link does
          // not block the test. A request without scripted data gets an empty data phase, and an
          // operation without parameters is looked up as id 0.
          data = serve_[operation.params.empty() ? 0 : operation.params[0]];
        }
        session.SendData(operation.transactionId, data);
        session.Respond(0x2001, operation.transactionId);
      });
    }
    console.SetHandler(0x9515, [this](qlnsim::Session& session, const qlnsim::Operation& operation) {
      std::vector<std::uint8_t> data;
      // Here the PC is the sender. The bytes arrive in pieces and are joined, and the whole data
      // phase is read before the response goes out.
      session.ReceiveData(
          operation.transactionId,
          [&](const std::uint8_t* bytes, std::size_t size) { data.insert(data.end(), bytes, bytes + size); }, nullptr);
      {
        // Stored before the response, so once the PC has its answer Received already finds the
        // data. A second send for the same id replaces the first.
        std::lock_guard<std::mutex> guard(lock_);
        received_[operation.params.empty() ? 0 : operation.params[0]] = data;
      }
      session.Respond(0x2001, operation.transactionId);
    });
    // A report wakes its waiter and notes when it came in, so a timing ends at the event.
    console.SetHandler(0x9518, [this](qlnsim::Session& session, const qlnsim::Operation& operation) {
      {
        std::lock_guard<std::mutex> guard(lock_);
        // emplace leaves an existing entry alone, so a repeated report changes neither the
        // parameters nor the time. A report without parameters is answered but not stored.
        if (!operation.params.empty())
          reports_.emplace(operation.params[0], Report{operation.params, std::chrono::steady_clock::now()});
      }
      reported_.notify_all();
      session.Respond(0x2001, operation.transactionId);
    });
    // These operations are acknowledged without a data phase; the test can still find them through
    // Operations.
    for (std::uint16_t code : {0x9513, 0x952A, 0x9538}) {
      console.SetHandler(code, [](qlnsim::Session& session, const qlnsim::Operation& operation) {
        session.Respond(0x2001, operation.transactionId);
      });
    }
  }
  // The data the console hands over for a request's data phase.
  void Serve(std::uint32_t requestId, std::vector<std::uint8_t> data) {
    // Replaces earlier data for the id. The data stays after it is sent, so a repeated operation
    // gets the same bytes.
    std::lock_guard<std::mutex> guard(lock_);
    serve_[requestId] = std::move(data);
  }
  // The objectMetadata data phase the PC sent for a request (empty when none).
  std::vector<std::uint8_t> Received(std::uint32_t requestId) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = received_.find(requestId);
    return it == received_.end() ? std::vector<std::uint8_t>() : it->second;
  }
  // The same, no longer kept: a console paging a million objects holds no page it has read.
  std::vector<std::uint8_t> Take(std::uint32_t requestId) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = received_.find(requestId);
    if (it == received_.end()) return {};
    std::vector<std::uint8_t> data = std::move(it->second);
    received_.erase(it);
    return data;
  }
  // The operations of one code whose first parameter is the request id.
  std::vector<qlnsim::Operation> Operations(std::uint16_t code, std::uint32_t requestId) {
    std::vector<qlnsim::Operation> found;
    // Filters the console's own log, so it also covers codes whose handlers store nothing here.
    for (const qlnsim::Operation& operation : console_.Operations()) {
      if (operation.code == code && !operation.params.empty() && operation.params[0] == requestId) {
        found.push_back(operation);
      }
    }
    return found;
  }
  // The report of a request: {request id, response, extra...}; empty when none came in time.
  // `at`, when given, receives the moment the report came in.
  std::vector<std::uint32_t> WaitReport(std::uint32_t requestId, int timeoutMs = 10000,
                                        std::chrono::steady_clock::time_point* at = nullptr) {
    std::unique_lock<std::mutex> guard(lock_);
    // The condition is tested before waiting, so a report that came in earlier returns at once.
    // Reports are not erased, and a second wait for the same id gives the same answer.
    if (!reported_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                            [&] { return reports_.count(requestId) != 0; })) {
      return {};
    }
    const Report& report = reports_.at(requestId);
    if (at) *at = report.at;
    return report.params;
  }

 private:
  qlnsim::SimConsole& console_;
  std::mutex lock_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> serve_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> received_;
  struct Report {
    std::vector<std::uint32_t> params;
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::uint32_t, Report> reports_;  // the first report of each request
  std::condition_variable reported_;
};

// Answers the device's lookups with success and found set to false, which means "no such element"
// rather than a failed call.
class NoServices : public IZovMtpDeviceServices {
 public:
  XpResult GetElementByHandle(std::uint32_t, Element*, bool* found) override {
    *found = false;
    return XP_S_OK;
  }
  XpResult GetMetadataByPath(const XpString&, FormatMetadata*, bool* found) override {
    *found = false;
    return XP_S_OK;
  }
  XpString GetAppFolder() override { return XpString(); }
  XpString GetQgameFolder() override { return XpString(); }
  XpString GetQsavedataFolder() override { return XpString(); }
  bool IsVolumeAvailable(const XpString&) override { return true; }
  bool IsSuspending() override { return false; }
};

// Console events go to the processor.
class EventRelay : public IMtpManagerCallback {
 public:
  // Keeps a reference, so the processor must outlive the relay.
  explicit EventRelay(ZovTaskProcessor& processor) : processor_(processor) {}
  void OnDeviceArrived(const XpString&) override {}
  void OnDeviceRemoved(const XpString&) override {}
  void OnEvent(MtpAbstractDevice*, MtpContainer& event, std::uint64_t link) override {
    std::vector<std::uint32_t> params;
    // The parameters are copied into a plain vector in their order, and the link number is passed
    // on unchanged with them.
    for (std::uint32_t i = 0; i < event.GetParamCount(); ++i) {
      std::uint32_t value = 0;
      event.GetParam(i, &value);
      params.push_back(value);
    }
    processor_.OnMtpEvent(event.GetCode(), params, link);
  }
  void OnDeviceLost(const XpString&, std::uint64_t) override {}

 private:
  ZovTaskProcessor& processor_;
};

// Little-endian request data.
class Words {
 public:
  // Appends the low byte first: 0x9514 becomes 14 95 00 00.
  Words& U32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }
  // The length counts the terminating zero: "ab" becomes 03 00 00 00 61 62 00, and an empty text
  // is length 1 followed by one zero byte.
  Words& Text(const std::string& text) {
    U32(static_cast<std::uint32_t>(text.size() + 1));
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
    return *this;
  }
  std::vector<std::uint8_t> bytes;
};

// Runs a shell command and returns its standard output.
inline std::string Capture(const std::string& command) {
  // Standard error is not captured and the exit status is dropped, so a command that fails
  // silently looks like one that printed nothing.
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

// True only when the shell reports status 0. The redirection is appended to the text, so in "a; b"
// it applies to b alone.
inline bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Makes one shell word of the text. A single quote can't stand inside single quotes, so the
// quoting is closed, an escaped quote added and the quoting opened again: it's becomes 'it'\''s'.
inline std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace consoleworld
