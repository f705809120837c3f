/*
 * Checks the lock classes and the scoped helpers that take one or several of them, partly on one
 * thread and partly with real contention. Results are passed back as the return value of a thread
 * body, which the join hands to the test. Zero timeouts serve as polls, -1 waits without limit,
 * and positive values are seconds. Where a test needs another thread to be waiting or holding a
 * lock, it probes or uses an event instead of relying on a delay. A lost wake-up would in several
 * tests show as a hang and not as a failed comparison.
 */
#include "XpLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "XpThread.h"

namespace {

// Lower bound for a wait of one second; the upper bound only catches a wait that never ends.
constexpr std::uint64_t kOneSecondAtLeast = 900;
constexpr std::uint64_t kFarTooLong = 30000;

// Returns a preset result and counts the calls, so a test can see whether a scoped lock released
// something it never got. TryLock is not counted.
class RecordingLock : public XpSyncObject {
 public:
  explicit RecordingLock(XpResult lockResult) : lockResult_(lockResult) {}
  XpResult Lock() override {
    ++locks;
    return lockResult_;
  }
  XpResult Unlock() override {
    ++unlocks;
    return XP_S_OK;
  }
  XpResult TryLock() override { return lockResult_; }
  int locks = 0;
  int unlocks = 0;

 private:
  XpResult lockResult_;
};

// Runs the body on an XpThread and returns its result once it ends.
XpResult RunOnThread(std::function<std::uint32_t()> body) {
  XpThread* thread = XpThread::Create(std::move(body));
  EXPECT_NE(thread, nullptr);
  // Blocks until the body has ended, which is why the bodies may capture the caller's local
  // variables by reference.
  return XpThread::JoinAndDelete(thread);
}

// Repeats a probe until it stops succeeding: the other thread has then started waiting.
template <typename Probe>
bool WaitUntilFails(Probe probe) {
  const std::uint64_t start = XpGetTickCount();
  while (XpGetElapsedTicks(start) < kFarTooLong) {
    // A probe that succeeds must undo what it took, because it is run again after a short sleep.
    // The time limit turns a state that never comes into a false result instead of a hang.
    if (!probe()) return true;
    XpSleep(1);
  }
  return false;
}

}  // namespace

TEST(XpLockTest, SingleLockUnlocksOnlyWhatItLocked) {
  struct Case {
    XpResult lockResult;
    int unlocks;
  };
  const Case cases[] = {{XP_S_OK, 1}, {XP_E_TIMEOUT, 0}, {XP_E_THREAD, 0}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    RecordingLock lock(cases[i].lockResult);
    {
      // Lives in its own block so that the destructor has run before the counters are compared.
      XpSingleLock scoped(&lock);
      EXPECT_EQ(scoped.GetResult(), cases[i].lockResult) << "case " << i;
    }
    EXPECT_EQ(lock.locks, 1) << "case " << i;
    EXPECT_EQ(lock.unlocks, cases[i].unlocks) << "case " << i;
  }
  // A null lock is accepted and counts as success, so callers may pass an optional lock without a
  // branch.
  XpSingleLock none(nullptr);
  EXPECT_EQ(none.GetResult(), XP_S_OK);
}

TEST(XpLockTest, CriticalSectionIsReentrantAndHasNoTryLock) {
  XpCriticalSection section;
  // TryLock is refused even though nobody holds the section, so this result does not mean that it
  // is busy.
  EXPECT_EQ(section.TryLock(), XP_E_LOCK_NOT_SUPPORTED);
  EXPECT_EQ(section.Lock(), XP_S_OK);
  EXPECT_EQ(section.Lock(), XP_S_OK);
  EXPECT_EQ(section.Unlock(), XP_S_OK);
  EXPECT_EQ(section.Unlock(), XP_S_OK);

  // A plain integer on purpose: if the section let two threads in, increments could be lost and
  // the total would fall short of 4 times 10000.
  int counter = 0;
  std::vector<XpThread*> threads;
  for (int t = 0; t < 4; ++t) {
    threads.push_back(XpThread::Create([&] {
      for (int i = 0; i < 10000; ++i) {
        XpSingleLock lock(section);
        ++counter;
      }
      return 0u;
    }));
  }
  for (XpThread* thread : threads) EXPECT_EQ(XpThread::JoinAndDelete(thread), 0u);
  EXPECT_EQ(counter, 40000);
}

TEST(XpLockTest, ManualEventStaysSetAndTimesOutWhenClear) {
  XpManualEvent set(true);
  // Repeated waits succeed because a wait does not reset the event; it stays set until SetState
  // clears it.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(set.TimedLock(0), XP_S_OK);
  EXPECT_EQ(set.Lock(), XP_S_OK);

  XpManualEvent clear(false);
  EXPECT_EQ(clear.TimedLock(0), XP_E_TIMEOUT);
  EXPECT_EQ(clear.TryLock(), XP_E_TIMEOUT);
  const std::uint64_t start = XpGetTickCount();
  // The timeout is one second, while the tick counter runs in milliseconds, so at least about 1000
  // ticks should pass; 900 leaves room for coarse clocks.
  EXPECT_EQ(clear.TimedLock(1), XP_E_TIMEOUT);
  const std::uint64_t elapsed = XpGetElapsedTicks(start);
  EXPECT_GE(elapsed, kOneSecondAtLeast);
  EXPECT_LT(elapsed, kFarTooLong);

  clear.SetState(true);
  EXPECT_EQ(clear.TimedLock(0), XP_S_OK);
  clear.SetState(false);
  EXPECT_FALSE(clear.GetState());
  EXPECT_EQ(clear.TimedLock(0), XP_E_TIMEOUT);
}

TEST(XpLockTest, ManualEventWakesEveryWaiter) {
  XpManualEvent event(false);
  std::vector<XpThread*> waiters;
  // Some of these threads may start only after the event is set. They pass too because it stays
  // set, so the test needs no particular timing.
  for (int i = 0; i < 4; ++i) waiters.push_back(XpThread::Create([&] { return event.TimedLock(-1); }));
  // For an event, Unlock means setting it. One call has to let all four waiters through.
  event.Unlock();
  for (XpThread* thread : waiters) EXPECT_EQ(XpThread::JoinAndDelete(thread), XP_S_OK);
}

TEST(XpLockTest, SemaphoreCountsUpToItsMaximum) {
  // Starts with no units and holds at most one. The second release reports success but is dropped,
  // so one take empties it and the next times out.
  XpSemaphore bounded(0, 1);
  EXPECT_EQ(bounded.Unlock(), XP_S_OK);
  EXPECT_EQ(bounded.Unlock(), XP_S_OK) << "a release beyond the maximum is not an error";
  EXPECT_EQ(bounded.GetCount(), 1u);
  EXPECT_EQ(bounded.TimedLock(0), XP_S_OK);
  EXPECT_EQ(bounded.TimedLock(0), XP_E_TIMEOUT);

  // Without a second argument the semaphore starts with the given two units, which can be taken
  // before the third attempt times out.
  XpSemaphore unbounded(2);
  EXPECT_EQ(unbounded.TryLock(), XP_S_OK);
  EXPECT_EQ(unbounded.TryLock(), XP_S_OK);
  EXPECT_EQ(unbounded.TryLock(), XP_E_TIMEOUT);
}

TEST(XpLockTest, SemaphoreHandsEveryUnitToAWaiter) {
  XpSemaphore units(0);
  // Two producers release 1000 units each and the consumer takes exactly 2000, so the count must
  // end at 0. A lost wake-up would leave the consumer waiting for ever.
  constexpr int kUnits = 2000;
  XpThread* consumer = XpThread::Create([&] {
    for (int i = 0; i < kUnits; ++i) {
      if (units.TimedLock(-1) != XP_S_OK) return XP_E_FAIL;
    }
    return XP_S_OK;
  });
  std::vector<XpThread*> producers;
  for (int p = 0; p < 2; ++p) {
    producers.push_back(XpThread::Create([&] {
      for (int i = 0; i < kUnits / 2; ++i) units.Unlock();
      return 0u;
    }));
  }
  for (XpThread* thread : producers) XpThread::JoinAndDelete(thread);
  EXPECT_EQ(XpThread::JoinAndDelete(consumer), XP_S_OK);
  EXPECT_EQ(units.GetCount(), 0u);
}

// Ownership belongs to a thread and has a depth: as many unlocks as locks are needed, and all of
// them from the owner.
TEST(XpLockTest, MutexRecursesForItsOwnerOnly) {
  XpMutex mutex;
  EXPECT_EQ(mutex.Unlock(), XP_E_NOT_OWNER) << "nobody holds it";
  EXPECT_EQ(mutex.TimedLock(-1), XP_S_OK);
  EXPECT_EQ(mutex.TimedLock(-1), XP_S_OK);
  // These timeouts are rejected even though the caller already owns the mutex. They add no level,
  // as the two unlocks below are enough to free it.
  for (std::int32_t timeout : {5, 1, -2}) EXPECT_EQ(mutex.TimedLock(timeout), XP_E_INVALID_HANDLE) << timeout;

  EXPECT_EQ(RunOnThread([&] { return mutex.Unlock(); }), XP_E_NOT_OWNER);
  // Probed from another thread, because the owner itself would simply go one level deeper.
  EXPECT_EQ(RunOnThread([&] { return mutex.TryLock(); }), XP_E_TIMEOUT) << "the foreign unlock changed nothing";
  EXPECT_EQ(mutex.Unlock(), XP_S_OK);
  EXPECT_EQ(RunOnThread([&] { return mutex.TryLock(); }), XP_E_TIMEOUT) << "one level is still held";
  EXPECT_EQ(mutex.Unlock(), XP_S_OK);
  EXPECT_EQ(mutex.Unlock(), XP_E_NOT_OWNER);
  // Takes and releases on the same thread, since no other thread could give the mutex back.
  EXPECT_EQ(RunOnThread([&] {
              XpResult r = mutex.TryLock();
              return r == XP_S_OK ? mutex.Unlock() : r;
            }),
            XP_S_OK);
}

TEST(XpLockTest, MutexExcludesOtherThreads) {
  XpMutex mutex;
  int counter = 0;
  std::vector<XpThread*> threads;
  for (int t = 0; t < 4; ++t) {
    threads.push_back(XpThread::Create([&] {
      for (int i = 0; i < 2000; ++i) {
        XpSingleLock outer(mutex);
        // The second lock by the same thread must not block. The two are destroyed in reverse
        // order, and the mutex is free once outer is gone.
        XpSingleLock inner(mutex);
        ++counter;
      }
      return 0u;
    }));
  }
  for (XpThread* thread : threads) XpThread::JoinAndDelete(thread);
  EXPECT_EQ(counter, 8000);
}

TEST(XpLockTest, RwLockExWriterMayReadAndMustUnlockTwice) {
  XpRwLockEx lock;
  ASSERT_EQ(lock.TimedLock(0), XP_S_OK);
  // The writer adds a read level on top of its write level without waiting for itself.
  ASSERT_EQ(lock.TimedLockShared(0), XP_S_OK);
  EXPECT_EQ(RunOnThread([&] { return lock.TryLockShared(); }), XP_E_TIMEOUT);
  // Unlock does not say which kind it gives back. One of the two levels remains, so other readers
  // are still kept out.
  lock.Unlock();
  EXPECT_EQ(RunOnThread([&] { return lock.TryLockShared(); }), XP_E_TIMEOUT) << "the write lock is still held";
  lock.Unlock();
  EXPECT_EQ(RunOnThread([&] {
              XpResult r = lock.TryLockShared();
              lock.Unlock();
              return r;
            }),
            XP_S_OK);
}

TEST(XpLockTest, RwLockExSoleReaderMayUpgradeButNotOneOfTwo) {
  XpRwLockEx lock;
  ASSERT_EQ(lock.TryLockShared(), XP_S_OK);
  ASSERT_EQ(lock.TryLockShared(), XP_S_OK) << "a reader may read again while no writer waits";
  // Two read levels are held here, but both by this thread, so there is still a single reader and
  // the upgrade is allowed.
  EXPECT_EQ(lock.TryLock(), XP_S_OK) << "the sole reader takes the exclusive lock";
  EXPECT_EQ(RunOnThread([&] { return lock.TryLockShared(); }), XP_E_TIMEOUT);
  lock.Unlock();  // the write level
  lock.Unlock();
  lock.Unlock();  // both read levels

  XpManualEvent otherReads(false);
  XpManualEvent done(false);
  XpThread* other = XpThread::Create([&] {
    XpResult r = lock.TimedLockShared(-1);
    otherReads.SetState(true);
    done.TimedLock(-1);
    lock.Unlock();
    return r;
  });
  // Waits until the other thread really holds its read lock. Without this the upgrade attempt
  // below could find a single reader and succeed.
  ASSERT_EQ(otherReads.TimedLock(-1), XP_S_OK);
  ASSERT_EQ(lock.TryLockShared(), XP_S_OK);
  EXPECT_EQ(lock.TryLock(), XP_E_TIMEOUT) << "with two readers the exclusive request waits";
  lock.Unlock();
  done.SetState(true);
  // The join makes sure that the other read level is gone before the exclusive lock is tried
  // again.
  EXPECT_EQ(XpThread::JoinAndDelete(other), XP_S_OK);
  EXPECT_EQ(lock.TryLock(), XP_S_OK);
  lock.Unlock();
}

// A waiting writer holds back new readers, and gets the lock when the reader leaves.
template <typename Lock>
void ExpectWaitingWriterBlocksNewReaders() {
  Lock lock;
  // This read level keeps the writer waiting until it is given up further down.
  ASSERT_EQ(lock.TryLockShared(), XP_S_OK);
  std::atomic<bool> writerHasIt{false};
  XpThread* writer = XpThread::Create([&] {
    XpResult r = lock.TimedLock(-1);
    writerHasIt = true;
    lock.Unlock();
    return r;
  });
  // New readers get in until the writer has queued up. Each probe runs on a fresh thread so that
  // it counts as a new reader, and releases what it got so that it does not hold up the writer
  // itself.
  EXPECT_TRUE(WaitUntilFails([&] {
    XpResult r = RunOnThread([&] {
      XpResult shared = lock.TryLockShared();
      if (shared == XP_S_OK) lock.Unlock();
      return shared;
    });
    return r == XP_S_OK;
  }));
  // This thread still reads, so the writer can be waiting but cannot have got in.
  EXPECT_FALSE(writerHasIt);
  lock.Unlock();
  EXPECT_EQ(XpThread::JoinAndDelete(writer), XP_S_OK);
  EXPECT_TRUE(writerHasIt);
  EXPECT_EQ(lock.TryLockShared(), XP_S_OK);
  lock.Unlock();
}

TEST(XpLockTest, RwLockWaitingWriterBlocksNewReaders) { ExpectWaitingWriterBlocksNewReaders<XpRwLock>(); }

TEST(XpLockTest, RwLockExWaitingWriterBlocksNewReaders) { ExpectWaitingWriterBlocksNewReaders<XpRwLockEx>(); }

// A reader held back only by a writer that then times out goes on without waiting for the
// next release.
template <typename Lock>
void ExpectWriterThatGivesUpReleasesWaitingReaders() {
  Lock lock;
  ASSERT_EQ(lock.TryLockShared(), XP_S_OK);
  // Gives up after one second, because this thread keeps its read lock for the whole of that time.
  XpThread* writer = XpThread::Create([&] { return lock.TimedLock(1); });
  ASSERT_TRUE(WaitUntilFails([&] {
    return RunOnThread([&] {
             XpResult shared = lock.TryLockShared();
             if (shared == XP_S_OK) lock.Unlock();
             return shared;
           }) == XP_S_OK;
  }));
  // Started while the writer is waiting, so it is the writer and not the existing read lock that
  // holds it back.
  XpThread* reader = XpThread::Create([&] {
    XpResult r = lock.TimedLockShared(-1);
    if (r == XP_S_OK) lock.Unlock();
    return r;
  });
  EXPECT_EQ(XpThread::JoinAndDelete(writer), XP_E_TIMEOUT);
  // The reader is joined before this thread releases its own read lock. Unlocking first could wake
  // the reader and hide a missing wake-up when the writer times out.
  EXPECT_EQ(XpThread::JoinAndDelete(reader), XP_S_OK);
  lock.Unlock();
}

TEST(XpLockTest, RwLockWriterThatGivesUpReleasesWaitingReaders) {
  ExpectWriterThatGivesUpReleasesWaitingReaders<XpRwLock>();
}

TEST(XpLockTest, RwLockExWriterThatGivesUpReleasesWaitingReaders) {
  ExpectWriterThatGivesUpReleasesWaitingReaders<XpRwLockEx>();
}

// Writers change a and b together under the exclusive lock, so a reader that sees them differ has
// overlapped with a writer.
template <typename Lock>
void ExpectReadersAndWritersKeepDataConsistent() {
  Lock lock;
  int a = 0;
  int b = 0;
  std::atomic<int> torn{0};
  std::vector<XpThread*> threads;
  for (int t = 0; t < 6; ++t) {
    // Threads 0 and 3 write and the other four read; two writers with 500 rounds each give the
    // 1000 expected at the end.
    const bool writes = t % 3 == 0;
    // The flag is captured by value because it goes out of scope with each pass of the loop, while
    // the thread runs on.
    threads.push_back(XpThread::Create([&, writes] {
      for (int i = 0; i < 500; ++i) {
        if (writes) {
          lock.TimedLock(-1);
          ++a;
          ++b;
        } else {
          lock.TimedLockShared(-1);
          if (a != b) ++torn;
        }
        lock.Unlock();
      }
      return 0u;
    }));
  }
  for (XpThread* thread : threads) XpThread::JoinAndDelete(thread);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(a, 1000);
}

TEST(XpLockTest, RwLockKeepsDataConsistent) { ExpectReadersAndWritersKeepDataConsistent<XpRwLock>(); }

TEST(XpLockTest, RwLockExKeepsDataConsistent) { ExpectReadersAndWritersKeepDataConsistent<XpRwLockEx>(); }

TEST(XpLockTest, MultiLockOneTakesTheFirstAvailable) {
  XpSemaphore sleep(0);
  XpManualEvent clear(false);
  XpManualEvent set(true);
  // The semaphore is passed apart from the two objects and has no index of its own. The first
  // object is clear, so the second one, index 1, is taken.
  XpMultiLockOne wait(&clear, &set, &sleep, -1);
  EXPECT_EQ(wait.GetResult(), XP_S_OK);
  EXPECT_EQ(wait.GetIndex(), 1);
  EXPECT_EQ(wait.GetObject(), &set);
  EXPECT_TRUE(set.GetState()) << "taking an event does not clear it";

  XpManualEvent first(true);
  // With both objects available the one listed first wins, so the order of the arguments is a
  // priority.
  XpMultiLockOne both(&first, &set, &sleep, 0);
  EXPECT_EQ(both.GetIndex(), 0);
}

TEST(XpLockTest, MultiLockOneTimesOutWithNothingTaken) {
  XpSemaphore sleep(0);
  XpManualEvent a(false);
  XpManualEvent b(false);
  const std::uint64_t start = XpGetTickCount();
  // On a timeout the index is -1 and the object is null, so neither may be used before the result
  // has been checked.
  XpMultiLockOne wait(&a, &b, &sleep, 1);
  const std::uint64_t elapsed = XpGetElapsedTicks(start);
  EXPECT_EQ(wait.GetResult(), XP_E_TIMEOUT);
  EXPECT_EQ(wait.GetIndex(), -1);
  EXPECT_EQ(wait.GetObject(), nullptr);
  EXPECT_GE(elapsed, kOneSecondAtLeast);
  EXPECT_LT(elapsed, kFarTooLong);
}

TEST(XpLockTest, MultiLockOneLosesNoWakeUp) {
  // The worker loop of a notifier: units queued on one object, quit on the other.
  XpSemaphore queued(0);
  XpManualEvent quit(false);
  XpSemaphore sleep(0);
  constexpr int kUnits = 3000;
  XpThread* consumer = XpThread::Create([&] {
    std::uint32_t taken = 0;
    for (;;) {
      // Built anew for each unit and destroyed at the end of the pass. The exact total below
      // requires that a unit once taken stays taken, unlike with XpMultiLockAll, which gives its
      // units back.
      XpMultiLockOne wait(&queued, &quit, &sleep, -1);
      if (wait.GetResult() != XP_S_OK) return XP_E_FAIL;
      // Index 1 is the quit event. Queued units come first in the argument list and are therefore
      // preferred to quitting.
      if (wait.GetIndex() == 1) return taken;
      ++taken;
    }
  });
  XpThread* producer = XpThread::Create([&] {
    for (int i = 0; i < kUnits; ++i) queued.Unlock();
    return 0u;
  });
  // Joined first so that a count of 0 below means that everything was taken, not that nothing has
  // been queued yet.
  XpThread::JoinAndDelete(producer);
  // Quit only once every unit was taken, so the count below is exact.
  while (queued.GetCount() != 0) XpSleep(1);
  quit.SetState(true);
  EXPECT_EQ(XpThread::JoinAndDelete(consumer), static_cast<std::uint32_t>(kUnits));
}

TEST(XpLockTest, MultiLockAllTakesEverythingOrNothing) {
  XpSemaphore sleep(0);
  XpSemaphore one(1);
  XpSemaphore empty(0);
  {
    // The first semaphore has a unit and the second has none, so the attempt fails after part of
    // the set could have been taken.
    XpMultiLockAll wait({&one, &empty}, &sleep, 0);
    EXPECT_EQ(wait.GetResult(), XP_E_TIMEOUT);
    EXPECT_TRUE(wait.GetTaken().empty());
  }
  EXPECT_EQ(one.GetCount(), 1u) << "the unit taken on the way was given back";

  empty.Unlock();
  {
    XpMultiLockAll wait({&one, &empty}, &sleep, 0);
    EXPECT_EQ(wait.GetResult(), XP_S_OK);
    EXPECT_EQ(wait.GetTaken().size(), 2u);
    // Both units are held inside this block; its end releases them, which the counts afterwards
    // confirm.
    EXPECT_EQ(one.GetCount() + empty.GetCount(), 0u);
  }
  EXPECT_EQ(one.GetCount(), 1u) << "released at the end";
  EXPECT_EQ(empty.GetCount(), 1u);

  XpMutex mutex;
  XpSemaphore later(0);
  XpThread* waiter = XpThread::Create([&] {
    // Built and destroyed on the waiting thread, as the mutex can be released by its owner alone.
    XpMultiLockAll wait({&mutex, &later}, &sleep, -1);
    return wait.GetResult();
  });
  later.Unlock();
  EXPECT_EQ(XpThread::JoinAndDelete(waiter), XP_S_OK);
  // The result was returned before the destructor gave the unit back, so after the join the
  // semaphore holds it again.
  EXPECT_EQ(later.GetCount(), 1u);
}
