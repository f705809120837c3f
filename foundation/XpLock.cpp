/*
 * Provides blocking locks, events, semaphores and reader/writer locks on a shared monitor, plus
 * waits over several of them at once. Each timed object keeps its state under its own state lock,
 * loops on its condition and sleeps in WaitEvent; a release that may let someone in calls Signal.
 * Signal also unlocks the sleep object of each attached multi-waiter, which then tries its objects
 * again without blocking. Since that happens with the signalling object's state lock held, locks
 * are taken in the order watched object, then sleep object.
 */
#include "XpLock.h"

#include <algorithm>
#include <chrono>

#include "XpThread.h"

// Each Lock needs its own Unlock from the same thread, because the recursive mutex counts entries.
XpResult XpCriticalSection::Lock() {
  mutex_.lock();
  return XP_S_OK;
}

XpResult XpCriticalSection::Unlock() {
  mutex_.unlock();
  return XP_S_OK;
}

XpResult XpCriticalSection::TryLock() { return XP_E_LOCK_NOT_SUPPORTED; }

// A null object counts as success, so GetResult gives XP_S_OK although nothing is locked, and the
// destructor skips it.
XpSingleLock::XpSingleLock(XpSyncObject* object) : object_(object), result_(object ? object->Lock() : XP_S_OK) {}

XpSingleLock::~XpSingleLock() {
  if (object_ && result_ == XP_S_OK) object_->Unlock();
}

// A waiter is listed once even when the same object appears twice in its list, so one signal adds
// one unit and a single detach removes it.
void XpComboSyncObject::AttachWaiter(XpMultiWaiterBase* waiter) {
  StateGuard guard = LockState();
  if (std::find(waiters_.begin(), waiters_.end(), waiter) == waiters_.end()) waiters_.push_back(waiter);
}

void XpComboSyncObject::DetachWaiter(XpMultiWaiterBase* waiter) {
  StateGuard guard = LockState();
  auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
  if (it != waiters_.end()) waiters_.erase(it);
}

// The wait gives up just one level of the recursive state lock. A caller holding it twice would
// keep other threads from ever reaching Signal.
XpResult XpComboSyncObject::WaitEvent(StateGuard& guard, std::int32_t timeoutSeconds) {
  // Makes a timeout of 0 a single try: the caller has already tested its condition, so it fails
  // here without sleeping.
  if (timeoutSeconds == 0) return XP_E_TIMEOUT;
  // A signal counts only when it comes after this wait began (the event is reset first).
  const std::uint64_t seen = signalCount_;
  // Comparing counts filters out spurious wake-ups and needs no flag that one waiter could reset
  // before another has seen it.
  auto signalled = [&] { return signalCount_ != seen; };
  if (timeoutSeconds < 0) {
    event_.wait(guard, signalled);
    return XP_S_OK;
  }
  // Widening to 64 bits comes before the multiplication: 3,000,000 seconds times 1000 would not
  // fit in 32 bits.
  const auto limit = std::chrono::milliseconds(std::int64_t{timeoutSeconds} * timeoutUnit_);
  return event_.wait_for(guard, limit, signalled) ? XP_S_OK : XP_E_TIMEOUT;
}

XpResult XpComboSyncObject::Signal() {
  // The count must change before the notification, as sleepers test it when they wake.
  ++signalCount_;
  event_.notify_all();
  WakeWaiters();
  return XP_S_OK;
}

void XpComboSyncObject::WakeWaiters() {
  for (XpMultiWaiterBase* waiter : waiters_) {
    if (waiter->GetSleepObject()) waiter->GetSleepObject()->Unlock();
  }
}

XpResult XpManualEvent::TimedLock(std::int32_t timeoutSeconds) {
  StateGuard guard = LockState();
  // Waking is no proof that the event is still set: another thread may clear it before this one
  // regains the state lock. The loop then waits again with the full timeout.
  XpResult result = XP_S_OK;
  while (!state_ && result == XP_S_OK) result = WaitEvent(guard, timeoutSeconds);
  return state_ ? XP_S_OK : result;
}

XpResult XpManualEvent::Unlock() {
  SetState(true);
  return XP_S_OK;
}

void XpManualEvent::SetState(bool state) {
  StateGuard guard = LockState();
  state_ = state;
  if (state_) Signal();
}

bool XpManualEvent::GetState() {
  StateGuard guard = LockState();
  return state_;
}

XpResult XpSemaphore::TimedLock(std::int32_t timeoutSeconds) {
  StateGuard guard = LockState();
  while (count_ == 0) {
    XpResult result = WaitEvent(guard, timeoutSeconds);
    if (result != XP_S_OK) return result;
  }
  --count_;
  return XP_S_OK;
}

XpResult XpSemaphore::Unlock() {
  StateGuard guard = LockState();
  // With a maximum of 3, a release at 3 leaves 3. The 64-bit count lets an unbounded semaphore
  // pass 0xFFFFFFFF.
  if (maximum_ == 0xFFFFFFFF || count_ < maximum_) ++count_;
  if (count_ > 0) Signal();
  return XP_S_OK;
}

std::uint64_t XpSemaphore::GetCount() {
  StateGuard guard = LockState();
  return count_;
}

XpResult XpMutex::TimedLock(std::int32_t timeoutSeconds) {
  if (timeoutSeconds != -1 && timeoutSeconds != 0) return XP_E_INVALID_HANDLE;
  const std::uint32_t caller = XpGetCurrentThreadId();
  StateGuard guard = LockState();
  // The owner passes straight through and gains one level; other threads wait until recursion_ is
  // back at 0.
  while (recursion_ > 0 && owner_ != caller) {
    XpResult result = WaitEvent(guard, timeoutSeconds);
    if (result != XP_S_OK) return result;
  }
  ++recursion_;
  owner_ = caller;
  return XP_S_OK;
}

XpResult XpMutex::Unlock() {
  StateGuard guard = LockState();
  if (recursion_ <= 0 || owner_ != XpGetCurrentThreadId()) return XP_E_NOT_OWNER;
  // Only the outermost release wakes others: going from 2 to 1 leaves the mutex owned.
  if (--recursion_ == 0) {
    owner_ = 0;
    Signal();
  }
  return XP_S_OK;
}

XpResult XpRwLock::TimedLockShared(std::int32_t timeoutSeconds) {
  StateGuard guard = LockState();
  // Waiting writers hold back new readers too, so a steady stream of readers cannot starve a
  // writer.
  while (writerRecursion_ > 0 || waitingWriters_ > 0) {
    XpResult result = WaitEvent(guard, timeoutSeconds);
    if (result != XP_S_OK) return result;
  }
  ++readers_;
  return XP_S_OK;
}

XpResult XpRwLock::TimedLock(std::int32_t timeoutSeconds) {
  const std::uint32_t caller = XpGetCurrentThreadId();
  StateGuard guard = LockState();
  // Registered before the first test so that new readers stay out while this writer waits for the
  // present ones to leave. Both exits must take it back.
  ++waitingWriters_;
  while (readers_ > 0 || (writerRecursion_ > 0 && writer_ != caller)) {
    XpResult result = WaitEvent(guard, timeoutSeconds);
    if (result != XP_S_OK) {
      // Readers held back by this writer may go on now.
      if (--waitingWriters_ == 0) Signal();
      return result;
    }
  }
  --waitingWriters_;
  ++writerRecursion_;
  writer_ = caller;
  return XP_S_OK;
}

XpResult XpRwLock::Unlock() {
  const std::uint32_t caller = XpGetCurrentThreadId();
  StateGuard guard = LockState();
  if (writer_ != 0 && writer_ == caller) {
    if (writerRecursion_ > 0) --writerRecursion_;
    if (writerRecursion_ == 0) writer_ = 0;
  } else if (readers_ > 0) {
    --readers_;
  }
  if (readers_ == 0 || writerRecursion_ == 0) Signal();
  return XP_S_OK;
}

// Another thread's write lock blocks everyone. The writer itself may read even while other writers
// wait, but other readers queue behind them. For exclusive use, readers {A} let A through, whereas
// {A, B} make both wait.
bool XpRwLockEx::MustWait(bool shared, std::uint32_t caller) const {
  if (writerRecursion_ > 0 && (writer_ == 0 || writer_ != caller)) return true;
  if (shared) return writerRecursion_ <= 0 && waitingWriters_ > 0;
  if (readers_.size() >= 2) return true;
  return readers_.size() == 1 && readers_.front().thread != caller;
}

XpResult XpRwLockEx::Acquire(bool shared, std::int32_t timeoutSeconds) {
  const std::uint32_t caller = XpGetCurrentThreadId();
  StateGuard guard = LockState();
  if (!shared) ++waitingWriters_;
  while (MustWait(shared, caller)) {
    XpResult result = WaitEvent(guard, timeoutSeconds);
    if (result != XP_S_OK) {
      // Readers may be asleep only because of this writer, so the last one to give up must wake
      // them.
      if (!shared && --waitingWriters_ == 0) Signal();
      return result;
    }
  }
  if (!shared) --waitingWriters_;
  // Past the loop, a non-zero writerRecursion_ means that the caller is the writer, so its read
  // becomes one more write level instead of a reader entry.
  if (!shared || writerRecursion_ > 0) {
    ++writerRecursion_;
    writer_ = caller;
    return XP_S_OK;
  }
  auto it = std::find_if(readers_.begin(), readers_.end(), [&](const Reader& r) { return r.thread == caller; });
  if (it != readers_.end()) ++it->recursion;
  else readers_.push_back({caller, 1});
  return XP_S_OK;
}

XpResult XpRwLockEx::TimedLock(std::int32_t timeoutSeconds) { return Acquire(false, timeoutSeconds); }

XpResult XpRwLockEx::TimedLockShared(std::int32_t timeoutSeconds) { return Acquire(true, timeoutSeconds); }

XpResult XpRwLockEx::Unlock() {
  const std::uint32_t caller = XpGetCurrentThreadId();
  StateGuard guard = LockState();
  // Write levels unwind before reads. A thread that read and then took the exclusive lock drops
  // the write level with its first Unlock and its reader entry with the second.
  if (writer_ != 0 && writer_ == caller) {
    if (writerRecursion_ > 0) --writerRecursion_;
    if (writerRecursion_ == 0) writer_ = 0;
  } else {
    auto it = std::find_if(readers_.begin(), readers_.end(), [&](const Reader& r) { return r.thread == caller; });
    if (it != readers_.end() && --it->recursion <= 0) readers_.erase(it);
  }
  if (readers_.empty() || writerRecursion_ == 0) Signal();
  return XP_S_OK;
}

XpMultiLockOne::XpMultiLockOne(XpComboSyncObject* first, XpComboSyncObject* second, XpComboSyncObject* sleepObject,
                               std::int32_t timeoutSeconds)
    : XpMultiWaiterBase(sleepObject) {
  Wait({first, second}, timeoutSeconds);
}

XpMultiLockOne::XpMultiLockOne(const std::vector<XpComboSyncObject*>& objects, XpComboSyncObject* sleepObject,
                               std::int32_t timeoutSeconds)
    : XpMultiWaiterBase(sleepObject) {
  Wait(objects, timeoutSeconds);
}

void XpMultiLockOne::Wait(const std::vector<XpComboSyncObject*>& objects, std::int32_t timeoutSeconds) {
  releaseAtEnd_ = false;
  index_ = -1;
  taken_ = nullptr;
  if (!sleepObject_) {
    result_ = XP_E_INVALID_HANDLE;
    return;
  }
  // Attaching comes before the first try, so a release in between still leaves a unit in the sleep
  // object. Null entries are skipped but keep their place in the index.
  for (XpComboSyncObject* object : objects) {
    if (object) object->AttachWaiter(this);
  }
  for (;;) {
    for (std::size_t i = 0; i < objects.size(); ++i) {
      if (objects[i] && objects[i]->TimedLock(0) == XP_S_OK) {
        index_ = static_cast<std::int32_t>(i);
        taken_ = objects[i];
        break;
      }
    }
    if (taken_) {
      result_ = XP_S_OK;
      break;
    }
    // Every signal of a watched object adds a unit here, so one between the tries and this
    // sleep is not lost.
    result_ = sleepObject_->TimedLock(timeoutSeconds);
    if (result_ != XP_S_OK) break;
  }
  for (XpComboSyncObject* object : objects) {
    if (object) object->DetachWaiter(this);
  }
}

XpMultiLockAll::XpMultiLockAll(const std::vector<XpComboSyncObject*>& objects, XpComboSyncObject* sleepObject,
                               std::int32_t timeoutSeconds, bool releaseAtEnd)
    : XpMultiWaiterBase(sleepObject), objects_(objects) {
  // Unlike the wait for one object, a null entry fails the whole wait. An empty list succeeds at
  // once.
  if (!sleepObject_ || std::find(objects_.begin(), objects_.end(), nullptr) != objects_.end()) {
    result_ = XP_E_INVALID_HANDLE;
    return;
  }
  for (XpComboSyncObject* object : objects_) object->AttachWaiter(this);
  for (;;) {
    std::vector<XpComboSyncObject*> taken;
    for (XpComboSyncObject* object : objects_) {
      // Stops at the first object that cannot be taken. With three objects and the second busy,
      // only the first is held and must be given back.
      if (object->TimedLock(0) != XP_S_OK) break;
      taken.push_back(object);
    }
    if (taken.size() == objects_.size()) {
      taken_ = std::move(taken);
      result_ = XP_S_OK;
      break;
    }
    // Give back what was taken so that nothing is held while sleeping. Taking an event did not
    // change it, and unlocking it would set it again after someone cleared it. The give-back
    // must not wake this waiter, or it would spin; the object that failed stays watched.
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
      if (dynamic_cast<XpManualEvent*>(*it)) continue;
      (*it)->DetachWaiter(this);
      (*it)->Unlock();
      (*it)->AttachWaiter(this);
    }
    // The timeout applies to each sleep, so a wait woken repeatedly can last longer in total.
    result_ = sleepObject_->TimedLock(timeoutSeconds);
    if (result_ != XP_S_OK) break;
  }
  for (XpComboSyncObject* object : objects_) object->DetachWaiter(this);
  // After a failed wait taken_ is empty, so the destructor unlocks nothing whatever this flag
  // says.
  releaseAtEnd_ = releaseAtEnd;
}

XpMultiLockAll::~XpMultiLockAll() {
  if (releaseAtEnd_) {
    for (XpComboSyncObject* object : taken_) object->Unlock();
  }
}
