#pragma once

#include <functional>
#include <thread>

// SIGTERM and SIGINT act as a close request: they are blocked in every thread (call Block first
// thing in main, before any thread starts) and taken by one thread of this object, which hands
// each to the handler. The thread sleeps until a signal or Stop comes.
class ZovCloseSignals {
 public:
  static void Block();

  ~ZovCloseSignals() { Stop(); }
  // handler(signal number), on the object's thread.
  void Start(std::function<void(int)> handler);
  void Stop();

 private:
  std::thread thread_;
  // Written by Stop to end the thread's wait.
  int stopFd_ = -1;
};
