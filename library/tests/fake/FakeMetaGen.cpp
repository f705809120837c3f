/*
 * Exports the metadata library's C functions for tests and records how they are used. Calls that
 * stand for work take an Inside guard, which notices a second caller, and update shared counters
 * under one mutex. Metadata comes from the test's responder, while sort keys and informers are
 * made here and counted until released.
 */
#include "FakeMetaGen.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "ISaveDataInformer.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex countersLock;
FakeMetaGenCounters counters{};
std::atomic<int> inside{0};
std::atomic<FakeMetaGenResponder> responder{nullptr};

// Marks one call inside the library; the pause widens the window in which a second caller
// would be seen.
class Inside {
 public:
  Inside() {
    // fetch_add returns the count before this call, so anything but zero means another caller is
    // inside. Three callers at once give two overlaps.
    if (inside.fetch_add(1) != 0) Count(&FakeMetaGenCounters::overlaps, 1);
    usleep(200);
  }
  ~Inside() { inside.fetch_sub(1); }
  // Takes countersLock itself, so it must not be called with that lock held.
  static void Count(int FakeMetaGenCounters::*field, int delta) {
    std::lock_guard<std::mutex> guard(countersLock);
    counters.*field += delta;
  }
};

class FakeInformer : public ISaveDataInformer {
 public:
  // Takes no Inside guard: the constructor runs within GetSaveDataInformer's own, and a nested
  // guard would count as an overlap.
  FakeInformer() { Inside::Count(&FakeMetaGenCounters::informersAlive, 1); }
  ~FakeInformer() override {
    Inside inside;
    Inside::Count(&FakeMetaGenCounters::informersAlive, -1);
  }
  bool IsSaveData() override {
    Inside inside;
    return true;
  }
  int GetTitle(std::vector<char16_t>& title) override { return Text(u"Title", title); }
  int GetUnsupportedField(void*) override { return 40; }
  int GetSavedataTitle(std::vector<char16_t>& title) override { return Text(u"Save", title); }
  int GetParentalLevel(uint32_t* level) override {
    Inside inside;
    *level = 3;
    return 0;
  }
  int GetSavedataDetail(std::vector<char16_t>& detail) override { return Text(u"Detail", detail); }
  int GetSavedataDirectory(std::vector<char16_t>& directory) override { return Text(u"DIR", directory); }

 private:
  static int Text(const char16_t* text, std::vector<char16_t>& out) {
    Inside inside;
    // The added one copies the closing zero too, so "DIR" fills four units.
    out.assign(text, text + std::char_traits<char16_t>::length(text) + 1);
    return 0;
  }
};

}  // namespace

FAKE_EXPORT int Initialize(int languageKey) {
  Inside inside;
  // Locked only after the guard is built, because the guard's constructor may need the same lock
  // to count an overlap.
  std::lock_guard<std::mutex> guard(countersLock);
  ++counters.initializeCalls;
  counters.lastLanguageKey = languageKey;
  return 0;
}

FAKE_EXPORT void Uninitialize() {
  Inside inside;
  Inside::Count(&FakeMetaGenCounters::uninitializeCalls, 1);
}

FAKE_EXPORT int GetMetadata(const char* path, int kind, MetadataResult** result) {
  Inside inside;
  Inside::Count(&FakeMetaGenCounters::getMetadataCalls, 1);
  *result = nullptr;
  // Loaded once, so the pointer tested is the pointer called even if the test swaps responders
  // meanwhile. Without one, the call returns 2 and a null result.
  FakeMetaGenResponder answer = responder.load();
  return answer ? answer(path, kind, result) : 2;
}

FAKE_EXPORT int ReleaseMetadata(MetadataResult*) {
  Inside inside;
  Inside::Count(&FakeMetaGenCounters::releaseMetadataCalls, 1);
  return 0;
}

FAKE_EXPORT int GetSortKey(const char* text, int length, uint8_t** key, int* keyLength, uint8_t option) {
  Inside inside;
  Inside::Count(&FakeMetaGenCounters::sortKeyCalls, 1);
  *key = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length) + 1));
  (*key)[0] = option;
  // A text of 3 bytes gives a key of 4, with the option byte in front.
  std::memcpy(*key + 1, text, static_cast<size_t>(length));
  *keyLength = length + 1;
  Inside::Count(&FakeMetaGenCounters::outstandingKeys, 1);
  return 0;
}

FAKE_EXPORT void ReleaseSortKey(uint8_t* key) {
  Inside inside;
  std::free(key);
  Inside::Count(&FakeMetaGenCounters::outstandingKeys, -1);
}

FAKE_EXPORT ISaveDataInformer* GetSaveDataInformer(const char16_t* folder) {
  Inside inside;
  return folder && *folder ? new FakeInformer() : nullptr;
}

#ifndef FAKE_METAGEN_WITHOUT_CANCEL
FAKE_EXPORT void Cancel() {}
#endif

FAKE_EXPORT void FakeMetaGenSetResponder(FakeMetaGenResponder answer) { responder.store(answer); }

FAKE_EXPORT void FakeMetaGenGetCounters(FakeMetaGenCounters* copy) {
  std::lock_guard<std::mutex> guard(countersLock);
  *copy = counters;
}

// Clears the counters but not the responder. Keys or informers still alive would take their counts
// below zero when released later.
FAKE_EXPORT void FakeMetaGenReset() {
  std::lock_guard<std::mutex> guard(countersLock);
  counters = FakeMetaGenCounters{};
}
