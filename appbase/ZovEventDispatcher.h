#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "XpResult.h"
#include "ZovEventArgs.h"

class IZovEventHandler {
 public:
  virtual ~IZovEventHandler() = default;
  // The returned value is ignored by the dispatcher.
  virtual std::int32_t HandleEvent(ZovEventId code, const ZovEventArgs* args) = 0;
};

class IZovEventDispatcher {
 public:
  virtual ~IZovEventDispatcher() = default;
  virtual void AddHandler(IZovEventHandler* handler) = 0;
  virtual void RemoveHandler(IZovEventHandler* handler) = 0;
  virtual void DispatchEvent(ZovEventId code, const ZovEventArgs* args) = 0;
};

// Delivers each event on the raising thread to every registered handler, without holding its
// lock while a handler runs, so handlers may block and raise events themselves.
//
// A handler removed while another thread dispatches is not called any more, and RemoveHandler
// returns only once no other thread is inside that handler: its owner may delete it right after.
// A handler that removes itself from inside its own HandleEvent is not waited for.
class ZovEventDispatcher : public IZovEventDispatcher {
 public:
  ZovEventDispatcher() = default;
  ZovEventDispatcher(const ZovEventDispatcher&) = delete;
  ZovEventDispatcher& operator=(const ZovEventDispatcher&) = delete;

  // Null throws std::runtime_error("NullPointerException"); adding twice changes nothing.
  void AddHandler(IZovEventHandler* handler) override;
  // Null throws the same; removing an unknown handler changes nothing.
  void RemoveHandler(IZovEventHandler* handler) override;
  // A handler's exception ends the dispatch and reaches the raiser.
  void DispatchEvent(ZovEventId code, const ZovEventArgs* args) override;

 private:
  struct Call {
    IZovEventHandler* handler;
    std::thread::id thread;
  };
  bool IsCalledElsewhere(IZovEventHandler* handler, std::thread::id self) const;
  void EndCall(IZovEventHandler* handler, std::thread::id self);

  std::mutex lock_;
  std::condition_variable callEnded_;
  std::set<IZovEventHandler*> handlers_;
  std::vector<Call> calls_;  // handlers running now, one entry per call
};

class IZovMtpEventObserverCallback {
 public:
  virtual ~IZovMtpEventObserverCallback() = default;
  // `link`: the number of the network link the event came on (0: none, a USB console).
  virtual void OnMtpEvent(std::uint16_t code, const std::vector<std::uint32_t>& parameters, std::uint64_t link) = 0;
  virtual void OnDeviceReset() = 0;
};

// Fans the console's own MTP events out to the observers, in insertion order, holding its lock
// while they run: observers must not call back into the list.
class ZovMtpEventObserverList {
 public:
  ZovMtpEventObserverList() = default;
  ZovMtpEventObserverList(const ZovMtpEventObserverList&) = delete;
  ZovMtpEventObserverList& operator=(const ZovMtpEventObserverList&) = delete;

  // 0x8004 for null; no duplicate check.
  XpResult Add(IZovMtpEventObserverCallback* observer);
  // Removes the first entry equal to it.
  void Remove(IZovMtpEventObserverCallback* observer);
  void Clear();
  void DispatchMtpEvent(std::uint16_t code, const std::vector<std::uint32_t>& parameters, std::uint64_t link = 0);
  void NotifyDeviceReset();

 private:
  std::recursive_mutex lock_;
  std::vector<IZovMtpEventObserverCallback*> observers_;
};
