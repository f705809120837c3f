/*
 * Runs a path test under a time limit. Paths the network test does not claim are probed on the
 * calling thread; for the others a worker probes while the caller waits on state shared by the
 * checker's workers. A probe number decides who may publish there, so a late answer cannot reach a
 * later call. Calls run one at a time under callLock_, and workers that overran stay listed until
 * a later call joins them or the destructor lets them go.
 */
#include "XpFileAvailableChecker.h"

#include <atomic>
#include <system_error>

#include "XpFileUtil.h"
#include "XpMountTable.h"
#include "XpPath.h"

struct XpFileAvailableChecker::SharedState {
  std::mutex lock;
  std::condition_variable changed;
  std::uint64_t newestProbe = 0;
  bool done = false;
  bool result = false;
};

namespace {

std::atomic<XpFileAvailableChecker*> installedChecker{nullptr};

}  // namespace

XpFileAvailableChecker::Test XpFileAvailableChecker::DefaultProbe() {
  return [](const XpString& path) { return XpIsDirectory(path); };
}

XpFileAvailableChecker::Test XpFileAvailableChecker::DefaultNetworkTest() {
  return [](const XpString& path) {
    XpMountEntry mount;
    return XpFindMount(XpPathToNative(path), &mount) && XpIsNetworkFileSystemType(mount.fsType);
  };
}

XpFileAvailableChecker::XpFileAvailableChecker(bool rememberUnreachable)
    : XpFileAvailableChecker(rememberUnreachable, DefaultProbe(), DefaultNetworkTest()) {}

XpFileAvailableChecker::XpFileAvailableChecker(bool rememberUnreachable, Test probe, Test isNetworkPath,
                                               bool waitForProbes, std::chrono::milliseconds timeout)
    : remember_(rememberUnreachable),
      probe_(std::move(probe)),
      isNetworkPath_(std::move(isNetworkPath)),
      waitForProbes_(waitForProbes),
      timeout_(timeout),
      state_(std::make_shared<SharedState>()) {}

// Each thread must be joined or detached before the list is cleared, since destroying a joinable
// std::thread ends the program. A thread cannot join itself, hence the test for the current one.
XpFileAvailableChecker::~XpFileAvailableChecker() {
  std::lock_guard<std::mutex> call(callLock_);
  for (Worker& worker : workers_) {
    if (worker.thread.get_id() == std::this_thread::get_id()) {
      worker.thread.detach();
    } else if (waitForProbes_) {
      worker.thread.join();
    } else {
      // The worker keeps the shared state alive and publishes into nobody's wait.
      worker.thread.detach();
    }
  }
  workers_.clear();
}

bool XpFileAvailableChecker::IsAvailable(const XpString& path) {
  std::lock_guard<std::mutex> call(callLock_);
  if (!isNetworkPath_(path)) return probe_(path);
  if (remember_ && IsKnownUnreachable(path)) return false;
  JoinFinishedWorkers();

  // The worker may outlive this call, so it captures copies and no reference to the path or the
  // checker.
  const std::u16string text = path.ToStd();
  // Unlike done, which each new probe resets, this flag belongs to one worker and stays true, so
  // JoinFinishedWorkers can find a late one.
  auto finished = std::make_shared<bool>(false);
  std::uint64_t probeId;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    // The number rises twice per answered or timed-out probe: here and after the wait. The first
    // probe gets 1 and its wait ends by setting 2, so a late worker finds 2 instead of 1 and only
    // marks itself finished. The next probe gets 3.
    probeId = ++state_->newestProbe;
    state_->done = false;
    state_->result = false;
  }
  std::thread thread;
  try {
    thread = std::thread([state = state_, probe = probe_, text, probeId, finished] {
      const bool answer = probe(XpString(text));
      std::lock_guard<std::mutex> guard(state->lock);
      *finished = true;
      // A probe whose caller gave up, or that a newer probe replaced, publishes nothing.
      if (state->newestProbe == probeId) {
        state->result = answer;
        state->done = true;
        state->changed.notify_all();
      }
    });
  } catch (const std::system_error&) {
    // No thread could be started, so the test runs here without a time limit.
    return probe_(path);
  }
  workers_.push_back(Worker{std::move(thread), probeId, finished});

  bool answered;
  bool result = false;
  {
    std::unique_lock<std::mutex> guard(state_->lock);
    answered = state_->changed.wait_for(guard, timeout_, [&] { return state_->done; });
    if (answered) result = state_->result;
    // Later publications of this probe are refused from here on.
    ++state_->newestProbe;
  }
  if (!answered) {
    // Only a timeout is remembered; a path that answered false in time is probed again.
    if (remember_) unreachable_.push_back(path);
    return false;
  }
  // callLock_ is still held, so the last worker is this call's own, and it has already published.
  workers_.back().thread.join();
  workers_.pop_back();
  return result;
}

bool XpFileAvailableChecker::IsKnownUnreachable(const XpString& path) {
  for (const XpString& known : unreachable_) {
    const int relation = XpComparePaths(known, path);
    if (relation == XP_PATH_SAME || relation == XP_PATH_CONTAINS) return true;
  }
  return false;
}

size_t XpFileAvailableChecker::GetWorkerCount() {
  std::lock_guard<std::mutex> call(callLock_);
  return workers_.size();
}

void XpFileAvailableChecker::JoinFinishedWorkers() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    bool finished;
    {
      std::lock_guard<std::mutex> guard(state_->lock);
      finished = *it->finished;
    }
    if (finished) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

XpFileAvailableChecker& XpGetFileAvailableChecker() {
  // A reference handed out earlier still means the old checker after a switch, so that one must
  // outlive its users.
  if (XpFileAvailableChecker* installed = installedChecker.load()) return *installed;
  // Never destroyed: a probe hanging at exit must not hold the process.
  static XpFileAvailableChecker* builtIn = new XpFileAvailableChecker(
      false, XpFileAvailableChecker::DefaultProbe(), XpFileAvailableChecker::DefaultNetworkTest(), false);
  return *builtIn;
}

void XpSetFileAvailableChecker(XpFileAvailableChecker* checker) { installedChecker.store(checker); }
