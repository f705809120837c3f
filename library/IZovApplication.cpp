#include "IZovApplication.h"

#include <atomic>

namespace {

std::atomic<IZovApplication*> currentApplication{nullptr};

}  // namespace

void ZovSetApplication(IZovApplication* application) { currentApplication.store(application); }

IZovApplication* ZovGetApplication() { return currentApplication.load(); }
