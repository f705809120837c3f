#pragma once

// The abort query of a running long operation.
class IZofAborter {
 public:
  virtual ~IZofAborter() = default;
  // True when the operation must stop.
  virtual bool IsAborted() = 0;
};

// An aborter that never asks to stop.
class ZofNullAborter : public IZofAborter {
 public:
  bool IsAborted() override { return false; }
};
