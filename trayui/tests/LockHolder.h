#pragma once

#include <sys/types.h>

#include <string>

// Another process that holds a named lock from construction until End (or the object's end, or
// the test program's end: it dies with us). Nothing of it outlives End.
class LockHolder {
 public:
  explicit LockHolder(const std::string& name);
  ~LockHolder() { End(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Whether the other process has the lock.
  bool holds() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Lets the lock go: the holder ends and is collected.
  void End();

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};
