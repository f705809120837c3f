#pragma once

#include <stdlib.h>

#include <string>

#include "AppBaseTestEnv.h"

// AppBaseTestEnv with the user's data folder (the database and QLN.LOG) inside it too.
class CoreTestEnv : public AppBaseTestEnv {
 public:
  CoreTestEnv() {
    const char* old = getenv("XDG_DATA_HOME");
    hadData_ = old != nullptr;
    if (old) oldData_ = old;
    setenv("XDG_DATA_HOME", (Folder() + "/data").c_str(), 1);
  }
  ~CoreTestEnv() {
    if (hadData_) {
      setenv("XDG_DATA_HOME", oldData_.c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
  }
  std::string DataFolder() const { return Folder() + "/data/Vorn/Quillon"; }

 private:
  bool hadData_ = false;
  std::string oldData_;
};
