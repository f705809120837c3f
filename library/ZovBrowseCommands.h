/*
 * Declares the command classes behind the browse requests. Each object copies its inputs in the
 * constructor, so the caller's strings and vectors may change while the command waits its turn;
 * Execute then fills the output members on the command thread and the getters hand them out. The
 * getters take no lock, so they are to be read only once the command is done. Several classes
 * declare a GetResult that returns an output and hides ZovCommand::GetResult, which returns the
 * result code. The free functions at the end classify a path without running a command.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "IZofDBAccessor.h"
#include "IZofDBElement.h"
#include "XpPath.h"
#include "XpSharedPtr.h"
#include "XpString.h"
#include "ZofRegistrationContext.h"
#include "ZovCommand.h"

// The lookups of the console's browse requests, each run on the command thread. A runner follows
// one pattern: it checks its inputs, clears the caller's outputs, runs the command with
// ExecuteAndWait and copies the outputs only on the results its table names; on any other result
// the caller's outputs are left as they were.

class ZovCommandEnumElement : public ZovCommand {
 public:
  // ZovCommandGetNumOfElement takes the same three inputs, so comparing a count with a listing
  // makes sense only when all three values agree, the defaulted flag included.
  ZovCommandEnumElement(std::uint32_t parent, const std::vector<std::int32_t>& sortCodes, bool flag = true)
      : parent_(parent), sortCodes_(sortCodes), flag_(flag) {}
  std::int32_t GetType() override { return ZovCommandTypeEnumElement; }
  XpResult Execute(IZovCommandCallback& callback) override;
  // Returns a reference into the command, so the caller keeps the command alive or copies the
  // list. The result code needs the qualified ZovCommand::GetResult, because this name hides it.
  const ZofDBElementList& GetResult() const { return children_; }

  static XpResult Run(std::uint32_t parent, const std::vector<std::int32_t>& sortCodes,
                      IZofKeepAliveCallback* keepAlive, ZofDBElementList& children);

 private:
  std::uint32_t parent_;
  std::vector<std::int32_t> sortCodes_;
  bool flag_;
  ZofDBElementList children_;
};

// One page of a listing and the listing's length.
class ZovCommandEnumElementRange : public ZovCommand {
 public:
  ZovCommandEnumElementRange(std::uint32_t parent, const std::vector<std::int32_t>& sortCodes, std::uint32_t first,
                             std::uint32_t count)
      : parent_(parent), sortCodes_(sortCodes), first_(first), count_(count) {}
  // Same type code as ZovCommandEnumElement: code that sees only GetType cannot tell a page from a
  // whole listing and must not cast to either class on that code alone.
  std::int32_t GetType() override { return ZovCommandTypeEnumElement; }
  XpResult Execute(IZovCommandCallback& callback) override;

  // The class has no getters for its outputs, so page and total leave it only through this runner.
  // GetResult on this class is the base's and gives the result code.
  static XpResult Run(std::uint32_t parent, const std::vector<std::int32_t>& sortCodes, std::uint32_t first,
                      std::uint32_t count, IZofKeepAliveCallback* keepAlive, ZofDBElementList& page,
                      std::int32_t* total);

 private:
  std::uint32_t parent_;
  std::vector<std::int32_t> sortCodes_;
  std::uint32_t first_;
  std::uint32_t count_;
  ZofDBElementList page_;
  std::int32_t total_ = 0;
};

class ZovCommandGetNumOfElement : public ZovCommand {
 public:
  ZovCommandGetNumOfElement(std::uint32_t parent, const std::vector<std::int32_t>& sortCodes, bool flag = true)
      : parent_(parent), sortCodes_(sortCodes), flag_(flag) {}
  std::int32_t GetType() override { return ZovCommandTypeGetNumOfElement; }
  XpResult Execute(IZovCommandCallback& callback) override;
  // Still 0 when the command was aborted before Execute, so a 0 means an empty listing only
  // together with a successful result code.
  std::int32_t GetResult() const { return count_; }

  static XpResult Run(std::uint32_t parent, const std::vector<std::int32_t>& sortCodes,
                      IZofKeepAliveCallback* keepAlive, std::int32_t* count);

 private:
  std::uint32_t parent_;
  std::vector<std::int32_t> sortCodes_;
  bool flag_;
  std::int32_t count_ = 0;
};

// By path when the path is not empty, else by handle; 0xE402 when the lookup found nothing.
class ZovCommandGetElement : public ZovCommand {
 public:
  // Leaves handle_ at 0 and fixes checkAvailability_ to true, whereas the handle constructor lets
  // the caller choose.
  explicit ZovCommandGetElement(const XpString& path) : path_(path), checkAvailability_(true) {}
  // path_ stays default-constructed and therefore empty, which is what makes the lookup go by
  // handle.
  ZovCommandGetElement(std::uint32_t handle, bool checkAvailability)
      : handle_(handle), checkAvailability_(checkAvailability) {}
  std::int32_t GetType() override { return ZovCommandTypeGetElement; }
  XpResult Execute(IZovCommandCallback& callback) override;
  XpSharedPtr<IZofDBElement> GetResult() const { return element_; }

  // Takes no keep-alive callback, so the caller gets no call during a long wait; RunByHandle
  // accepts one.
  static XpResult RunByPath(const XpString& path, XpSharedPtr<IZofDBElement>& element);
  static XpResult RunByHandle(std::uint32_t handle, bool checkAvailability, IZofKeepAliveCallback* keepAlive,
                              XpSharedPtr<IZofDBElement>& element);

 private:
  XpString path_;
  std::uint32_t handle_ = 0;
  bool checkAvailability_;
  XpSharedPtr<IZofDBElement> element_;
};

// No runner: the console's object-status request runs it and reads both outputs.
class ZovCommandGetObjectStatus : public ZovCommand {
 public:
  ZovCommandGetObjectStatus(std::uint32_t parent, const XpString& name) : parent_(parent), name_(name) {}
  std::int32_t GetType() override { return ZovCommandTypeGetObjectStatus; }
  XpResult Execute(IZovCommandCallback& callback) override;
  // Both handles start at 0, so the result code has to be checked before they are used; GetResult
  // is the base's here and returns that code.
  std::uint32_t GetObjectHandle() const { return handle_; }
  std::uint32_t GetParentHandle() const { return parentHandle_; }

 private:
  std::uint32_t parent_;
  XpString name_;
  std::uint32_t handle_ = 0;
  std::uint32_t parentHandle_ = 0;
};

class ZovCommandGetThumbnailInfo : public ZovCommand {
 public:
  ZovCommandGetThumbnailInfo(const XpString& text, std::uint32_t handle) : text_(text), handle_(handle) {}
  std::int32_t GetType() override { return ZovCommandTypeGetThumbnailInfo; }
  XpResult Execute(IZovCommandCallback& callback) override;
  // Null when the command was aborted before Execute.
  XpSharedPtr<IZofDBThumbnailInfo> GetResult() const { return info_; }

  static XpResult Run(const XpString& text, std::uint32_t handle, IZofKeepAliveCallback* keepAlive,
                      XpSharedPtr<IZofDBThumbnailInfo>& info);

 private:
  XpString text_;
  std::uint32_t handle_;
  XpSharedPtr<IZofDBThumbnailInfo> info_;
};

// DbCollectionIncomplete with the collection of the others when some handles cannot be looked up.
class ZovCommandGetObjectCollection : public ZovCommand {
 public:
  explicit ZovCommandGetObjectCollection(const std::vector<std::uint32_t>& handles) : handles_(handles) {}
  std::int32_t GetType() override { return ZovCommandTypeGetObjectCollection; }
  XpResult Execute(IZovCommandCallback& callback) override;
  XpSharedPtr<IZofDBObjectCollection> GetResult() const { return collection_; }

  // The output comes first and the inputs last, the reverse of the other runners.
  static XpResult Run(XpSharedPtr<IZofDBObjectCollection>& collection, IZofKeepAliveCallback* keepAlive,
                      const std::vector<std::uint32_t>& handles);

 private:
  std::vector<std::uint32_t> handles_;
  XpSharedPtr<IZofDBObjectCollection> collection_;
};

class ZovCommandEnumSameFile : public ZovCommand {
 public:
  // Both halves have the same type, so swapped arguments compile silently. Run takes one signed
  // 64-bit size instead; 4294967301, for example, splits into an upper half of 1 and a lower half
  // of 5.
  ZovCommandEnumSameFile(const XpString& pattern, std::uint32_t sizeLow, std::uint32_t sizeHigh)
      : pattern_(pattern), sizeLow_(sizeLow), sizeHigh_(sizeHigh) {}
  std::int32_t GetType() override { return ZovCommandTypeEnumSameFile; }
  XpResult Execute(IZovCommandCallback& callback) override;
  XpSharedPtr<IZofDBObjectCollection> GetResult() const { return collection_; }

  static XpResult Run(const XpString& pattern, std::int64_t size, IZofKeepAliveCallback* keepAlive,
                      XpSharedPtr<IZofDBObjectCollection>& collection);

 private:
  XpString pattern_;
  std::uint32_t sizeLow_;
  std::uint32_t sizeHigh_;
  XpSharedPtr<IZofDBObjectCollection> collection_;
};

// The metadata of one file, read while the crash guard names it.
class ZovCommandGetMetadata : public ZovCommand {
 public:
  ZovCommandGetMetadata(const XpPath& path, std::uint32_t kindFlags) : path_(path), kindFlags_(kindFlags) {}
  std::int32_t GetType() override { return ZovCommandTypeGetMetadata; }
  XpResult Execute(IZovCommandCallback& callback) override;
  ZofRegistrationContextPtr GetResult() const { return context_; }

  // Like RunByPath this has no keep-alive parameter, so the wait passes without a call to the
  // caller.
  static XpResult Run(const XpPath& path, std::uint32_t kindFlags, ZofRegistrationContextPtr& context);

 private:
  XpPath path_;
  std::uint32_t kindFlags_;
  ZofRegistrationContextPtr context_;
};

// Extension tests on the last component, ignoring case.
bool ZovIsMp4Extension(const XpString& path);
// These predicates return a plain bool, so false is the only answer for a path that does not match
// and no error can be told apart from it.
bool ZovIsM4tExtension(const XpString& path);
bool ZovIsMnlExtension(const XpString& path);
bool ZovIsMnvExtension(const XpString& path);
bool ZovIsXmlExtension(const XpString& path);
bool ZovIsPlaylistExtension(const XpString& path);
bool ZovIsJpgOrThmExtension(const XpString& path);
