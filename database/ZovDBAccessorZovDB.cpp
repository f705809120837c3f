/*
 * Guards a database implementation so that it is used from one thread alone. The constructor
 * creates the implementation and notes the calling thread, and a call then passes the thread check
 * before it reaches the same operation of the implementation, whose result comes back unchanged.
 * Operations of the interface go through the Forward template, while the few extra ones for cache
 * and memory check and call by hand. No lock is taken and no database state is kept at this level.
 * A wrong thread shows up as an exception and not as a result code, so callers that test only
 * XpResult will not see it.
 */
#include "ZovDBAccessorZovDB.h"

#include <stdexcept>
#include <utility>

#include "ZovDBAccessorImpl.h"

// The implementation takes the same two references in the opposite order. The owner is whichever
// thread runs this constructor, so an accessor built on one thread and handed to a worker refuses
// the worker's database calls.
ZovDBAccessorZovDB::ZovDBAccessorZovDB(IZofConfiguration& configuration, ZofObjectHandleStocker& handles)
    : impl_(new ZovDBAccessorImpl(handles, configuration)), ownerThread_(std::this_thread::get_id()) {}

// Defaulted here and not in the header because deleting impl_ needs the full ZovDBAccessorImpl,
// which the header only declares. No thread check is made on destruction.
ZovDBAccessorZovDB::~ZovDBAccessorZovDB() = default;

// Const so that GetHeldMemory can use it too. It compares ids and takes no lock, so it refuses
// other threads at once and does not make them wait for the owner.
void ZovDBAccessorZovDB::CheckThread() const {
  if (!IsOwnerThread()) throw std::logic_error("InvalidOperationException");
}

// Not an operation of IZofDBAccessor, so it calls the implementation directly. It runs on the
// owner thread, which is busy until it returns; stop is passed on by reference and must stay valid
// for the whole call.
void ZovDBAccessorZovDB::WarmKeptAnswers(const std::function<bool()>& stop) {
  CheckThread();
  impl_->WarmKeptAnswers(stop);
}

void ZovDBAccessorZovDB::GiveBackMemory() {
  CheckThread();
  impl_->GiveBackMemory();
}

void ZovDBAccessorZovDB::SetCacheUse(ZovDBCacheUse use) {
  CheckThread();
  impl_->SetCacheUse(use);
}

// The figures come back by value, so the caller holds its own copy. The check applies even to this
// read, so a monitoring thread has to ask the owner for them.
ZovDBHeldMemory ZovDBAccessorZovDB::GetHeldMemory() const {
  CheckThread();
  return impl_->GetHeldMemory();
}

// Takes a pointer to a member of IZofDBAccessor and calls it on the implementation. The return
// type is deduced from the body, so this definition has to stay above the first method that uses
// it. The operation's name must not be overloaded in the interface, or its type could not be
// deduced from the bare name.
template <typename Operation, typename... Args>
auto ZovDBAccessorZovDB::Forward(Operation operation, Args&&... args) {
  // Must stay first: a refused call then leaves the implementation and the caller's output
  // arguments untouched.
  CheckThread();
  // unique_ptr has no ->* operator, hence get(). std::forward keeps references as references, so
  // an output argument such as a list or shared pointer is the caller's own object and not a copy.
  return (impl_.get()->*operation)(std::forward<Args>(args)...);
}

// Answers without the thread check and without touching impl_, so it gives the same result on
// whatever thread asks.
XpResult ZovDBAccessorZovDB::RegisterFixedPathHandle(std::uint32_t, const XpPath&) { return XP_E_NOTIMPL; }
XpResult ZovDBAccessorZovDB::RenameObject(std::uint32_t, const XpString&) { return XP_E_NOTIMPL; }
// Unlike the two methods above, this one checks the thread first: another thread gets the
// exception, and only the owner gets XP_E_NOTIMPL.
XpResult ZovDBAccessorZovDB::MoveObject(std::uint32_t, std::uint32_t) {
  CheckThread();
  return XP_E_NOTIMPL;
}

XpResult ZovDBAccessorZovDB::Open(const XpPath& path, std::uint32_t languageId, bool* created) {
  return Forward(&IZofDBAccessor::Open, path, languageId, created);
}

XpResult ZovDBAccessorZovDB::OpenWithoutLanguageCheck(const XpPath& path, std::uint32_t languageId, bool* created) {
  return Forward(&IZofDBAccessor::OpenWithoutLanguageCheck, path, languageId, created);
}

// Returning a void expression is allowed, which lets Forward serve this method too. impl_ is kept,
// so later calls still reach the same implementation object.
void ZovDBAccessorZovDB::Close() { return Forward(&IZofDBAccessor::Close); }

void ZovDBAccessorZovDB::ResetHandles(const XpString& deviceId) {
  return Forward(&IZofDBAccessor::ResetHandles, deviceId);
}

// The three transaction calls keep no state here: nothing at this level pairs a begin with its
// commit or rollback, or ends an open transaction on destruction. All three must come from the
// owner thread, so a transaction cannot be finished by another one.
XpResult ZovDBAccessorZovDB::BeginTransaction() { return Forward(&IZofDBAccessor::BeginTransaction); }

XpResult ZovDBAccessorZovDB::CommitTransaction() { return Forward(&IZofDBAccessor::CommitTransaction); }

XpResult ZovDBAccessorZovDB::RollbackTransaction() { return Forward(&IZofDBAccessor::RollbackTransaction); }

// titleForSort and titleForSearch have the same type, so swapping them here would still compile;
// the order must follow the interface.
XpResult ZovDBAccessorZovDB::AddFolder(const XpString& title, const XpMemoryFile& titleForSort,
                                       const XpMemoryFile& titleForSearch, const XpPath& path,
                                       const XpDateTime& dateLastModified, std::uint32_t* handle) {
  return Forward(&IZofDBAccessor::AddFolder, title, titleForSort, titleForSearch, path, dateLastModified, handle);
}

XpResult ZovDBAccessorZovDB::GetRootFolders(ZofDBElementList& elements) {
  return Forward(&IZofDBAccessor::GetRootFolders, elements);
}

XpResult ZovDBAccessorZovDB::AddObjectUnderParent(std::uint32_t parent, const XpString& title,
                                                  const XpMemoryFile& titleForSort, const XpMemoryFile& titleForSearch,
                                                  const XpPath& path, const XpDateTime& dateLastModified,
                                                  std::uint32_t* handle) {
  return Forward(&IZofDBAccessor::AddObjectUnderParent, parent, title, titleForSort, titleForSearch, path,
                 dateLastModified, handle);
}

// The context travels as a non-const reference to its interface, so the implementation works on
// the caller's object and may change it.
XpResult ZovDBAccessorZovDB::RegisterContent(std::uint32_t parent, IZofDBRegistrationContext& context,
                                             std::uint32_t* handle) {
  return Forward(&IZofDBAccessor::RegisterContent, parent, context, handle);
}

XpResult ZovDBAccessorZovDB::AddObject(const XpPath& path, std::uint32_t* handle) {
  return Forward(&IZofDBAccessor::AddObject, path, handle);
}

XpResult ZovDBAccessorZovDB::UpdateContent(std::uint32_t handle, IZofDBRegistrationContext& context) {
  return Forward(&IZofDBAccessor::UpdateContent, handle, context);
}

XpResult ZovDBAccessorZovDB::LinkSourceToParent(std::uint32_t parent, IZofDBRegistrationContext& context,
                                                std::uint32_t* handle) {
  return Forward(&IZofDBAccessor::LinkSourceToParent, parent, context, handle);
}

// parent and target are both plain 32-bit values, and the two dates share a type as well. The
// compiler catches no mix-up among them, so keep creation before modification and parent before
// target.
XpResult ZovDBAccessorZovDB::AddLicense(std::uint32_t parent, std::uint32_t target, const XpPath& path,
                                        std::int64_t size, const XpDateTime& dateCreated,
                                        const XpDateTime& dateLastModified, const XpString& accountName,
                                        std::uint32_t* handle) {
  return Forward(&IZofDBAccessor::AddLicense, parent, target, path, size, dateCreated, dateLastModified, accountName,
                 handle);
}

XpResult ZovDBAccessorZovDB::SetClosedCaption(std::uint32_t parent, std::uint32_t video, const XpPath& path,
                                              std::int64_t size, const XpDateTime& dateCreated,
                                              const XpDateTime& dateLastModified, std::uint32_t* handle) {
  return Forward(&IZofDBAccessor::SetClosedCaption, parent, video, path, size, dateCreated, dateLastModified, handle);
}

XpResult ZovDBAccessorZovDB::AddSaveData(std::uint32_t parent, IZofDBRegistrationContext& context,
                                         std::uint32_t* handle) {
  return Forward(&IZofDBAccessor::AddSaveData, parent, context, handle);
}

XpResult ZovDBAccessorZovDB::AddObjectReplacingSource(std::uint32_t parent, const XpPath& path, std::int64_t size,
                                                      const XpDateTime& dateCreated, const XpDateTime& dateLastModified,
                                                      std::uint32_t* handle) {
  return Forward(&IZofDBAccessor::AddObjectReplacingSource, parent, path, size, dateCreated, dateLastModified, handle);
}

XpResult ZovDBAccessorZovDB::GetElement(std::uint32_t handle, XpSharedPtr<IZofDBElement>& element) {
  return Forward(&IZofDBAccessor::GetElement, handle, element);
}

// The search information is passed by const reference, so this layer adds no owner to it; element
// is the caller's pointer, for the implementation to set.
XpResult ZovDBAccessorZovDB::GetSearchView(std::uint32_t handle, const XpSharedPtr<IZofDBSearchInformation>& search,
                                           XpSharedPtr<IZofDBElement>& element) {
  return Forward(&IZofDBAccessor::GetSearchView, handle, search, element);
}

XpResult ZovDBAccessorZovDB::GetElementByPath(const XpString& path, XpSharedPtr<IZofDBElement>& element) {
  return Forward(&IZofDBAccessor::GetElementByPath, path, element);
}

XpResult ZovDBAccessorZovDB::GetElementByPathPattern(const XpString& pattern, XpSharedPtr<IZofDBElement>& element) {
  return Forward(&IZofDBAccessor::GetElementByPathPattern, pattern, element);
}

XpResult ZovDBAccessorZovDB::DeleteObject(std::uint32_t handle) {
  return Forward(&IZofDBAccessor::DeleteObject, handle);
}

XpResult ZovDBAccessorZovDB::DeleteObjectByPath(const XpPath& path) {
  return Forward(&IZofDBAccessor::DeleteObjectByPath, path);
}

// Object type, flag mask and handle are all std::uint32_t across the delete methods, so a value
// meant for one of them is accepted by another without a warning.
XpResult ZovDBAccessorZovDB::DeleteObjectsByType(std::uint32_t objectType) {
  return Forward(&IZofDBAccessor::DeleteObjectsByType, objectType);
}

XpResult ZovDBAccessorZovDB::DeleteObjectsByFlags(std::uint32_t mask) {
  return Forward(&IZofDBAccessor::DeleteObjectsByFlags, mask);
}

XpResult ZovDBAccessorZovDB::CountObjectsByType(std::uint32_t objectType, std::int32_t* count) {
  return Forward(&IZofDBAccessor::CountObjectsByType, objectType, count);
}

XpResult ZovDBAccessorZovDB::CountSourcesByPathSuffix(const XpString& suffix, std::int32_t* count) {
  return Forward(&IZofDBAccessor::CountSourcesByPathSuffix, suffix, count);
}

XpResult ZovDBAccessorZovDB::CountPlaylists(std::int32_t* count) {
  return Forward(&IZofDBAccessor::CountPlaylists, count);
}

XpResult ZovDBAccessorZovDB::CountPlaylistFolders(std::int32_t* count) {
  return Forward(&IZofDBAccessor::CountPlaylistFolders, count);
}

// The index is 64-bit and stands between parent and context, while the handle is 32-bit like the
// others.
XpResult ZovDBAccessorZovDB::RegisterFileContentAtIndex(std::uint32_t parent, std::int64_t index,
                                                        IZofDBRegistrationContext& context, std::uint32_t* handle) {
  return Forward(&IZofDBAccessor::RegisterFileContentAtIndex, parent, index, context, handle);
}

XpResult ZovDBAccessorZovDB::RegisterFileContent(std::uint32_t parent, IZofDBRegistrationContext& context,
                                                 std::uint32_t* handle) {
  return Forward(&IZofDBAccessor::RegisterFileContent, parent, context, handle);
}

// The vector is handed on by reference without a copy at this level, so it must not change while
// the call runs.
XpResult ZovDBAccessorZovDB::SetPlaylistEntries(std::uint32_t playlist, const std::vector<std::uint32_t>& entries) {
  return Forward(&IZofDBAccessor::SetPlaylistEntries, playlist, entries);
}

XpResult ZovDBAccessorZovDB::GetFlags(std::uint32_t handle, std::uint32_t* flags) {
  return Forward(&IZofDBAccessor::GetFlags, handle, flags);
}

XpResult ZovDBAccessorZovDB::SetFlags(std::uint32_t handle, std::uint32_t bits) {
  return Forward(&IZofDBAccessor::SetFlags, handle, bits);
}

// Has the same signature as SetFlags, so naming the wrong member here would compile and change
// which operation runs. The same holds for the two clearing methods.
XpResult ZovDBAccessorZovDB::SetFlagsRecursive(std::uint32_t handle, std::uint32_t bits) {
  return Forward(&IZofDBAccessor::SetFlagsRecursive, handle, bits);
}

XpResult ZovDBAccessorZovDB::ClearFlags(std::uint32_t handle, std::uint32_t bits) {
  return Forward(&IZofDBAccessor::ClearFlags, handle, bits);
}

XpResult ZovDBAccessorZovDB::ClearFlagsRecursive(std::uint32_t handle, std::uint32_t bits) {
  return Forward(&IZofDBAccessor::ClearFlagsRecursive, handle, bits);
}

XpResult ZovDBAccessorZovDB::GetChildrenWithFlags(std::uint32_t parent, std::uint32_t bits,
                                                  std::vector<std::uint32_t>& children) {
  return Forward(&IZofDBAccessor::GetChildrenWithFlags, parent, bits, children);
}

// No lock is held while the call runs, so a visitor that calls back into this accessor on the same
// thread passes the check and is not blocked here. The aborter pointer is passed on as it is,
// without a null test.
XpResult ZovDBAccessorZovDB::GetChildSources(std::uint32_t parent, const ZofDBChildVisitor& each,
                                             IZofAborter* aborter) {
  return Forward(&IZofDBAccessor::GetChildSources, parent, each, aborter);
}

// The result is a bool and not an XpResult, so failure has no code to examine.
bool ZovDBAccessorZovDB::GetDataStamp(ZovDBDataStamp* stamp) { return Forward(&IZofDBAccessor::GetDataStamp, stamp); }

XpResult ZovDBAccessorZovDB::SetDateLastModified(std::uint32_t handle, const XpDateTime& date) {
  return Forward(&IZofDBAccessor::SetDateLastModified, handle, date);
}

// Other threads cannot call in to stop a long build, as the check would refuse them; the aborter
// is the argument given for that purpose.
XpResult ZovDBAccessorZovDB::BuildObjectCollection(const std::vector<std::uint32_t>& handles,
                                                   const IZofCapabilityInformation& caps,
                                                   XpSharedPtr<IZofDBObjectCollection>& collection,
                                                   IZofAborter* aborter) {
  return Forward(&IZofDBAccessor::BuildObjectCollection, handles, caps, collection, aborter);
}

XpResult ZovDBAccessorZovDB::FindDuplicates(std::int64_t size, const XpPath& path,
                                            XpSharedPtr<IZofDBObjectCollection>& collection) {
  return Forward(&IZofDBAccessor::FindDuplicates, size, path, collection);
}

XpResult ZovDBAccessorZovDB::GetThumbnailInfo(const XpString& accountId, std::uint32_t handle,
                                              const IZofCapabilityInformation& caps,
                                              XpSharedPtr<IZofDBThumbnailInfo>& thumbnail) {
  return Forward(&IZofDBAccessor::GetThumbnailInfo, accountId, handle, caps, thumbnail);
}

// Checked like the other forwarded calls, so a different thread gets the exception and not false.
// Use IsOwnerThread first when the calling thread is in doubt.
bool ZovDBAccessorZovDB::IsOpen() { return Forward(&IZofDBAccessor::IsOpen); }
