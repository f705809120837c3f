/*
 * Holds one process-wide settings pointer, stored and read atomically; it is not owned here.
 */
#include "ZovDebugSettings.h"

#include <atomic>

namespace {

std::atomic<IZovDebugSettings*> installedSettings{nullptr};

}  // namespace

void ZovSetDebugSettings(IZovDebugSettings* settings) { installedSettings.store(settings); }

IZovDebugSettings* ZovGetDebugSettings() { return installedSettings.load(); }
