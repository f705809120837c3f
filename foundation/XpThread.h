#pragma once

#include <locale.h>
#include <pthread.h>

#include <cstdint>
#include <functional>

#include "XpResult.h"
#include "XpString.h"

// Body of a thread started through XpThread; its result is the thread's exit code.
using XpThreadRoutine = std::uint32_t (*)(void* argument);

// A thread started with the process's floating-point rounding (toward zero) and the user's C
// locale set for it. Made only by Create; ended only by JoinAndDelete, which deletes it.
class XpThread {
 public:
  // Null when the thread cannot be started.
  static XpThread* Create(XpThreadRoutine routine, void* argument);
  static XpThread* Create(std::function<std::uint32_t()> body);
  // Waits for the end of the thread, deletes it and returns the routine's result; 0x8206 for
  // null, 0x8205 (deleting nothing) when called from the thread itself.
  static XpResult JoinAndDelete(XpThread* thread);

  bool IsCurrent() const;
  std::uint32_t GetThreadId() const { return id_; }

  virtual ~XpThread();
  XpThread(const XpThread&) = delete;
  XpThread& operator=(const XpThread&) = delete;

 private:
  XpThread() = default;

  pthread_t handle_{};
  bool hasHandle_ = false;
  std::uint32_t id_ = 0;
};

// The kernel's id of the calling thread (never 0).
std::uint32_t XpGetCurrentThreadId();

// The user's default C locale (from the environment; "C" when that is unusable), created once
// and never freed, for per-thread use with uselocale.
locale_t XpUserDefaultLocale();

// Suspends the calling thread for the given milliseconds.
void XpSleep(std::uint32_t milliseconds);

// Names the calling thread as `top -H` and /proc show it (at most 15 characters are kept).
void XpSetCurrentThreadName(const char* name);

// Milliseconds since boot (suspend included), 32 bits wide like the stamps callers keep.
std::uint32_t XpGetTickCount();
std::uint64_t XpGetTickCount64();
// Milliseconds since a stamp taken with XpGetTickCount, correct across one wrap of the counter.
std::uint64_t XpGetElapsedTicks(std::uint64_t stamp);
std::uint64_t XpElapsedTicksBetween(std::uint64_t stamp, std::uint64_t reading);

// Process settings applied once at start-up: rounding toward zero on the calling thread.
void XpInitializeProcess();

// Loads a shared library by full path: a bare file name from the program's own folder, never
// through the search path; an absolute path as given. Null on failure.
void* XpLoadLibraryBesideModule(const XpString& name);
void* XpGetProcAddress(void* module, const char* symbol);
void XpFreeLibrary(void* module);

// Scope object that worker bodies create around their work; it has nothing to do here.
class XpLocalAutoreleasePool {
 public:
  XpLocalAutoreleasePool() = default;
  virtual ~XpLocalAutoreleasePool() = default;
};
