#pragma once

#include <cstddef>
#include <string>

namespace qln {

// What the main program's crash guard and the watcher program share.

// Size of the page; it holds one NUL-terminated UTF-16 path of at most kCrashGuardMaxPath units.
constexpr std::size_t kCrashGuardPageSize = 4096;
constexpr std::size_t kCrashGuardMaxPath = 2047;

// When the environment sets QLN_IPC_SCOPE (letters, digits, '.', '_', '-'; tests that run side by
// side), both names below end in "." + its value.

// "/{5AEA5339-D487-45bc-A7D9-5A3561E03B07}." + the user's id, so that users never share a page.
std::string CrashGuardPageName();

// "QLN_SHARED_MEMORY_ACCEPTED": the per-user named lock that the page's owner holds while it runs.
std::string CrashGuardAcceptedLockName();

}  // namespace qln
