#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "XpResult.h"

// What callers lock through.
class XpSyncObject {
 public:
  virtual XpResult Lock() = 0;
  virtual XpResult Unlock() = 0;
  virtual XpResult TryLock() = 0;
  virtual ~XpSyncObject() = default;
};

// A plain lock without timeouts; the owning thread may enter it again.
class XpCriticalSection : public XpSyncObject {
 public:
  XpCriticalSection() = default;
  XpCriticalSection(const XpCriticalSection&) = delete;
  XpCriticalSection& operator=(const XpCriticalSection&) = delete;

  XpResult Lock() override;
  XpResult Unlock() override;
  // Not supported: 0x8203, the section untouched.
  XpResult TryLock() override;

 private:
  std::recursive_mutex mutex_;
};

// Locks an object for its scope; unlocks at the end only when the lock succeeded.
class XpSingleLock {
 public:
  explicit XpSingleLock(XpSyncObject* object);
  explicit XpSingleLock(XpSyncObject& object) : XpSingleLock(&object) {}
  virtual ~XpSingleLock();
  XpSingleLock(const XpSingleLock&) = delete;
  XpSingleLock& operator=(const XpSingleLock&) = delete;

  XpResult GetResult() const { return result_; }

 private:
  XpSyncObject* object_;
  XpResult result_;
};

class XpComboSyncObject;

// A wait over several objects: the watched objects wake it by unlocking its sleep object.
class XpMultiWaiterBase {
 public:
  explicit XpMultiWaiterBase(XpComboSyncObject* sleepObject) : sleepObject_(sleepObject) {}
  virtual ~XpMultiWaiterBase() = default;
  XpMultiWaiterBase(const XpMultiWaiterBase&) = delete;
  XpMultiWaiterBase& operator=(const XpMultiWaiterBase&) = delete;

  XpResult GetResult() const { return result_; }
  XpComboSyncObject* GetSleepObject() const { return sleepObject_; }

 protected:
  XpComboSyncObject* sleepObject_;
  XpResult result_ = XP_S_OK;
  bool releaseAtEnd_ = false;
};

// The monitor on which the timed objects stand. Timeouts count whole seconds: -1 (or any
// negative value) waits without limit, 0 is a single try; each pass of a wait restarts the full
// timeout. Subclasses hold the state lock through every field access and block only in
// WaitEvent, which releases it while waiting.
class XpComboSyncObject : public XpSyncObject {
 public:
  XpComboSyncObject() = default;
  XpComboSyncObject(const XpComboSyncObject&) = delete;
  XpComboSyncObject& operator=(const XpComboSyncObject&) = delete;

  XpResult Lock() override { return TimedLock(-1); }
  XpResult TryLock() override { return TimedLock(0); }
  virtual XpResult TimedLock(std::int32_t timeoutSeconds) = 0;

  void AttachWaiter(XpMultiWaiterBase* waiter);
  void DetachWaiter(XpMultiWaiterBase* waiter);

 protected:
  using StateGuard = std::unique_lock<std::recursive_mutex>;
  StateGuard LockState() { return StateGuard(stateLock_); }
  // Called with the state lock held exactly once by this thread; 0 when signalled, 0x8201 when
  // the timeout passed.
  XpResult WaitEvent(StateGuard& guard, std::int32_t timeoutSeconds);
  // Called with the state lock held: wakes every waiter and every attached multi-waiter.
  XpResult Signal();

 private:
  void WakeWaiters();

  std::int32_t timeoutUnit_ = 1000;
  std::recursive_mutex stateLock_;
  std::vector<XpMultiWaiterBase*> waiters_;
  std::condition_variable_any event_;
  std::uint64_t signalCount_ = 0;
};

// Manual-reset event: taking it waits until it is set and leaves it set.
class XpManualEvent : public XpComboSyncObject {
 public:
  explicit XpManualEvent(bool initialState = false) : state_(initialState) {}
  XpResult TimedLock(std::int32_t timeoutSeconds) override;
  // Sets the event.
  XpResult Unlock() override;
  // Setting wakes the waiters; clearing wakes nobody.
  void SetState(bool state);
  bool GetState();

 private:
  bool state_;
};

// Counting semaphore; a maximum of 0xFFFFFFFF means unbounded. A release beyond the maximum
// leaves the count as it is.
class XpSemaphore : public XpComboSyncObject {
 public:
  explicit XpSemaphore(std::uint32_t initialCount = 0, std::uint32_t maximum = 0xFFFFFFFF)
      : count_(initialCount), maximum_(maximum) {}
  XpResult TimedLock(std::int32_t timeoutSeconds) override;
  XpResult Unlock() override;
  std::uint64_t GetCount();

 private:
  std::uint64_t count_;
  std::uint32_t maximum_;
};

// Recursive mutex. Only the timeouts -1 and 0 are accepted (others give 0x8206); Unlock by a
// thread that does not own it gives 0x8202 and changes nothing.
class XpMutex : public XpComboSyncObject {
 public:
  XpMutex() = default;
  XpResult TimedLock(std::int32_t timeoutSeconds) override;
  XpResult Unlock() override;

 private:
  std::uint32_t owner_ = 0;
  std::int32_t recursion_ = 0;
};

// Reader/writer lock, writers first. One writer may recurse; readers are counted, not
// identified, so a reader must not ask for the exclusive lock.
class XpRwLock : public XpComboSyncObject {
 public:
  XpRwLock() = default;
  // Exclusive.
  XpResult TimedLock(std::int32_t timeoutSeconds) override;
  virtual XpResult TimedLockShared(std::int32_t timeoutSeconds);
  XpResult TryLockShared() { return TimedLockShared(0); }
  // Releases whichever the calling thread holds.
  XpResult Unlock() override;

 private:
  std::int32_t readers_ = 0;
  std::int32_t writerRecursion_ = 0;
  std::int32_t waitingWriters_ = 0;
  std::uint32_t writer_ = 0;
};

// Reader/writer lock, writers first, with readers identified by thread: the writer may also
// read (each read is one more level of its write lock) and a sole reader may take the
// exclusive lock.
class XpRwLockEx : public XpComboSyncObject {
 public:
  XpRwLockEx() = default;
  XpResult TimedLock(std::int32_t timeoutSeconds) override;
  virtual XpResult TimedLockShared(std::int32_t timeoutSeconds);
  XpResult TryLockShared() { return TimedLockShared(0); }
  XpResult Unlock() override;

 private:
  struct Reader {
    std::uint32_t thread;
    std::int32_t recursion;
  };
  XpResult Acquire(bool shared, std::int32_t timeoutSeconds);
  bool MustWait(bool shared, std::uint32_t caller) const;

  std::int32_t waitingWriters_ = 0;
  std::vector<Reader> readers_;
  std::uint32_t writer_ = 0;
  std::int32_t writerRecursion_ = 0;
};

// Waits, in its constructor, until any one of the objects can be taken (the first wins when
// several can). The sleep object is a semaphore of count 0 without maximum owned by the
// caller. The object taken is not released at the end; a manual event stays set.
class XpMultiLockOne : public XpMultiWaiterBase {
 public:
  XpMultiLockOne(XpComboSyncObject* first, XpComboSyncObject* second, XpComboSyncObject* sleepObject,
                 std::int32_t timeoutSeconds);
  XpMultiLockOne(const std::vector<XpComboSyncObject*>& objects, XpComboSyncObject* sleepObject,
                 std::int32_t timeoutSeconds);

  std::int32_t GetIndex() const { return index_; }
  XpComboSyncObject* GetObject() const { return taken_; }

 private:
  void Wait(const std::vector<XpComboSyncObject*>& objects, std::int32_t timeoutSeconds);

  std::int32_t index_ = -1;
  XpComboSyncObject* taken_ = nullptr;
};

// Waits, in its constructor, until every object can be taken at once; it never holds some of
// them while it sleeps. On success all are taken; with releaseAtEnd they are unlocked when it
// ends.
class XpMultiLockAll : public XpMultiWaiterBase {
 public:
  XpMultiLockAll(const std::vector<XpComboSyncObject*>& objects, XpComboSyncObject* sleepObject,
                 std::int32_t timeoutSeconds, bool releaseAtEnd = true);
  ~XpMultiLockAll() override;

  const std::vector<XpComboSyncObject*>& GetTaken() const { return taken_; }

 private:
  std::vector<XpComboSyncObject*> objects_;
  std::vector<XpComboSyncObject*> taken_;
};
