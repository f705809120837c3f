/*
 * Provides the shared empty arguments and passes database keepers to a replaceable hook, which the
 * destructor of keeper-carrying arguments reaches through ZovHandOverConnectionKeeper.
 */
#include "ZovEventArgs.h"

#include <mutex>

#include "ZovDBConnectionKeeper.h"

namespace {

std::mutex& HookLock() {
  static std::mutex lock;
  return lock;
}

ZovConnectionKeeperReleaseHook& Hook() {
  static ZovConnectionKeeperReleaseHook hook;
  return hook;
}

}  // namespace

const ZovEventArgs& ZovEmptyEventArgs() {
  static const ZovEventArgs empty;
  return empty;
}

void ZovSetConnectionKeeperReleaseHook(ZovConnectionKeeperReleaseHook hook) {
  std::lock_guard<std::mutex> guard(HookLock());
  Hook() = std::move(hook);
}

ZovKeeperEventArgs::~ZovKeeperEventArgs() { ZovHandOverConnectionKeeper(keeper); }

void ZovHandOverConnectionKeeper(XpSharedPtr<ZovDBConnectionKeeper>& keeper) {
  if (keeper.IsNull()) return;
  ZovConnectionKeeperReleaseHook hook;
  {
    std::lock_guard<std::mutex> guard(HookLock());
    // Copied under the lock but called after its release, so a hook that itself installs another
    // hook does not deadlock on the non-recursive mutex.
    hook = Hook();
  }
  // A destructor never throws: a hook that fails leaves the reference to be dropped here.
  try {
    if (hook) hook(keeper);
  } catch (...) {
  }
  keeper.Reset();
}
