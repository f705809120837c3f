/*
 * Wraps browser queries in commands and tests file extensions. A static Run method builds a
 * command, passes it to ZovExecuteAndWait and copies the result out of the command; Execute does
 * the work by asking the browser core, its database accessor or the metadata retriever. Execute
 * looks the core or application up each time and returns XP_E_WRONGSTATE when there is none. Run
 * methods write to the caller's outputs on success only, with one exception for incomplete object
 * collections.
 */
#include "ZovBrowseCommands.h"

#include <initializer_list>

#include "IZovApplication.h"
#include "XpPath.h"
#include "ZovCommandExecutor.h"
#include "ZovCrashGuard.h"
#include "ZovMetadataRetriever.h"

namespace {

// Compares the whole extension without regard to case: ".MP4" matches u".mp4", while ".m3u8" does
// not match u".m3u". Candidates must be written with their dot.
bool HasExtension(const XpString& path, std::initializer_list<const char16_t*> extensions) {
  const XpString extension = XpPathGetExtension(path);
  for (const char16_t* candidate : extensions) {
    if (extension.CompareNoCase(candidate) == 0) return true;
  }
  return false;
}

}  // namespace

XpResult ZovCommandEnumElement::Execute(IZovCommandCallback&) {
  IZovBrowserCore* core = ZovGetBrowserCore();
  if (!core) return XP_E_WRONGSTATE;
  return core->EnumElements(children_, parent_, flag_, this, sortCodes_);
}

XpResult ZovCommandEnumElement::Run(std::uint32_t parent, const std::vector<std::int32_t>& sortCodes,
                                    IZofKeepAliveCallback* keepAlive, ZofDBElementList& children) {
  // The shared pointer keeps the command alive past the wait, so its result can still be read
  // below.
  XpSharedPtr<ZovCommandEnumElement> command(new ZovCommandEnumElement(parent, sortCodes));
  const XpResult result = ZovExecuteAndWait(keepAlive, command);
  // On failure the caller's old list stays as it was.
  if (result == XP_S_OK) children = command->GetResult();
  return result;
}

XpResult ZovCommandEnumElementRange::Execute(IZovCommandCallback&) {
  IZovBrowserCore* core = ZovGetBrowserCore();
  if (!core) return XP_E_WRONGSTATE;
  // One core call fills both the page and the total, so the two belong together.
  return core->EnumElementsRange(page_, &total_, parent_, true, first_, count_, this, sortCodes_);
}

XpResult ZovCommandEnumElementRange::Run(std::uint32_t parent, const std::vector<std::int32_t>& sortCodes,
                                         std::uint32_t first, std::uint32_t count, IZofKeepAliveCallback* keepAlive,
                                         ZofDBElementList& page, std::int32_t* total) {
  // Refused before a command is built, as there would be nowhere to put the total.
  if (!total) return ZOV_E_NO_COMMAND;
  XpSharedPtr<ZovCommandEnumElementRange> command(new ZovCommandEnumElementRange(parent, sortCodes, first, count));
  const XpResult result = ZovExecuteAndWait(keepAlive, command);
  // Page and total are handed over together or not at all, so a caller never sees a new page
  // beside an old total.
  if (result == XP_S_OK) {
    page = command->page_;
    *total = command->total_;
  }
  return result;
}

XpResult ZovCommandGetNumOfElement::Execute(IZovCommandCallback&) {
  IZovBrowserCore* core = ZovGetBrowserCore();
  if (!core) return XP_E_WRONGSTATE;
  return core->GetNumOfElements(parent_, flag_, &count_, this, sortCodes_);
}

XpResult ZovCommandGetNumOfElement::Run(std::uint32_t parent, const std::vector<std::int32_t>& sortCodes,
                                        IZofKeepAliveCallback* keepAlive, std::int32_t* count) {
  // A null count is caught here because it is written through after the wait.
  if (!count) return ZOV_E_NO_COMMAND;
  XpSharedPtr<ZovCommandGetNumOfElement> command(new ZovCommandGetNumOfElement(parent, sortCodes));
  const XpResult result = ZovExecuteAndWait(keepAlive, command);
  if (result == XP_S_OK) *count = command->GetResult();
  return result;
}

XpResult ZovCommandGetElement::Execute(IZovCommandCallback&) {
  IZovBrowserCore* core = ZovGetBrowserCore();
  if (!core) return XP_E_WRONGSTATE;
  // The path decides the kind of lookup: a non-empty one wins, and an empty one means that the
  // handle is used.
  const XpResult result = path_.IsEmpty() ? core->GetElementByHandle(handle_, checkAvailability_, element_)
                                          : core->GetElementByPath(path_, checkAvailability_, element_);
  // Success without an element is turned into an error, so a caller who gets XP_S_OK from either
  // Run method can use the element without a null test.
  if (result == XP_S_OK && element_.IsNull()) return ZOV_E_NO_COMMAND;
  return result;
}

XpResult ZovCommandGetElement::RunByPath(const XpString& path, XpSharedPtr<IZofDBElement>& element) {
  // An empty path has to stop here, since Execute would take it as a request to look up by handle.
  if (path.IsEmpty()) return ZOV_E_NO_COMMAND;
  XpSharedPtr<ZovCommandGetElement> command(new ZovCommandGetElement(path));
  const XpResult result = ZovExecuteAndWait(nullptr, command);
  if (result == XP_S_OK) element = command->GetResult();
  return result;
}

XpResult ZovCommandGetElement::RunByHandle(std::uint32_t handle, bool checkAvailability,
                                           IZofKeepAliveCallback* keepAlive, XpSharedPtr<IZofDBElement>& element) {
  XpSharedPtr<ZovCommandGetElement> command(new ZovCommandGetElement(handle, checkAvailability));
  const XpResult result = ZovExecuteAndWait(keepAlive, command);
  if (result == XP_S_OK) element = command->GetResult();
  return result;
}

XpResult ZovCommandGetObjectStatus::Execute(IZovCommandCallback&) {
  IZovBrowserCore* core = ZovGetBrowserCore();
  if (!core) return XP_E_WRONGSTATE;
  // Both handles are left in the command's fields; whoever ran the command reads them from there.
  return core->GetObjectStatus(parent_, name_, &handle_, &parentHandle_);
}

XpResult ZovCommandGetThumbnailInfo::Execute(IZovCommandCallback&) {
  // The application is fetched, not just the core, because the query also needs its capability
  // information.
  IZovApplication* application = ZovGetApplication();
  if (!application) return XP_E_WRONGSTATE;
  return application->GetBrowserCore().GetDBAccessor()->GetThumbnailInfo(
      text_, handle_, application->GetCapabilityInformation(), info_);
}

XpResult ZovCommandGetThumbnailInfo::Run(const XpString& text, std::uint32_t handle, IZofKeepAliveCallback* keepAlive,
                                         XpSharedPtr<IZofDBThumbnailInfo>& info) {
  XpSharedPtr<ZovCommandGetThumbnailInfo> command(new ZovCommandGetThumbnailInfo(text, handle));
  const XpResult result = ZovExecuteAndWait(keepAlive, command);
  if (result == XP_S_OK) info = command->GetResult();
  return result;
}

XpResult ZovCommandGetObjectCollection::Execute(IZovCommandCallback&) {
  IZovApplication* application = ZovGetApplication();
  if (!application) return XP_E_WRONGSTATE;
  return application->GetBrowserCore().GetDBAccessor()->BuildObjectCollection(
      handles_, application->GetCapabilityInformation(), collection_, this);
}

XpResult ZovCommandGetObjectCollection::Run(XpSharedPtr<IZofDBObjectCollection>& collection,
                                            IZofKeepAliveCallback* keepAlive,
                                            const std::vector<std::uint32_t>& handles) {
  XpSharedPtr<ZovCommandGetObjectCollection> command(new ZovCommandGetObjectCollection(handles));
  const XpResult result = ZovExecuteAndWait(keepAlive, command);
  // An incomplete collection is still handed over, but its code is returned unchanged. Callers
  // must therefore compare with DbCollectionIncomplete as well as XP_S_OK, and not take every
  // other code to mean that there is no collection.
  if (result == XP_S_OK || result == DbCollectionIncomplete) collection = command->GetResult();
  return result;
}

XpResult ZovCommandEnumSameFile::Execute(IZovCommandCallback&) {
  IZovBrowserCore* core = ZovGetBrowserCore();
  if (!core) return XP_E_WRONGSTATE;
  // Joins the halves that Run split. The high half is widened to 64 bits before the shift, or its
  // bits would be lost: high 1 and low 5 give 4294967296 + 5 = 4294967301.
  const std::int64_t size = static_cast<std::int64_t>((static_cast<std::uint64_t>(sizeHigh_) << 32) | sizeLow_);
  return core->GetDBAccessor()->FindDuplicates(size, XpPath(pattern_, XP_PATH_KIND_FILE), collection_);
}

XpResult ZovCommandEnumSameFile::Run(const XpString& pattern, std::int64_t size, IZofKeepAliveCallback* keepAlive,
                                     XpSharedPtr<IZofDBObjectCollection>& collection) {
  // Going through the unsigned type makes the split plain bit work, even for a negative size: -1
  // becomes two halves of 0xFFFFFFFF, which Execute joins back into -1. A size of 4294967301
  // becomes low 5 and high 1.
  const auto bits = static_cast<std::uint64_t>(size);
  XpSharedPtr<ZovCommandEnumSameFile> command(new ZovCommandEnumSameFile(
      pattern, static_cast<std::uint32_t>(bits & 0xFFFFFFFFu), static_cast<std::uint32_t>(bits >> 32)));
  const XpResult result = ZovExecuteAndWait(keepAlive, command);
  if (result == XP_S_OK) collection = command->GetResult();
  return result;
}

XpResult ZovCommandGetMetadata::Execute(IZovCommandCallback&) {
  IZovBrowserCore* core = ZovGetBrowserCore();
  if (!core) return XP_E_WRONGSTATE;
  ZovMetadataRetriever* retriever = core->GetMetadataRetriever();
  // A core may exist without a retriever; this has its own code, apart from the wrong-state one
  // above.
  if (!retriever) return XP_E_FAIL;
  // The guard must stay a named local: it then covers the whole CreateRegistrationContext call and
  // ends on return. An unnamed temporary would be gone before the file is read.
  ZovProcessingFileGuard guard(path_);
  ZofRegistrationContextPtr context;
  const XpResult result = retriever->CreateRegistrationContext(path_, kindFlags_, context);
  // The context is built in a local, so a failed call leaves nothing half made in the command's
  // result.
  if (result == XP_S_OK) context_ = context;
  return result;
}

XpResult ZovCommandGetMetadata::Run(const XpPath& path, std::uint32_t kindFlags, ZofRegistrationContextPtr& context) {
  // An empty path is turned away before any command is queued or a guard is set up for it.
  if (path.GetString().IsEmpty()) return ZOV_E_NO_COMMAND;
  XpSharedPtr<ZovCommandGetMetadata> command(new ZovCommandGetMetadata(path, kindFlags));
  const XpResult result = ZovExecuteAndWait(nullptr, command);
  if (result == XP_S_OK) context = command->GetResult();
  return result;
}

// These tests look at the name alone; the file is not opened and need not exist.
bool ZovIsMp4Extension(const XpString& path) { return HasExtension(path, {u".mp4"}); }
bool ZovIsM4tExtension(const XpString& path) { return HasExtension(path, {u".m4t"}); }
bool ZovIsMnlExtension(const XpString& path) { return HasExtension(path, {u".mnl"}); }
bool ZovIsMnvExtension(const XpString& path) { return HasExtension(path, {u".mnv"}); }
bool ZovIsXmlExtension(const XpString& path) { return HasExtension(path, {u".xml"}); }
// Both playlist spellings must be listed, because an extension matches only as a whole.
bool ZovIsPlaylistExtension(const XpString& path) { return HasExtension(path, {u".m3u", u".m3u8"}); }
bool ZovIsJpgOrThmExtension(const XpString& path) { return HasExtension(path, {u".jpg", u".thm"}); }
