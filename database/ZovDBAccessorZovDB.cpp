#include "ZovDBAccessorZovDB.h"

#include <stdexcept>

#include "ZovDBAccessorImpl.h"

ZovDBAccessorZovDB::ZovDBAccessorZovDB(IZofConfiguration& configuration, ZofObjectHandleStocker& handles)
    : impl_(new ZovDBAccessorImpl(handles, configuration)), ownerThread_(std::this_thread::get_id()) {}

ZovDBAccessorZovDB::~ZovDBAccessorZovDB() = default;

void ZovDBAccessorZovDB::CheckThread() const {
  if (!IsOwnerThread()) throw std::logic_error("InvalidOperationException");
}

XpResult ZovDBAccessorZovDB::RegisterFixedPathHandle(std::uint32_t, const XpPath&) { return XP_E_NOTIMPL; }
XpResult ZovDBAccessorZovDB::RenameObject(std::uint32_t, const XpString&) { return XP_E_NOTIMPL; }
XpResult ZovDBAccessorZovDB::MoveObject(std::uint32_t, std::uint32_t) { return XP_E_NOTIMPL; }

XpResult ZovDBAccessorZovDB::Open(const XpPath& path, std::uint32_t languageId, bool* created) {
  CheckThread();
  return impl_->Open(path, languageId, created);
}

XpResult ZovDBAccessorZovDB::OpenWithoutLanguageCheck(const XpPath& path, std::uint32_t languageId, bool* created) {
  CheckThread();
  return impl_->OpenWithoutLanguageCheck(path, languageId, created);
}

void ZovDBAccessorZovDB::Close() {
  CheckThread();
  impl_->Close();
}

void ZovDBAccessorZovDB::ResetHandles(const XpString& deviceId) {
  CheckThread();
  impl_->ResetHandles(deviceId);
}

XpResult ZovDBAccessorZovDB::BeginTransaction() {
  CheckThread();
  return impl_->BeginTransaction();
}

XpResult ZovDBAccessorZovDB::CommitTransaction() {
  CheckThread();
  return impl_->CommitTransaction();
}

XpResult ZovDBAccessorZovDB::RollbackTransaction() {
  CheckThread();
  return impl_->RollbackTransaction();
}

XpResult ZovDBAccessorZovDB::AddFolder(const XpString& title, const XpMemoryFile& titleForSort, const XpMemoryFile& titleForSearch, const XpPath& path, const XpDateTime& dateLastModified, std::uint32_t* handle) {
  CheckThread();
  return impl_->AddFolder(title, titleForSort, titleForSearch, path, dateLastModified, handle);
}

XpResult ZovDBAccessorZovDB::GetRootFolders(ZofDBElementList& elements) {
  CheckThread();
  return impl_->GetRootFolders(elements);
}

XpResult ZovDBAccessorZovDB::AddObjectUnderParent(std::uint32_t parent, const XpString& title, const XpMemoryFile& titleForSort, const XpMemoryFile& titleForSearch, const XpPath& path, const XpDateTime& dateLastModified, std::uint32_t* handle) {
  CheckThread();
  return impl_->AddObjectUnderParent(parent, title, titleForSort, titleForSearch, path, dateLastModified, handle);
}

XpResult ZovDBAccessorZovDB::RegisterContent(std::uint32_t parent, IZofDBRegistrationContext& context, std::uint32_t* handle) {
  CheckThread();
  return impl_->RegisterContent(parent, context, handle);
}

XpResult ZovDBAccessorZovDB::AddObject(const XpPath& path, std::uint32_t* handle) {
  CheckThread();
  return impl_->AddObject(path, handle);
}

XpResult ZovDBAccessorZovDB::UpdateContent(std::uint32_t handle, IZofDBRegistrationContext& context) {
  CheckThread();
  return impl_->UpdateContent(handle, context);
}

XpResult ZovDBAccessorZovDB::LinkSourceToParent(std::uint32_t parent, IZofDBRegistrationContext& context, std::uint32_t* handle) {
  CheckThread();
  return impl_->LinkSourceToParent(parent, context, handle);
}

XpResult ZovDBAccessorZovDB::AddLicense(std::uint32_t parent, std::uint32_t target, const XpPath& path, std::int64_t size, const XpDateTime& dateCreated, const XpDateTime& dateLastModified, const XpString& accountName, std::uint32_t* handle) {
  CheckThread();
  return impl_->AddLicense(parent, target, path, size, dateCreated, dateLastModified, accountName, handle);
}

XpResult ZovDBAccessorZovDB::SetClosedCaption(std::uint32_t parent, std::uint32_t video, const XpPath& path, std::int64_t size, const XpDateTime& dateCreated, const XpDateTime& dateLastModified, std::uint32_t* handle) {
  CheckThread();
  return impl_->SetClosedCaption(parent, video, path, size, dateCreated, dateLastModified, handle);
}

XpResult ZovDBAccessorZovDB::AddSaveData(std::uint32_t parent, IZofDBRegistrationContext& context, std::uint32_t* handle) {
  CheckThread();
  return impl_->AddSaveData(parent, context, handle);
}

XpResult ZovDBAccessorZovDB::AddObjectReplacingSource(std::uint32_t parent, const XpPath& path, std::int64_t size, const XpDateTime& dateCreated, const XpDateTime& dateLastModified, std::uint32_t* handle) {
  CheckThread();
  return impl_->AddObjectReplacingSource(parent, path, size, dateCreated, dateLastModified, handle);
}

XpResult ZovDBAccessorZovDB::GetElement(std::uint32_t handle, XpSharedPtr<IZofDBElement>& element) {
  CheckThread();
  return impl_->GetElement(handle, element);
}

XpResult ZovDBAccessorZovDB::GetSearchView(std::uint32_t handle, const XpSharedPtr<IZofDBSearchInformation>& search, XpSharedPtr<IZofDBElement>& element) {
  CheckThread();
  return impl_->GetSearchView(handle, search, element);
}

XpResult ZovDBAccessorZovDB::GetElementByPath(const XpString& path, XpSharedPtr<IZofDBElement>& element) {
  CheckThread();
  return impl_->GetElementByPath(path, element);
}

XpResult ZovDBAccessorZovDB::GetElementByPathPattern(const XpString& pattern, XpSharedPtr<IZofDBElement>& element) {
  CheckThread();
  return impl_->GetElementByPathPattern(pattern, element);
}

XpResult ZovDBAccessorZovDB::DeleteObject(std::uint32_t handle) {
  CheckThread();
  return impl_->DeleteObject(handle);
}

XpResult ZovDBAccessorZovDB::DeleteObjectByPath(const XpPath& path) {
  CheckThread();
  return impl_->DeleteObjectByPath(path);
}

XpResult ZovDBAccessorZovDB::DeleteObjectsByType(std::uint32_t objectType) {
  CheckThread();
  return impl_->DeleteObjectsByType(objectType);
}

XpResult ZovDBAccessorZovDB::DeleteObjectsByFlags(std::uint32_t mask) {
  CheckThread();
  return impl_->DeleteObjectsByFlags(mask);
}

XpResult ZovDBAccessorZovDB::CountObjectsByType(std::uint32_t objectType, std::int32_t* count) {
  CheckThread();
  return impl_->CountObjectsByType(objectType, count);
}

XpResult ZovDBAccessorZovDB::CountSourcesByPathSuffix(const XpString& suffix, std::int32_t* count) {
  CheckThread();
  return impl_->CountSourcesByPathSuffix(suffix, count);
}

XpResult ZovDBAccessorZovDB::CountPlaylists(std::int32_t* count) {
  CheckThread();
  return impl_->CountPlaylists(count);
}

XpResult ZovDBAccessorZovDB::CountPlaylistFolders(std::int32_t* count) {
  CheckThread();
  return impl_->CountPlaylistFolders(count);
}

XpResult ZovDBAccessorZovDB::RegisterFileContentAtIndex(std::uint32_t parent, std::int64_t index, IZofDBRegistrationContext& context, std::uint32_t* handle) {
  CheckThread();
  return impl_->RegisterFileContentAtIndex(parent, index, context, handle);
}

XpResult ZovDBAccessorZovDB::RegisterFileContent(std::uint32_t parent, IZofDBRegistrationContext& context, std::uint32_t* handle) {
  CheckThread();
  return impl_->RegisterFileContent(parent, context, handle);
}

XpResult ZovDBAccessorZovDB::SetPlaylistEntries(std::uint32_t playlist, const std::vector<std::uint32_t>& entries) {
  CheckThread();
  return impl_->SetPlaylistEntries(playlist, entries);
}

XpResult ZovDBAccessorZovDB::GetFlags(std::uint32_t handle, std::uint32_t* flags) {
  CheckThread();
  return impl_->GetFlags(handle, flags);
}

XpResult ZovDBAccessorZovDB::SetFlags(std::uint32_t handle, std::uint32_t bits) {
  CheckThread();
  return impl_->SetFlags(handle, bits);
}

XpResult ZovDBAccessorZovDB::SetFlagsRecursive(std::uint32_t handle, std::uint32_t bits) {
  CheckThread();
  return impl_->SetFlagsRecursive(handle, bits);
}

XpResult ZovDBAccessorZovDB::ClearFlags(std::uint32_t handle, std::uint32_t bits) {
  CheckThread();
  return impl_->ClearFlags(handle, bits);
}

XpResult ZovDBAccessorZovDB::ClearFlagsRecursive(std::uint32_t handle, std::uint32_t bits) {
  CheckThread();
  return impl_->ClearFlagsRecursive(handle, bits);
}

XpResult ZovDBAccessorZovDB::SetDateLastModified(std::uint32_t handle, const XpDateTime& date) {
  CheckThread();
  return impl_->SetDateLastModified(handle, date);
}

XpResult ZovDBAccessorZovDB::BuildObjectCollection(const std::vector<std::uint32_t>& handles, const IZofCapabilityInformation& caps, XpSharedPtr<IZofDBObjectCollection>& collection, IZofAborter* aborter) {
  CheckThread();
  return impl_->BuildObjectCollection(handles, caps, collection, aborter);
}

XpResult ZovDBAccessorZovDB::FindDuplicates(std::int64_t size, const XpPath& path, XpSharedPtr<IZofDBObjectCollection>& collection) {
  CheckThread();
  return impl_->FindDuplicates(size, path, collection);
}

XpResult ZovDBAccessorZovDB::GetThumbnailInfo(const XpString& accountId, std::uint32_t handle, const IZofCapabilityInformation& caps, XpSharedPtr<IZofDBThumbnailInfo>& thumbnail) {
  CheckThread();
  return impl_->GetThumbnailInfo(accountId, handle, caps, thumbnail);
}

bool ZovDBAccessorZovDB::IsOpen() {
  CheckThread();
  return impl_->IsOpen();
}
