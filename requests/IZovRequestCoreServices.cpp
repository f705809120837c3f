/*
 * Keeps the process-wide services pointer in an atomic, without owning it; it is null until set.
 */
#include "IZovRequestCoreServices.h"

#include <atomic>

namespace {

std::atomic<IZovRequestCoreServices*> requestCoreServices{nullptr};

}  // namespace

void ZovSetRequestCoreServices(IZovRequestCoreServices* services) { requestCoreServices = services; }

IZovRequestCoreServices* ZovGetRequestCoreServices() { return requestCoreServices; }
