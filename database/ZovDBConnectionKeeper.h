#pragma once

#include <functional>

class IZofDBAccessor;

// A token whose shared lifetime keeps the media database open: the last release closes the
// database accessor's connection. Holders off the database thread hand their reference to a
// close-database command, so that the last release happens on that thread.
class ZovDBConnectionKeeper {
 public:
  ZovDBConnectionKeeper() = default;
  virtual ~ZovDBConnectionKeeper();
  ZovDBConnectionKeeper(const ZovDBConnectionKeeper&) = delete;
  ZovDBConnectionKeeper& operator=(const ZovDBConnectionKeeper&) = delete;

  // Where the keeper finds the accessor to close (the browser core's); none by default.
  static void SetAccessorProvider(std::function<IZofDBAccessor*()> provider);
};
