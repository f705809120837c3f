#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "XpString.h"

// Answers whether a directory is there: at once for local paths, within about one second for
// paths on network file systems, whose test runs on a worker thread that may hang.
class XpFileAvailableChecker {
 public:
  using Test = std::function<bool(const XpString& path)>;

  // The directory test of the file utilities and the network test of the mount table.
  static Test DefaultProbe();
  static Test DefaultNetworkTest();

  explicit XpFileAvailableChecker(bool rememberUnreachable);
  // waitForProbes: whether destruction waits for hanging probes (else they finish on their own).
  XpFileAvailableChecker(bool rememberUnreachable, Test probe, Test isNetworkPath, bool waitForProbes = true,
                         std::chrono::milliseconds timeout = std::chrono::seconds(1));
  XpFileAvailableChecker(const XpFileAvailableChecker&) = delete;
  XpFileAvailableChecker& operator=(const XpFileAvailableChecker&) = delete;
  virtual ~XpFileAvailableChecker();

  bool IsAvailable(const XpString& path);
  // Whether the path lies on a volume whose test may hang (the network test it was built with).
  bool IsNetworkPath(const XpString& path) const { return isNetworkPath_(path); }
  // True when a remembered unreachable path is the path or contains it.
  bool IsKnownUnreachable(const XpString& path);
  // Probes started and not yet joined.
  size_t GetWorkerCount();

 private:
  struct SharedState;
  struct Worker {
    std::thread thread;
    std::uint64_t probeId;
    std::shared_ptr<bool> finished;  // guarded by the state lock
  };
  void JoinFinishedWorkers();

  const bool remember_;
  const Test probe_;
  const Test isNetworkPath_;
  const bool waitForProbes_;
  const std::chrono::milliseconds timeout_;
  std::mutex callLock_;
  std::shared_ptr<SharedState> state_;
  std::deque<Worker> workers_;  // guarded by callLock_
  std::vector<XpString> unreachable_;
};

// The process-wide checker (without memory of failures) that the folder listings consult.
// The application core may install its own; null restores the built-in one. Not owned.
XpFileAvailableChecker& XpGetFileAvailableChecker();
void XpSetFileAvailableChecker(XpFileAvailableChecker* checker);
