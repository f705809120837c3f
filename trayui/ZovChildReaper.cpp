/*
 * Reaps child processes on a background thread, so that finished ones do not stay zombies. Adopt
 * lists a pid with its pidfd and wakes the thread through an eventfd; the loop collects what has
 * ended, rebuilds its poll list and sleeps until a descriptor becomes readable. The mutex guards
 * the child list and the stop flag; the destructor joins the thread before it walks the list
 * without the lock.
 */
#include "ZovChildReaper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "XpThread.h"

namespace {

// Without pidfds (old kernels) the children are looked at this often instead.
constexpr int kFallbackPollMs = 1000;

// Collects the child when it has ended; true when it is gone (or was never ours).
bool Collect(pid_t pid) {
  pid_t rc;
  while ((rc = waitpid(pid, nullptr, WNOHANG)) < 0 && errno == EINTR) {
  }
  // 0 means still running. The pid means reaped just now, and an error such as ECHILD also counts
  // as gone, so such an entry does not stay listed.
  return rc != 0;
}

}  // namespace

ZovChildReaper::ZovChildReaper() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = std::thread([this] {
    XpSetCurrentThreadName("child-reaper");
    Run();
  });
}

ZovChildReaper::~ZovChildReaper() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  Wake();
  thread_.join();
  for (const Child& child : children_) {
    Collect(child.pid);
    if (child.pidfd >= 0) close(child.pidfd);
  }
  if (wake_ >= 0) close(wake_);
}

void ZovChildReaper::Adopt(pid_t pid) {
  if (pid <= 0) return;
  const long pidfd = syscall(SYS_pidfd_open, pid, 0);
  {
    std::lock_guard<std::mutex> hold(lock_);
    children_.push_back({pid, pidfd >= 0 ? static_cast<int>(pidfd) : -1});
  }
  Wake();
}

std::size_t ZovChildReaper::GetPendingCount() {
  std::lock_guard<std::mutex> hold(lock_);
  return children_.size();
}

void ZovChildReaper::Wake() {
  const std::uint64_t one = 1;
  if (wake_ >= 0) {
    [[maybe_unused]] const ssize_t ignored = write(wake_, &one, sizeof one);
  }
}

void ZovChildReaper::Run() {
  std::vector<pollfd> watched;
  for (;;) {
    bool fallback = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (stopping_) return;
      // Ended children go first: their pidfd stays readable, so they are never missed.
      for (auto it = children_.begin(); it != children_.end();) {
        if (Collect(it->pid)) {
          if (it->pidfd >= 0) close(it->pidfd);
          it = children_.erase(it);
        } else {
          fallback = fallback || it->pidfd < 0;
          ++it;
        }
      }
      watched.assign(1, pollfd{wake_, POLLIN, 0});
      for (const Child& child : children_)
        if (child.pidfd >= 0) watched.push_back(pollfd{child.pidfd, POLLIN, 0});
    }
    // Runs without the lock, so Adopt is not held up; the polled pidfds stay open because only
    // this thread closes them while it runs.
    const int rc = poll(watched.data(), watched.size(), fallback || wake_ < 0 ? kFallbackPollMs : -1);
    if (rc > 0 && (watched[0].revents & POLLIN)) {
      // The read resets the counter; without it every later poll would return at once.
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t ignored = read(wake_, &count, sizeof count);
    }
  }
}
