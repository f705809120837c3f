/*
 * Runs a file reader ahead of its consumer and hands the results back in queue order. Add appends
 * jobs, Run reads them from the front with the lock released, and Take waits for one and removes
 * it with all before it. The mutex guards the queue and started_, which splits the jobs begun from
 * those still to read.
 */
#include "ZovMetadataPrefetch.h"

#include <algorithm>
#include <utility>

ZovMetadataPrefetch::ZovMetadataPrefetch(Reader reader, std::size_t lookahead, Clock clock)
    : reader_(std::move(reader)),
      lookahead_(std::max<std::size_t>(1, lookahead)),
      clock_(std::move(clock)),
      thread_([this] { Run(); }) {}

ZovMetadataPrefetch::~ZovMetadataPrefetch() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    jobs_.clear();
    started_ = 0;
  }
  work_.notify_all();
  thread_.join();
}

void ZovMetadataPrefetch::Add(const XpPath& path, std::uint32_t flags) {
  std::unique_lock<std::mutex> hold(lock_);
  auto job = std::make_shared<Job>();
  job->path = path;
  job->flags = flags;
  jobs_.push_back(std::move(job));
  WakeReader(hold);
}

bool ZovMetadataPrefetch::Take(const XpPath& path, XpResult* read, ZofRegistrationContextPtr& context,
                               std::int64_t* began) {
  std::unique_lock<std::mutex> hold(lock_);
  const auto found = std::find_if(jobs_.begin(), jobs_.end(), [&](const std::shared_ptr<Job>& job) {
    return job->path.GetKind() == path.GetKind() && job->path.GetString().Equals(path.GetString());
  });
  if (found == jobs_.end()) return false;
  const auto skipped = static_cast<std::size_t>(found - jobs_.begin());
  jobs_.erase(jobs_.begin(), found);
  // Skipped jobs may include some not begun: with five queued and two started, taking the fourth
  // skips three and leaves started_ at 0, not below.
  started_ -= std::min(skipped, started_);
  const std::shared_ptr<Job> job = jobs_.front();
  if (!job->done) {
    // The front job is unfinished, so no result is ready and the half-lookahead rule cannot leave
    // a waiting reader asleep while this call waits.
    WakeReader(hold);
    takerWaits_ = true;
    done_.wait(hold, [&] { return job->done; });
    takerWaits_ = false;
  }
  jobs_.pop_front();
  --started_;
  WakeReader(hold);
  *read = job->read;
  context = std::move(job->context);
  if (began) *began = job->began;
  return true;
}

void ZovMetadataPrefetch::Drop() {
  std::unique_lock<std::mutex> hold(lock_);
  jobs_.clear();
  // Must go back with the queue, or ReadyCount would index a job that is gone.
  started_ = 0;
}

std::size_t ZovMetadataPrefetch::Queued() {
  std::lock_guard<std::mutex> hold(lock_);
  return jobs_.size();
}

std::size_t ZovMetadataPrefetch::ReadyCount() const {
  // Jobs start in queue order, one at a time: the started ones are a prefix, all done but the last.
  if (started_ == 0) return 0;
  return jobs_[started_ - 1]->done ? started_ : started_ - 1;
}

bool ZovMetadataPrefetch::ReaderMayRun(std::size_t ready) const {
  return started_ < jobs_.size() && ready < lookahead_;
}

void ZovMetadataPrefetch::WakeReader(std::unique_lock<std::mutex>& hold) {
  if (!readerWaits_) return;
  // With a lookahead of 32, a reader stopped at 32 results wakes once 16 are left.
  const std::size_t ready = ReadyCount();
  // A reader stopped by a full lookahead resumes once half of it is taken; one that had nothing
  // to read, at once.
  if (!ReaderMayRun(ready) || (readerFull_ && ready > lookahead_ / 2)) return;
  readerWaits_ = false;
  hold.unlock();
  work_.notify_one();
  hold.lock();
}

void ZovMetadataPrefetch::Run() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    if (!stopping_ && !ReaderMayRun(ReadyCount())) {
      readerFull_ = ReadyCount() >= lookahead_;
      readerWaits_ = true;
      // The flag is set and cleared under the lock, so a wake-up sent before the wait begins is
      // not lost.
      work_.wait(hold, [&] { return stopping_ || !readerWaits_; });
      readerWaits_ = false;
      continue;
    }
    if (stopping_) return;
    const std::shared_ptr<Job> next = jobs_[started_++];
    // Reading without the lock lets Add and Take go on meanwhile.
    hold.unlock();
    const std::int64_t began = clock_ ? clock_() : 0;
    ZofRegistrationContextPtr context;
    const XpResult read = reader_(next->path, next->flags, context);
    hold.lock();
    next->began = began;
    next->read = read;
    next->context = std::move(context);
    next->done = true;
    if (takerWaits_) {
      hold.unlock();
      done_.notify_one();
      hold.lock();
    }
  }
}
