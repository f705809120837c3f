#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "XpPath.h"
#include "XpResult.h"
#include "ZofRegistrationContext.h"

// Reads the metadata of the files a scan is about to register on a thread of its own, so that the
// scan's database writes of one file overlap the reading of the next ones. The scan queues a
// folder's files in the order it registers them and takes each result in turn; a file it takes
// out of turn, or never queued, it reads itself.
class ZovMetadataPrefetch {
 public:
  // Reads one file; runs on the prefetch thread, one file at a time.
  using Reader = std::function<XpResult(const XpPath& path, std::uint32_t flags, ZofRegistrationContextPtr& context)>;
  // The wall clock in seconds, read on the prefetch thread as each read begins.
  using Clock = std::function<std::int64_t()>;

  // lookahead: results read but not yet taken, at most; bounds the memory the thread runs ahead with.
  // clock: null when nobody asks when a read began.
  explicit ZovMetadataPrefetch(Reader reader, std::size_t lookahead = 32, Clock clock = nullptr);
  // Drops what is queued; waits for a file being read to end.
  ~ZovMetadataPrefetch();
  ZovMetadataPrefetch(const ZovMetadataPrefetch&) = delete;
  ZovMetadataPrefetch& operator=(const ZovMetadataPrefetch&) = delete;

  // flags: the request flags the file is read with.
  void Add(const XpPath& path, std::uint32_t flags);
  // The result for a queued path, waited for; files queued before it and not taken are dropped.
  // False when the path is not queued: the caller reads it itself. began: the clock's second as
  // the read began.
  bool Take(const XpPath& path, XpResult* read, ZofRegistrationContextPtr& context, std::int64_t* began = nullptr);
  // Forgets every queued file not yet taken.
  void Drop();
  // The files queued and not taken yet, read or not.
  std::size_t Queued();

 private:
  struct Job {
    XpPath path;
    std::uint32_t flags = 0;
    bool done = false;
    std::int64_t began = 0;
    XpResult read = XP_E_FAIL;
    ZofRegistrationContextPtr context;
  };
  void Run();
  std::size_t ReadyCount() const;
  bool ReaderMayRun(std::size_t ready) const;
  void WakeReader(std::unique_lock<std::mutex>& hold);

  Reader reader_;
  const std::size_t lookahead_;
  Clock clock_;
  std::mutex lock_;
  // Each side is woken only while it waits; the thread, once it ran a full lookahead ahead, only
  // when half of it was taken: a wake-up per file costs the scan more than the hand-over itself.
  std::condition_variable work_;
  std::condition_variable done_;
  bool readerWaits_ = false;
  bool readerFull_ = false;
  bool takerWaits_ = false;
  // Jobs are shared with the thread, which keeps the one it reads even when it is dropped here.
  std::deque<std::shared_ptr<Job>> jobs_;
  std::size_t started_ = 0;  // jobs at the front of the queue the thread has begun
  bool stopping_ = false;
  std::thread thread_;
};
