#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "NamedLock.h"

// The time a waiting lock polls on; the steady clock and a real sleep by default.
class IZovLockClock {
 public:
  virtual ~IZovLockClock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

// The machine-wide lock that allows one console session at a time, held the way a Windows mutex
// is: it belongs to the thread that took it, takes nest (the file lock is held while the count is
// above 0), and only the owning thread can release it. Any thread may wait for it.
class ZovCommunicationLock {
 public:
  static constexpr const char* kName = "Global\\VHT_QLN_COMMUNICATION_MUTEX";
  // How often a waiter tries again.
  static constexpr std::chrono::milliseconds kPollInterval{50};

  // clock: not owned; null for the steady clock.
  explicit ZovCommunicationLock(std::string name = kName, IZovLockClock* clock = nullptr);
  ~ZovCommunicationLock();
  ZovCommunicationLock(const ZovCommunicationLock&) = delete;
  ZovCommunicationLock& operator=(const ZovCommunicationLock&) = delete;

  // Ends every wait, running and later, with false: the program is leaving, and a console session
  // it would start can only be cancelled.
  void AbandonWaits();

  // Whether the lock file could be opened (creating it when missing).
  bool IsOpen() const { return lock_.IsOpen(); }
  // True when taken (again, for the owner) within the timeout; a negative timeout waits without
  // limit. False at once once waits are abandoned.
  bool Wait(std::chrono::milliseconds timeout);
  // False when the calling thread does not own it.
  bool Release();
  bool IsOwnedByCallingThread();

 private:
  bool TryTake();

  std::string name_;
  IZovLockClock* clock_;
  std::mutex stateLock_;
  qln::NamedLock lock_;
  std::thread::id owner_;
  std::int32_t count_ = 0;
  bool abandoned_ = false;
  // Threads inside Wait; the destructor lets them leave first.
  std::int32_t waiters_ = 0;
  std::condition_variable waitersLeft_;
};
