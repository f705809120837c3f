#include "ZovDBConnectionKeeper.h"

#include <cstdio>
#include <exception>

#include "IZofDBAccessor.h"

namespace {

std::function<IZofDBAccessor*()>& AccessorProvider() {
  static std::function<IZofDBAccessor*()> provider;
  return provider;
}

}  // namespace

void ZovDBConnectionKeeper::SetAccessorProvider(std::function<IZofDBAccessor*()> provider) {
  AccessorProvider() = std::move(provider);
}

ZovDBConnectionKeeper::~ZovDBConnectionKeeper() {
  // A release on the wrong thread is refused by the accessor; a destructor must not let that
  // escape (it would end the program). The connection then stays open until the database thread
  // closes or reopens it.
  try {
    if (AccessorProvider()) {
      if (IZofDBAccessor* accessor = AccessorProvider()()) accessor->Close();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ZovDBConnectionKeeper: database not closed: %s\n", e.what());
  }
}
