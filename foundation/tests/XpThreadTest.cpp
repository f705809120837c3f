/*
 * Checks worker threads, tick arithmetic and the loading of shared libraries. Thread routines
 * report through their 32-bit return value, which JoinAndDelete hands back, so the assertions run
 * on the starting thread. The library test borrows the system library that holds cos as its sample
 * and reaches it by full path, by bare name, and through a temporary link beside the program.
 */
#include "XpThread.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cfenv>
#include <cmath>
#include <string>

#include "XpLock.h"
#include "XpTextConv.h"

namespace {

std::uint32_t ReturnTimeout(void*) { return XP_E_TIMEOUT; }

std::uint32_t AddOne(void* argument) {
  auto* value = static_cast<int*>(argument);
  return static_cast<std::uint32_t>(*value + 1);
}

}  // namespace

TEST(XpThreadTest, JoinReturnsTheRoutinesResult) {
  EXPECT_EQ(XpThread::JoinAndDelete(XpThread::Create(ReturnTimeout, nullptr)), XP_E_TIMEOUT);
  int value = 41;
  // The routine reads a local of this test through its pointer; joining in the same expression
  // keeps that local alive for long enough.
  EXPECT_EQ(XpThread::JoinAndDelete(XpThread::Create(AddOne, &value)), 42u);
  EXPECT_EQ(XpThread::JoinAndDelete(nullptr), XP_E_INVALID_HANDLE);
  EXPECT_EQ(XpThread::Create(nullptr, nullptr), nullptr);
}

TEST(XpThreadTest, SelfJoinIsRefusedAndTheObjectSurvives) {
  std::atomic<XpThread*> self{nullptr};
  XpManualEvent published(false);
  XpThread* thread = XpThread::Create([&] {
    // The routine may run before Create has returned, so it waits until its own pointer has been
    // published.
    published.TimedLock(-1);
    XpThread* me = self.load();
    if (!me->IsCurrent()) return XP_E_FAIL;
    // The value 7 comes back only if the self-join was refused, and the outer join receiving it
    // shows that the object was still usable afterwards.
    return XpThread::JoinAndDelete(me) == XP_E_JOIN_SELF ? 7u : XP_E_FAIL;
  });
  ASSERT_NE(thread, nullptr);
  EXPECT_FALSE(thread->IsCurrent());
  EXPECT_NE(thread->GetThreadId(), 0u);
  EXPECT_NE(thread->GetThreadId(), XpGetCurrentThreadId());
  // The pointer must be stored before the event is set, or the routine could load null and call
  // through it.
  self = thread;
  published.SetState(true);
  EXPECT_EQ(XpThread::JoinAndDelete(thread), 7u);
}

TEST(XpThreadTest, ThreadsStartWithRoundingTowardZeroAndTheUserLocale) {
  const int savedMode = std::fegetround();
  std::fesetround(FE_UPWARD);  // whatever the starting thread set
  XpThread* thread = XpThread::Create([] {
    // Each check has its own bit, so a failing result names its causes: 5 means the rounding mode
    // and the locale.
    std::uint32_t faults = 0;
    if (std::fegetround() != FE_TOWARDZERO) faults |= 1;
    // Volatile keeps the division from being folded at compile time under the default rounding.
    // Truncated, one third times three stays below 1; rounded to nearest it gives exactly 1.
    volatile double one = 1.0;
    volatile double third = one / 3.0;
    if (std::nearbyint(-2.7) != -2.0 || third * 3.0 >= 1.0) faults |= 2;
    if (uselocale(static_cast<locale_t>(nullptr)) != XpUserDefaultLocale()) faults |= 4;
    return faults;
  });
  std::fesetround(savedMode);
  EXPECT_EQ(XpThread::JoinAndDelete(thread), 0u);
  EXPECT_EQ(uselocale(static_cast<locale_t>(nullptr)), LC_GLOBAL_LOCALE) << "the starting thread keeps its own";
}

TEST(XpThreadTest, InitializeProcessSetsRoundingOnTheCallingThread) {
  const int savedMode = std::fegetround();
  std::fesetround(FE_TONEAREST);
  XpInitializeProcess();
  EXPECT_EQ(std::fegetround(), FE_TOWARDZERO);
  std::fesetround(savedMode);
}

TEST(XpThreadTest, ElapsedTicksAreTrueAcrossTheWrap) {
  struct Case {
    std::uint64_t stamp, reading, elapsed;
  };
  // The difference is taken modulo 2^32: from 0xFFFFFFF0 it is 16 ticks to the wrap and 16 more to
  // 0x10, together 0x20.
  const Case cases[] = {
      {0xFFFFFFF0, 0x10, 0x20}, {5, 5, 0}, {100, 350, 250}, {0xFFFFFFFF, 0, 1}, {0, 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(XpElapsedTicksBetween(cases[i].stamp, cases[i].reading), cases[i].elapsed) << "case " << i;
  }
  const std::uint64_t stamp = XpGetTickCount();
  XpSleep(20);
  EXPECT_GE(XpGetElapsedTicks(stamp), 19u);
}

TEST(XpThreadTest, LibrariesLoadOnlyFromTheProgramFolder) {
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&cos), &info), 0);
  ASSERT_NE(info.dli_fname, nullptr);
  const std::string systemLibrary = info.dli_fname;
  ASSERT_EQ(systemLibrary[0], '/');
  const std::string bareName = systemLibrary.substr(systemLibrary.rfind('/') + 1);

  EXPECT_EQ(XpLoadLibraryBesideModule(XpUtf8ToString(bareName.c_str())), nullptr)
      << "a bare name is not looked up through the search path";
  for (const char16_t* refused : {u"", u".", u"..", u"../lib/x.so", u"sub/x.so"}) {
    EXPECT_EQ(XpLoadLibraryBesideModule(XpString(refused)), nullptr) << XpString(refused).ToUtf8();
  }

  void* byPath = XpLoadLibraryBesideModule(XpUtf8ToString(systemLibrary.c_str()));
  ASSERT_NE(byPath, nullptr);
  EXPECT_NE(XpGetProcAddress(byPath, "cos"), nullptr);
  XpFreeLibrary(byPath);

  // A library placed beside the program is found by its bare name.
  const std::string name = "libXpThreadTest" + std::to_string(getpid()) + ".so";
  const std::string beside = XpGetModuleFolder().ToUtf8() + name;
  ASSERT_EQ(symlink(systemLibrary.c_str(), beside.c_str()), 0) << beside;
  void* module = XpLoadLibraryBesideModule(XpUtf8ToString(name.c_str()));
  // The loaded mapping survives the unlink, and doing it before the assertion leaves no link
  // behind when loading failed.
  unlink(beside.c_str());
  ASSERT_NE(module, nullptr);
  EXPECT_NE(XpGetProcAddress(module, "cos"), nullptr);
  EXPECT_EQ(XpGetProcAddress(module, "NoSuchSymbolHere"), nullptr);
  XpFreeLibrary(module);
}
