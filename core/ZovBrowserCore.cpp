/*
 * Answers a console's browse, count, status and search requests, given an object handle or a path,
 * from either the database accessor or the file-system accessor, depending on the handle's kind. A
 * listing first resolves its handle to an element, optionally testing that the element's volume is
 * reachable, and then asks that element for its children. One whole listing of a database object
 * is kept and shared by EnumElements and GetNumOfElements, so a count followed by a listing builds
 * it once. Counts and ranges of elements that can read by window do without that kept listing.
 * StartSearch prepares one of two search slots, and listing the matching view or its results later
 * reads from that slot.
 */
#include "ZovBrowserCore.h"

#include <algorithm>
#include <ctime>

#include "XpFileAvailableChecker.h"
#include "XpFileUtil.h"
#include "XpMountTable.h"
#include "XpTextConv.h"
#include "ZovBrowseCommands.h"
#include "ZovDBAbstractElement.h"
#include "ZovDBAccessorFileSystem.h"
#include "ZovDBAccessorZovDB.h"
#include "ZovDBElementRegistration.h"
#include "ZovTarqInfo.h"
#include "ZovUsageCounters.h"

namespace {

// Children of this root are neither served from the kept listing nor stored in it, and are not
// read by window.
constexpr std::uint32_t kSaveDataRoot = 14;
// Usage counters of the two searches.
constexpr std::int32_t kMusicSearchCounter = 45;
constexpr std::int32_t kVideoSearchCounter = 46;
// A filter word with this bit asks for a fresh count.
constexpr std::int32_t kUncachedCountFilter = 0x100;

bool IsSearchView(std::uint32_t handle) {
  return handle == ZovBrowserCore::kMusicSearchView || handle == ZovBrowserCore::kVideoSearchView;
}

// Values in the range carry bit 0x100 and 0x40000404 carries bit 0x400; EnumerateChildrenOf picks
// the search slot by these bits.
bool IsSearchResultType(std::uint32_t type) { return (type >= 0x4000011A && type <= 0x4000011E) || type == 0x40000404; }

// Per-account application content: listed only for the signed-in account.
bool IsAccountContentType(std::uint32_t type) {
  // The mask drops the lowest and the highest byte, and the rest must match exactly: 0x40000404
  // gives 0x400 and matches, while 0x40000504 gives 0x500 and does not.
  switch (type & 0xFFFF00) {
    case 0x400:
    case 0x10000:
    case 0x20000:
    case 0x40000:
    case 0x100000:
    case 0x200000: return true;
    default: return false;
  }
}

// A console path must not climb out of, or stay at, a component of its own.
bool HasDotComponent(std::u16string_view path) {
  // Whole components are compared, so "a/../b" is caught while "a..b" passes. After the last
  // component end equals path.size(), so start becomes size + 1 and the loop ends.
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(u'/', start);
    if (end == std::u16string_view::npos) end = path.size();
    const std::u16string_view part = path.substr(start, end - start);
    if (part == u"." || part == u"..") return true;
    start = end + 1;
  }
  return false;
}

// Prefers the mount point that holds the folder and falls back on the path's own root when the
// folder is empty or no mount is found.
XpString RootOf(const XpString& folder) {
  XpMountEntry entry;
  const std::string path = folder.ToUtf8();
  if (!path.empty() && XpFindMount(path, &entry)) return XpStringFromUtf8StdString(entry.mountPoint);
  return XpPathGetRoot(folder);
}

// Lets a search turn its words into keys with the retriever's sort-key routine. It holds only a
// reference, so it must not outlive the retriever; StartSearch keeps one on the stack for the
// length of Prepare.
class RetrieverKeyMaker : public IZovDBSearchKeyMaker {
 public:
  explicit RetrieverKeyMaker(ZovMetadataRetriever& retriever) : retriever_(retriever) {}
  XpResult MakeSearchKey(const XpString& word, XpMemoryFile& key) override { return retriever_.GetSortKey(word, key); }

 private:
  ZovMetadataRetriever& retriever_;
};

}  // namespace

// The lambdas capture configuration by reference and this by pointer, so configuration must
// outlive the object and the object must stay at its address.
ZovBrowserCore::ZovBrowserCore(ZovConfiguration& configuration, const IZofCapabilityInformation& capabilities,
                               std::function<XpString()> currentNetworkDeviceId)
    : configuration_(configuration),
      capabilities_(capabilities),
      currentNetworkDeviceId_(std::move(currentNetworkDeviceId)),
      retriever_([&configuration] { return configuration.GetLanguageIndex(); }),
      keepers_([this] { return GetDBAccessor(); },
               [&configuration] { return static_cast<std::uint32_t>(configuration.GetLcid()); }),
      isReachable_([](const XpString& root) { return XpGetFileAvailableChecker().IsAvailable(root); }) {
  // The element classes the database builds its objects from; once per process.
  static std::once_flag registered;
  std::call_once(registered, ZovDBRegisterElements);
  // Slot 0 belongs to the music view and slot 1 to the video view; every lookup by view handle or
  // type bit below relies on this order.
  searchSlots_[0] = XpMakeShared<ZovDBSearchInformation>(*this);
  searchSlots_[1] = XpMakeShared<ZovDBSearchInformation>(*this);
}

ZovBrowserCore::~ZovBrowserCore() = default;

// Takes ownership and destroys any accessor set before. Until one is set, handles of the path kind
// fail with ZOV_E_UNSUITABLE_HANDLE and a path lookup has only the database to ask.
void ZovBrowserCore::SetFileSystemAccessor(std::unique_ptr<IZofDBAccessor> accessor) {
  fileSystemAccessor_ = std::move(accessor);
}

// An empty function switches the test off: CheckReachable then reports every element as reachable.
void ZovBrowserCore::SetAvailabilityTestForTesting(std::function<bool(const XpString& root)> test) {
  isReachable_ = std::move(test);
}

// Parses into a new object before taking the lock, so a text that fails to parse leaves the
// previous information in place, and a caller still holding the old pointer keeps an unchanged
// object.
bool ZovBrowserCore::SetTarqInfo(const XpString& text) {
  XpSharedPtr<ZovTarqInfo> info = XpMakeShared<ZovTarqInfo>();
  if (!info->ParseXml(text)) return false;
  XpSingleLock guard(tarqInfoLock_);
  tarqInfo_ = info;
  return true;
}

XpSharedPtr<ZovTarqInfo> ZovBrowserCore::GetTarqInfo() {
  XpSingleLock guard(tarqInfoLock_);
  return tarqInfo_;
}

void ZovBrowserCore::ClearTarqInfo() {
  XpSingleLock guard(tarqInfoLock_);
  tarqInfo_ = XpSharedPtr<ZovTarqInfo>();
}

// 0 means that no size is known: either no information is set or it holds no positive size.
std::int64_t ZovBrowserCore::GetClusterSize() {
  const XpSharedPtr<ZovTarqInfo> info = GetTarqInfo();
  return info.IsNull() || info->GetClusterSize() <= 0 ? 0 : static_cast<std::int64_t>(info->GetClusterSize());
}

// Reads the digits as one number and skips the dots, stopping at the first other character: "2.00"
// goes 2, 20, 200, and "1.50b" gives 150. The count of digits therefore matters, as "2.0" gives
// only 20. Without information, a root element or a leading digit the result is 0.
std::uint32_t ZovBrowserCore::GetResponderVersion() {
  const XpSharedPtr<ZovTarqInfo> info = GetTarqInfo();
  if (info.IsNull() || info->GetRoot().IsNull()) return 0;
  std::uint32_t version = 0;
  for (char16_t c : info->GetRoot()->GetAttribute(u"responderVersion").View()) {
    if (c == u'.') continue;
    if (c < u'0' || c > u'9') break;
    version = version * 10 + static_cast<std::uint32_t>(c - u'0');
  }
  return version;
}

bool ZovBrowserCore::CheckResponderVersion() {
  if (GetTarqInfo().IsNull()) return false;
  // 200 is what the text "2.00" reads as.
  return GetResponderVersion() >= 200;
}

// Built at the first call and owned here until destruction, so callers need no null test and must
// not delete it.
IZofDBAccessor* ZovBrowserCore::GetDBAccessor() {
  if (!databaseAccessor_) databaseAccessor_ = std::make_unique<ZovDBAccessorZovDB>(configuration_, handles_);
  return databaseAccessor_.get();
}

ZovMetadataRetriever* ZovBrowserCore::GetMetadataRetriever() { return &retriever_.Get(); }

XpString ZovBrowserCore::GetCurrentNetworkDeviceId() {
  return currentNetworkDeviceId_ ? currentNetworkDeviceId_() : XpString();
}

// Shares databaseLock_ with ReconstructDatabase and ClearCache, so opening, rebuilding and
// resetting the handles cannot overlap.
XpResult ZovBrowserCore::OpenDatabase(XpSharedPtr<ZovDBConnectionKeeper>& keeper, bool* created) {
  XpSingleLock guard(databaseLock_);
  return keepers_.OpenDatabase(keeper, created);
}

XpResult ZovBrowserCore::ReconstructDatabase(XpSharedPtr<ZovDBConnectionKeeper>& keeper) {
  XpSingleLock guard(databaseLock_);
  return keepers_.ReconstructDatabase(keeper);
}

void ZovBrowserCore::ClearCache() {
  XpSingleLock guard(databaseLock_);
  // The kept listing is looked up by handle, so it goes before the handles are reset; otherwise a
  // later request could be answered with elements from before the reset.
  ReleaseKeptListings();
  GetDBAccessor()->ResetHandles(GetCurrentNetworkDeviceId());
}

void ZovBrowserCore::UnregisterAccountFolders() {
  // Handles are 32-bit unsigned and are compared after widening to 64 bits, so -1 matches none of
  // them, not even 0xFFFFFFFF. This alone disables the kept listing; its elements stay in memory
  // until it is next dropped or filled.
  cachedParent_ = -1;
  if (fileSystemAccessor_) fileSystemAccessor_->ResetHandles(GetCurrentNetworkDeviceId());
}

// Starts from a clean state, so after an early return no account folder of a previous registration
// is meant to remain. Without a system folder nothing is registered at all.
XpResult ZovBrowserCore::RegisterAccountFolders() {
  UnregisterAccountFolders();
  const XpPath system = configuration_.GetAccountSystemFolder();
  if (system.GetString().IsEmpty()) return ZOV_E_NO_ACCOUNT_FOLDER;
  if (!fileSystemAccessor_) return ZOV_E_UNSUITABLE_HANDLE;
  const struct {
    std::uint32_t handle;
    XpPath path;
  } folders[] = {
      {10, configuration_.GetAccountAppFolder()},
      {13, configuration_.GetAccountQgameFolder()},
      {16, configuration_.GetAccountHvgameFolder()},
      {18, configuration_.GetAccountQvmFolder()},
  };
  // A failing folder does not stop the others; the last failure is remembered. If only handle 13
  // has no folder, then 10, 16, 18 and 6 are still registered and the result is
  // ZOV_E_NO_ACCOUNT_FOLDER. A failure of handle 6 takes precedence over the remembered one.
  XpResult last = XP_S_OK;
  for (const auto& folder : folders) {
    if (folder.path.GetString().IsEmpty()) {
      last = ZOV_E_NO_ACCOUNT_FOLDER;
      continue;
    }
    const XpResult registered = fileSystemAccessor_->RegisterFixedPathHandle(folder.handle, folder.path);
    if (registered != XP_S_OK) last = registered;
  }
  const XpResult registered = fileSystemAccessor_->RegisterFixedPathHandle(6, system);
  return registered != XP_S_OK ? registered : last;
}

// Null for any other kind, and also for the path kind while no file-system accessor is set, so the
// caller has to test it.
IZofDBAccessor* ZovBrowserCore::AccessorForKind(ZovObjectHandleKind kind) {
  if (kind == ZovObjectHandleKindObject) return GetDBAccessor();
  if (kind == ZovObjectHandleKindPath) return fileSystemAccessor_.get();
  return nullptr;
}

// Takes the first folder it finds: the one configured for the object type, then the path the
// caller looked up, then the element's own path. Only the root of that folder is tested, so a
// missing file on a reachable volume still passes. With no folder to go by, the element counts as
// reachable.
XpResult ZovBrowserCore::CheckReachable(const XpSharedPtr<IZofDBElement>& element, const XpString& lookedUpPath) {
  XpString folder = configuration_.GetFolderForObjectType(element->GetObjectType());
  if (folder.IsEmpty()) {
    if (!lookedUpPath.IsEmpty()) {
      folder = lookedUpPath;
    } else if (element->HasFileSystemInfo()) {
      folder = element->GetFileSystemInfo()->GetPath().GetString();
    }
  }
  if (folder.IsEmpty() || !isReachable_) return XP_S_OK;
  return isReachable_(RootOf(folder)) ? XP_S_OK : XP_E_UNREACHABLE;
}

// XP_S_OK does not promise an element, so callers also test for null. For handles of the path kind
// checkAvailability has no effect.
XpResult ZovBrowserCore::GetElementByHandle(std::uint32_t handle, bool checkAvailability,
                                            XpSharedPtr<IZofDBElement>& element) {
  const ZovObjectHandleKind kind = handles_.GetHandleKind(handle);
  if (kind == ZovObjectHandleKindPath) {
    if (!fileSystemAccessor_) return ZOV_E_UNSUITABLE_HANDLE;
    configuration_.CreateApplicationFolders();
    return fileSystemAccessor_->GetElement(handle, element);
  }
  if (kind != ZovObjectHandleKindObject) return ZOV_E_UNSUITABLE_HANDLE;
  XpResult result;
  if (IsSearchView(handle)) {
    // A search view has a fixed handle, so its content comes from the slot passed along, which
    // holds the search last prepared for it.
    const XpSharedPtr<IZofDBSearchInformation> slot(searchSlots_[handle == kMusicSearchView ? 0 : 1]);
    result = GetDBAccessor()->GetSearchView(handle, slot, element);
  } else {
    result = GetDBAccessor()->GetElement(handle, element);
  }
  if (result != XP_S_OK || element.IsNull() || !checkAvailability) return result;
  result = CheckReachable(element, XpString());
  // An unreachable element is let go, so the caller gets either an element or an error, not both.
  if (result != XP_S_OK) element.Reset();
  return result;
}

XpResult ZovBrowserCore::GetElementByPath(const XpString& path, bool checkAvailability,
                                          XpSharedPtr<IZofDBElement>& element) {
  XpString lookedUp = path;
  // Drops one trailing slash, so "/a/" is looked up as "/a", but leaves the root "/" alone.
  if (lookedUp.GetLength() > 1 && lookedUp[lookedUp.GetLength() - 1] == u'/')
    lookedUp = lookedUp.Left(lookedUp.GetLength() - 1);
  XpResult result = GetDBAccessor()->GetElementByPath(lookedUp, element);
  // The file system is asked only when the database has no element for the path, and its answer is
  // returned without the reachability test.
  if (result != XP_S_OK || element.IsNull()) {
    if (!fileSystemAccessor_) return result;
    return fileSystemAccessor_->GetElementByPath(lookedUp, element);
  }
  if (!checkAvailability) return result;
  result = CheckReachable(element, lookedUp);
  if (result != XP_S_OK) element.Reset();
  return result;
}

XpResult ZovBrowserCore::EnumerateChildrenOf(std::uint32_t handle, bool checkAvailability, ZofDBElementList& children,
                                             IZofAborter* aborter, const std::vector<std::int32_t>& filters) {
  children.clear();
  XpSharedPtr<IZofDBElement> element;
  const XpResult result = GetElementByHandle(handle, checkAvailability, element);
  if (result != XP_S_OK) return result;
  if (element.IsNull()) return ZOV_E_UNSUITABLE_HANDLE;
  const std::uint32_t type = element->GetObjectType();
  // Search results have to be tested before account content: 0x40000404 is a search result, yet
  // its masked value 0x400 would also pass IsAccountContentType.
  if (IsSearchResultType(type)) {
    XpSharedPtr<ZovDBSearchInformation> slot;
    if (type & 0x100) {
      slot = searchSlots_[0];
    } else if (type & 0x400) {
      slot = searchSlots_[1];
    } else {
      return XP_S_OK;
    }
    // The account is read at listing time, so a change since StartSearch takes effect here.
    slot->SetAccountId(configuration_.GetAccountId());
    return element->Search(XpSharedPtr<IZofDBSearchInformation>(slot), children, aborter, 0);
  }
  if (IsAccountContentType(type)) {
    const XpString account = configuration_.GetAccountId();
    // Without an account this is an error rather than an empty listing, so the caller can tell the
    // two apart.
    if (account.IsEmpty()) return ZOV_E_NO_ACCOUNT_FOLDER;
    return element->EnumerateChildrenFiltered(account, capabilities_, children, aborter, filters);
  }
  return element->EnumerateChildren(capabilities_, children, aborter, filters);
}

XpResult ZovBrowserCore::CountChildrenOf(std::uint32_t handle, bool checkAvailability, std::int32_t* count,
                                         IZofAborter* aborter) {
  XpSharedPtr<IZofDBElement> element;
  const XpResult result = GetElementByHandle(handle, checkAvailability, element);
  if (result != XP_S_OK) return result;
  if (element.IsNull()) return ZOV_E_UNSUITABLE_HANDLE;
  if (IsAccountContentType(element->GetObjectType())) {
    const XpString account = configuration_.GetAccountId();
    if (account.IsEmpty()) return ZOV_E_NO_ACCOUNT_FOLDER;
    return element->CountChildrenFiltered(account, capabilities_, count, aborter);
  }
  return element->CountChildren(capabilities_, count, aborter);
}

void ZovBrowserCore::DropCache() {
  cachedParent_ = -1;
  cachedChildren_.clear();
  cachedFilters_.clear();
}

void ZovBrowserCore::ReleaseKeptListings() {
  DropCache();
  // clear() leaves the list's capacity allocated; shrinking asks for that memory back too.
  cachedChildren_.shrink_to_fit();
  ZovDBReleaseKeptWindows();
  // The cast gives null when no accessor is set or when it is of another class, and then there is
  // nothing to release here.
  if (auto* fileSystem = dynamic_cast<ZovDBAccessorFileSystem*>(fileSystemAccessor_.get())) {
    fileSystem->ReleaseKeptListings();
  }
}

// The filters must be equal in content and order. For a search view the handle stays the same from
// one search to the next, so the text and option are compared as well; otherwise a search for
// "rain" could be answered with the listing of an earlier search for "snow".
bool ZovBrowserCore::CacheMatches(std::uint32_t handle, const std::vector<std::int32_t>& filters) {
  if (cachedParent_ != static_cast<std::int64_t>(handle) || cachedFilters_ != filters) return false;
  if (!IsSearchView(handle)) return true;
  const int slot = handle == kMusicSearchView ? 0 : 1;
  return searchSlots_[slot]->GetSearchText().Equals(cachedSearchText_) && searchOptions_[slot] == cachedSearchOption_;
}

void ZovBrowserCore::FillCache(std::uint32_t handle, const ZofDBElementList& children,
                               const std::vector<std::int32_t>& filters) {
  cachedParent_ = handle;
  cachedChildren_ = children;
  cachedFilters_ = filters;
  // For other parents the search fields keep old values, which does no harm because CacheMatches
  // reads them only for a search view.
  if (IsSearchView(handle)) {
    const int slot = handle == kMusicSearchView ? 0 : 1;
    cachedSearchText_ = searchSlots_[slot]->GetSearchText();
    cachedSearchOption_ = searchOptions_[slot];
  }
}

// Keeps only successful listings of database objects. A hit returns before any element is looked
// up, so checkAvailability plays no part in it. A failed listing leaves the previously kept one in
// place.
XpResult ZovBrowserCore::EnumElements(ZofDBElementList& children, std::uint32_t parent, bool checkAvailability,
                                      IZofAborter* aborter, const std::vector<std::int32_t>& filters) {
  if (handles_.GetHandleKind(parent) != ZovObjectHandleKindObject || parent == kSaveDataRoot) {
    DropCache();
    return EnumerateChildrenOf(parent, checkAvailability, children, aborter, filters);
  }
  if (CacheMatches(parent, filters)) {
    children = cachedChildren_;
    return XP_S_OK;
  }
  const XpResult result = EnumerateChildrenOf(parent, checkAvailability, children, aborter, filters);
  if (result != XP_S_OK) return result;
  FillCache(parent, children, filters);
  return XP_S_OK;
}

XpResult ZovBrowserCore::GetNumOfElements(std::uint32_t parent, bool checkAvailability, std::int32_t* count,
                                          IZofAborter* aborter, const std::vector<std::int32_t>& filters) {
  bool mayUseCache = true;
  for (std::int32_t filter : filters) {
    // The bit only keeps this count from reading the kept listing. The new listing is still stored
    // under these filters, bit included, so EnumElements with the same filters can reuse it.
    if (filter & kUncachedCountFilter) mayUseCache = false;
  }
  if (handles_.GetHandleKind(parent) != ZovObjectHandleKindObject || parent == kSaveDataRoot) {
    DropCache();
    return CountChildrenOf(parent, checkAvailability, count, aborter);
  }
  // A listing read by window is counted as it is now, building nothing.
  WindowedListing windowed;
  const XpResult found = FindWindowedListing(parent, checkAvailability, windowed);
  if (found != XP_S_OK) {
    DropCache();
    return found;
  }
  if (windowed.element) return CountWindowed(windowed, count, aborter);
  if (mayUseCache && CacheMatches(parent, filters)) {
    *count = static_cast<std::int32_t>(cachedChildren_.size());
    return XP_S_OK;
  }
  // With no window to read, counting means building the whole listing; it is kept so that the
  // listing request that follows need not build it again.
  ZofDBElementList children;
  const XpResult result = EnumerateChildrenOf(parent, checkAvailability, children, aborter, filters);
  if (result != XP_S_OK) {
    DropCache();
    return result;
  }
  FillCache(parent, children, filters);
  *count = static_cast<std::int32_t>(children.size());
  return XP_S_OK;
}

// XP_S_OK with a null windowed.element means that the listing cannot be read by window and the
// caller must take the whole-listing way. An error is returned only when the element cannot be had
// or its account is missing.
XpResult ZovBrowserCore::FindWindowedListing(std::uint32_t parent, bool checkAvailability, WindowedListing& windowed) {
  windowed = WindowedListing();
  const ZovObjectHandleKind kind = handles_.GetHandleKind(parent);
  if ((kind != ZovObjectHandleKindObject && kind != ZovObjectHandleKindPath) || parent == kSaveDataRoot ||
      IsSearchView(parent)) {
    return XP_S_OK;
  }
  XpSharedPtr<IZofDBElement> found;
  const XpResult result = GetElementByHandle(parent, checkAvailability, found);
  if (result != XP_S_OK) return result;
  if (found.IsNull()) return ZOV_E_UNSUITABLE_HANDLE;
  const std::uint32_t type = found->GetObjectType();
  if (IsSearchResultType(type)) return XP_S_OK;
  auto* ranged = dynamic_cast<IZovDBRangedListing*>(found.Get());
  if (!ranged || !ranged->ReadsWindows()) return XP_S_OK;
  if (IsAccountContentType(type)) {
    // Account content needs windows that also filter by account; an element without them falls
    // back to the whole listing.
    if (!ranged->ReadsFilteredWindows()) return XP_S_OK;
    windowed.account = configuration_.GetAccountId();
    if (windowed.account.IsEmpty()) return ZOV_E_NO_ACCOUNT_FOLDER;
    windowed.filtered = true;
  }
  // ranged points into this same element, so the reference stored beside it is what keeps that
  // pointer valid.
  windowed.element = found;
  windowed.ranged = ranged;
  return XP_S_OK;
}

XpResult ZovBrowserCore::CountWindowed(const WindowedListing& windowed, std::int32_t* count, IZofAborter* aborter) {
  return windowed.filtered ? windowed.element->CountChildrenFiltered(windowed.account, capabilities_, count, aborter)
                           : windowed.element->CountChildren(capabilities_, count, aborter);
}

XpResult ZovBrowserCore::EnumElementsRange(ZofDBElementList& page, std::int32_t* total, std::uint32_t parent,
                                           bool checkAvailability, std::uint32_t first, std::uint32_t count,
                                           IZofAborter* aborter, const std::vector<std::int32_t>& filters) {
  WindowedListing windowed;
  const XpResult found = FindWindowedListing(parent, checkAvailability, windowed);
  if (found != XP_S_OK) return found;
  if (!windowed.element) {
    return IZovBrowserCore::EnumElementsRange(page, total, parent, checkAvailability, first, count, aborter, filters);
  }
  // No elements of a whole listing are kept beside a listing read by window.
  if (handles_.GetHandleKind(parent) == ZovObjectHandleKindPath || cachedParent_ == static_cast<std::int64_t>(parent)) {
    DropCache();
  }
  page.clear();
  const XpResult counted = CountWindowed(windowed, total, aborter);
  if (counted != XP_S_OK) return counted;
  // A negative total counts as 0. With a total of 25, first 20 and count 10 give a size of min(10,
  // 5) = 5, while first 25 gives an empty page with XP_S_OK and the total still set. Since first
  // is below length, the subtraction cannot wrap and both casts fit.
  const std::uint32_t length = static_cast<std::uint32_t>(std::max<std::int32_t>(*total, 0));
  if (count == 0 || first >= length) return XP_S_OK;
  const auto start = static_cast<std::int32_t>(first);
  const auto size = static_cast<std::int32_t>(std::min(count, length - first));
  if (windowed.filtered) {
    return windowed.ranged->EnumerateChildrenRangeFiltered(windowed.account, capabilities_, start, size, page, aborter,
                                                           filters);
  }
  return windowed.ranged->EnumerateChildrenRange(capabilities_, start, size, page, aborter, filters);
}

// kind serves twice: it selects the configured folder and, read as a handle, the accessor that
// looks the path up. Both outputs are zeroed first, so 0 is what the caller sees after a failure,
// and also as the parent of an element that has none.
XpResult ZovBrowserCore::GetObjectStatus(std::uint32_t kind, const XpString& relativePath, std::uint32_t* handle,
                                         std::uint32_t* parentHandle) {
  *handle = 0;
  *parentHandle = 0;
  std::u16string_view rest = relativePath.View();
  if (!rest.empty() && rest[0] == u'/') rest.remove_prefix(1);
  // The console's path must stay inside the kind's folder.
  if (HasDotComponent(rest) || rest.find(u'\0') != std::u16string_view::npos) return ZOV_E_OBJECT_NOT_FOUND;
  const XpString folder = configuration_.GetFolderForKind(kind);
  XpString path = rest.empty() ? folder : XpPathCombine(folder, XpString(rest));
  if (folder.IsEmpty() || path.IsEmpty()) return ZOV_E_NO_FOLDER_FOR_KIND;
  if (path.GetLength() > 1 && path[path.GetLength() - 1] == u'/') path = path.Left(path.GetLength() - 1);
  if (!XpPathExists(path)) return ZOV_E_OBJECT_NOT_FOUND;
  IZofDBAccessor* accessor = AccessorForKind(handles_.GetHandleKind(kind));
  if (!accessor) return ZOV_E_NO_FOLDER_FOR_KIND;
  XpSharedPtr<IZofDBElement> element;
  const XpResult result = accessor->GetElementByPath(path, element);
  // Any lookup failure is reported as not found, even though the path exists on disk.
  if (result != XP_S_OK || element.IsNull()) return ZOV_E_OBJECT_NOT_FOUND;
  *handle = element->GetHandle();
  if (element->HasParent()) *parentHandle = element->GetParentHandle();
  return XP_S_OK;
}

// Resolves the target with the reachability test on, then picks the slot from its type bits. A
// target with neither bit returns XP_S_OK, starts no search and leaves *viewHandle as the caller
// set it.
XpResult ZovBrowserCore::StartSearch(std::uint32_t* viewHandle, std::uint32_t target, const XpString& text,
                                     std::uint32_t option) {
  XpSharedPtr<IZofDBElement> element;
  const XpResult result = ZovCommandGetElement::RunByHandle(target, true, nullptr, element);
  if (result != XP_S_OK) return result;
  if (element.IsNull()) return ZOV_E_UNSUITABLE_HANDLE;
  const std::uint32_t type = element->GetObjectType();
  int slot;
  if (type & 0x100) {
    slot = 0;
    ZovIncrementUsageCounter(kMusicSearchCounter);
  } else if (type & 0x400) {
    slot = 1;
    ZovIncrementUsageCounter(kVideoSearchCounter);
  } else {
    return XP_S_OK;
  }
  RetrieverKeyMaker keys(*GetMetadataRetriever());
  const XpResult prepared = searchSlots_[slot]->Prepare(keys, *this, element, text, target, option);
  // The view's handle also with a search that found no word: its slot keeps the previous search.
  *viewHandle = slot == 0 ? kMusicSearchView : kVideoSearchView;
  if (prepared != XP_S_OK) return prepared;
  // Recorded only after Prepare succeeded, so the option always belongs to the search the slot
  // holds; CacheMatches compares it to decide whether a kept listing still fits.
  searchOptions_[slot] = option;
  return XP_S_OK;
}
