/*
 * Starts and joins threads, and wraps the clock, sleep and shared-library calls of the platform.
 * Both Create overloads pack their work into a StartRecord and hand it to StartThread, which waits
 * until the new thread has reported its kernel id. The thread's exit code travels back through the
 * pthread exit value to JoinAndDelete. Rounding mode and locale belong to a single thread, so the
 * start routine sets them before it runs the caller's work.
 */
#include "XpThread.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cfenv>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "XpPath.h"
#include "XpTextConv.h"

namespace {

// Carries either a routine with its argument or a body, never both. The creator owns it until
// pthread_create succeeds; from then on the new thread does.
struct StartRecord {
  XpThreadRoutine routine = nullptr;
  void* argument = nullptr;
  std::function<std::uint32_t()> body;
  std::promise<std::uint32_t> started;
};

void* XpThreadStartRoutine(void* param) {
  std::unique_ptr<StartRecord> record(static_cast<StartRecord*>(param));
  std::fesetround(FE_TOWARDZERO);
  uselocale(XpUserDefaultLocale());
  // Wakes StartThread, so Create returns only once the thread is running and its id is known.
  record->started.set_value(XpGetCurrentThreadId());
  std::uint32_t code = record->routine ? record->routine(record->argument) : record->body();
  // Destroys the body and whatever it captured on this thread, before a join can return.
  record.reset();
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(code));
}

XpThread* StartThread(std::unique_ptr<StartRecord> record, XpThread* thread, pthread_t& handle, bool& hasHandle,
                      std::uint32_t& id) {
  // The future must be taken before the thread starts: the new thread may have freed the record by
  // the time get() is called below.
  std::future<std::uint32_t> started = record->started.get_future();
  if (pthread_create(&handle, nullptr, XpThreadStartRoutine, record.get()) != 0) {
    // hasHandle_ is still false here, so the destructor does not touch the handle that was never
    // filled. The record is freed by its unique_ptr.
    delete thread;
    return nullptr;
  }
  record.release();  // the new thread owns it now
  hasHandle = true;
  id = started.get();
  return thread;
}

}  // namespace

XpThread* XpThread::Create(XpThreadRoutine routine, void* argument) {
  if (!routine) return nullptr;
  auto record = std::make_unique<StartRecord>();
  record->routine = routine;
  record->argument = argument;
  XpThread* thread = new XpThread();
  return StartThread(std::move(record), thread, thread->handle_, thread->hasHandle_, thread->id_);
}

XpThread* XpThread::Create(std::function<std::uint32_t()> body) {
  if (!body) return nullptr;
  auto record = std::make_unique<StartRecord>();
  record->body = std::move(body);
  XpThread* thread = new XpThread();
  return StartThread(std::move(record), thread, thread->handle_, thread->hasHandle_, thread->id_);
}

XpResult XpThread::JoinAndDelete(XpThread* thread) {
  if (!thread) return XP_E_INVALID_HANDLE;
  if (thread->IsCurrent()) return XP_E_JOIN_SELF;
  void* exitValue = nullptr;
  if (pthread_join(thread->handle_, &exitValue) != 0) return XP_E_INVALID_HANDLE;
  // A joined handle must not be detached, which the destructor would do if this stayed true.
  thread->hasHandle_ = false;
  delete thread;
  return static_cast<XpResult>(reinterpret_cast<std::uintptr_t>(exitValue));
}

// An id of 0 means that no thread was started for this object.
bool XpThread::IsCurrent() const { return id_ != 0 && id_ == XpGetCurrentThreadId(); }

XpThread::~XpThread() {
  // Not joined: let the system reclaim the thread when it ends.
  if (hasHandle_) pthread_detach(handle_);
}

std::uint32_t XpGetCurrentThreadId() {
  // The system call is made once per thread; later calls return the kept value.
  thread_local const std::uint32_t id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
  return id;
}

locale_t XpUserDefaultLocale() {
  static const locale_t locale = [] {
    locale_t l = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(nullptr));
    return l ? l : newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return locale;
}

void XpSleep(std::uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

void XpSetCurrentThreadName(const char* name) {
  // Linux limits a thread name to 16 bytes with its terminator. Copying at most 15 leaves the last
  // zero in place.
  char kept[16] = {};
  std::strncpy(kept, name, sizeof kept - 1);
  pthread_setname_np(pthread_self(), kept);
}

std::uint64_t XpGetTickCount64() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

std::uint32_t XpGetTickCount() { return static_cast<std::uint32_t>(XpGetTickCount64()); }

// Only the low 32 bits count: stamp 0xFFFFFFF0 and reading 0x10 give 0x20, so 32 milliseconds.
// Spans of 2^32 milliseconds or more (about 49.7 days) lose their full wraps.
std::uint64_t XpElapsedTicksBetween(std::uint64_t stamp, std::uint64_t reading) {
  // Modulo 2^32, so a reading after one wrap still gives the true count.
  return static_cast<std::uint32_t>(reading - stamp);
}

std::uint64_t XpGetElapsedTicks(std::uint64_t stamp) { return XpElapsedTicksBetween(stamp, XpGetTickCount()); }

void XpInitializeProcess() { std::fesetround(FE_TOWARDZERO); }

void* XpLoadLibraryBesideModule(const XpString& name) {
  const std::string file = XpPathToNative(name);
  if (file.empty()) return nullptr;
  std::string path;
  if (file[0] == '/') {
    path = file;
  } else {
    // Only a plain file name may be joined to the program's folder.
    if (file.find('/') != std::string::npos || file == "." || file == "..") return nullptr;
    const std::string folder = XpPathToNative(XpGetModuleFolder());
    if (folder.empty()) return nullptr;
    path = folder + file;
  }
  // RTLD_NOW makes a library with unresolved functions fail here instead of at a later call.
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* XpGetProcAddress(void* module, const char* symbol) { return module && symbol ? dlsym(module, symbol) : nullptr; }

void XpFreeLibrary(void* module) {
  if (module) dlclose(module);
}
