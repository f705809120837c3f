#pragma once

#include <sys/types.h>

#include <string>

// An X server of our own (Xvfb) on a display number the server picks itself, ready for clients once
// constructed; for tests that run the program's windows. Stopped with the object.
class PrivateDisplay {
 public:
  PrivateDisplay();
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;
  bool running() const { return pid_ > 0; }
  // ":N"
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};
