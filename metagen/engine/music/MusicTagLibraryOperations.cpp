/*
 * Adapts the music-tag library to the fallback's table. A session is a heap-allocated
 * MusicTagHandle passed around as a void pointer: OpenSession makes it, the wrappers cast it back,
 * and CloseSession ends it. The analysis entries take plain bytes and need no session, so the
 * library functions go into the table directly.
 */
#include "music/MusicTagFallback.h"

// Connects the fallback to the music-tag library.
#include <new>

#include "SysIoFile.h"
#include "parsers/krmdf/KrmdfAnalysis.h"
#include "parsers/musictag/MusicTagReader.h"

namespace {

// Valid just for pointers that came from OpenSession; the cast checks nothing.
MusicTagHandle* AsHandle(void* session) { return static_cast<MusicTagHandle*>(session); }

void* OpenSession(const char* path) {
  // The file the request already holds open is read through its descriptor.
  std::shared_ptr<SysIoRequestFile> lent = SysIoFindRequestFile(path);
  // The callback holds its own copy of the shared pointer, so the request's file lives as long as
  // the callback does. A negative offset is refused before the cast would turn it into a huge
  // unsigned one.
  MusicTagReader* reader = lent ? MusicTagOpenBorrowed(
                                      path,
                                      [lent](void* buffer, size_t n, int64_t offset) {
                                        return offset < 0 ? -1 : lent->ReadAt(buffer, n, static_cast<uint64_t>(offset));
                                      },
                                      static_cast<int64_t>(lent->status().size))
                                : MusicTagOpen(path);
  if (reader == nullptr) return nullptr;
  MusicTagHandle* handle = new (std::nothrow) MusicTagHandle();
  if (handle == nullptr) {
    // Without a heap handle the reader would be left open, so a handle on the stack takes it over
    // just to close it.
    MusicTagHandle owner;
    MusicTagInitHandle(&owner, reader, 1);
    MusicTagClose(&owner);
    return nullptr;
  }
  MusicTagInitHandle(handle, reader, 1);
  return handle;
}

int32_t GetTextField(void* session, int32_t field, void* buffer, uint32_t* length, int32_t* encoding) {
  return MusicTagGetTextField(AsHandle(session), field, buffer, length, encoding);
}

int32_t GetPicture(void* session, int32_t kind, int32_t index, uint32_t* offset, uint32_t* size, uint8_t* pictureKind,
                   uint32_t* format) {
  return MusicTagGetPicture(AsHandle(session), kind, index, offset, size, pictureKind, format);
}

int32_t FindAnalysisObject(void* session, int32_t index, uint32_t* offset, uint32_t* size) {
  return MusicTagFindAnalysisObject(AsHandle(session), index, offset, size);
}

int32_t ReadBytes(void* session, uint32_t objectOffset, uint32_t objectSize, uint32_t offsetInObject, void* buffer,
                  uint32_t count) {
  return MusicTagReadBytes(AsHandle(session), objectOffset, objectSize, offsetInObject, buffer, count);
}

void CloseSession(void* session) {
  // The library must finish with the handle before its memory goes; the delete matches the new in
  // OpenSession.
  MusicTagClose(AsHandle(session));
  delete AsHandle(session);
}

MusicTagOperations MakeLibraryOperations() {
  MusicTagOperations ops;
  ops.open = OpenSession;
  ops.getTextField = GetTextField;
  ops.getPicture = GetPicture;
  ops.findAnalysisObject = FindAnalysisObject;
  ops.readBytes = ReadBytes;
  ops.close = CloseSession;
  ops.getTempo = KrmdfGetTempo;
  ops.getHeaderValue = KrmdfGetHeaderValue;
  ops.getClassList = KrmdfGetClassList;
  ops.getFeatureValues = KrmdfGetFeatureValues;
  ops.readHeaderValue = KrmdfReadHeaderValue;
  return ops;
}

}  // namespace

const MusicTagOperations& MusicTagLibraryOperations() {
  // Built on the first call, once even with several threads, and the reference stays valid
  // afterwards.
  static const MusicTagOperations operations = MakeLibraryOperations();
  return operations;
}
