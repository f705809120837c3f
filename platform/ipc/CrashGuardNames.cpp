/*
 * Builds the two shared names, giving both the same suffix from the environment.
 */
#include "CrashGuardNames.h"

#include <unistd.h>

#include <cstdlib>

namespace qln {
namespace {

std::string ScopeSuffix() {
  const char* scope = std::getenv("QLN_IPC_SCOPE");
  if (!scope || !*scope) return {};
  // One character outside the set drops the whole suffix: "run-1" gives ".run-1", but "a/b" gives
  // an empty string.
  for (const char* p = scope; *p; ++p) {
    const char c = *p;
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!plain) return {};
  }
  return std::string(".") + scope;
}

}  // namespace

std::string CrashGuardPageName() {
  return "/{5AEA5339-D487-45bc-A7D9-5A3561E03B07}." + std::to_string(getuid()) + ScopeSuffix();
}

std::string CrashGuardAcceptedLockName() { return "QLN_SHARED_MEMORY_ACCEPTED" + ScopeSuffix(); }

}  // namespace qln
